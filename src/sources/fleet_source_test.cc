/*
 * Exercises FleetSource against a FakeNatsClient, checking only what is observable from outside:
 * which events reach the dispatch hook, the three counters, and how each message was settled. The
 * first test queues a redelivered id, a body that is not JSON and a body whose host differs from
 * its subject's host, then runs a second source over the same seen file to show that applied ids
 * are remembered across a restart. The second holds the backlog hook above kBackPressureHighJobs
 * and checks that nothing is even fetched until the backlog drops to kBackPressureLowJobs.
 */
#include "sources/fleet_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testing/fake_nats_client.h"
#include "sources/monitor.h"

namespace tarvod {
namespace {

using Outcome = FakeNatsClient::Outcome;

// The body's host is what FleetEvent compares with the host token of the subject; n marks each
// event so the tests can tell which ones were dispatched.
std::string Message(std::string_view host, std::string_view n) {
  return R"({"version":1,"host":")" + std::string(host) +
         R"(","time":1,"event":{"eventType":"ban","n":")" + std::string(n) + R"("}})";
}

// Runs a source over what the client holds until it has all been settled; the events
// dispatched, by their n.
std::vector<std::string> Receive(FakeNatsClient& client, const std::string& seenPath,
                                 FleetSource::Counts* counts = nullptr) {
  std::vector<std::string> applied;
  // The dispatch hook runs on the source's consumer threads while this thread waits, so applied is
  // only touched under this mutex.
  std::mutex mutex;
  FleetSourceSettings settings;
  settings.subjectPrefix = "fleet";
  settings.subjects = {"ban"};
  settings.seenPath = seenPath;
  FleetSource source(client, settings,
                     {[&](plist::Dictionary&& event, std::shared_ptr<const void>) {
                        std::lock_guard lock(mutex);
                        applied.push_back(*event.findString("n"));
                      },
                      {}});
  // Polls at most 500 times 10 ms, about five seconds; stop then joins the consumer threads, so
  // applied is complete and no longer written when it is returned.
  source.start();
  // Fetched is not yet handled: waits until each message is acknowledged or terminated.
  for (int i = 0; i < 500 && client.unsettled() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  source.stop();
  if (counts) *counts = source.counts();
  return applied;
}

TEST(FleetSource, AppliesEachMessageIdOnceAcrossARestartAndTerminatesMalformedOnes) {
  char directory[] = "/tmp/fleet_source_test.XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string seen = std::string(directory) + "/received";
  FakeNatsClient client;
  client.queueIncoming({"fleet.web1.ban", "a", Message("web1", "1")});
  client.queueIncoming({"fleet.web1.ban", "a", Message("web1", "1")});  // a redelivery
  client.queueIncoming({"fleet.web1.ban", "b", "{not json"});
  // Subject host web2 against body host web1: refused as misattributed rather than dispatched.
  client.queueIncoming({"fleet.web2.ban", "c", Message("web1", "3")});  // claims another host
  client.queueIncoming({"fleet.web1.ban", "d", Message("web1", "4")});
  FleetSource::Counts counts;
  // "1" once, because the second "a" is a duplicate; "b" and "c" are refused; "d" is applied.
  EXPECT_EQ(Receive(client, seen, &counts), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(counts.received, 2u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(counts.refused, 2u);
  const std::vector<std::pair<std::string, Outcome>> expected = {{"a", Outcome::kAcked},
                                                                 {"a", Outcome::kAcked},
                                                                 {"b", Outcome::kTerminated},
                                                                 {"c", Outcome::kTerminated},
                                                                 {"d", Outcome::kAcked}};
  // A duplicate is still acknowledged, while both refused messages are terminated instead of
  // acknowledged.
  EXPECT_EQ(client.outcomes(), expected);

  // After a restart the ids applied before are still known: a late redelivery is dropped.
  FakeNatsClient again;
  // "d" went into the seen file when the first source stopped, so this new source drops it and
  // dispatches only "e".
  again.queueIncoming({"fleet.web1.ban", "d", Message("web1", "4")});
  again.queueIncoming({"fleet.web1.ban", "e", Message("web1", "5")});
  EXPECT_EQ(Receive(again, seen), (std::vector<std::string>{"5"}));
  unlink(seen.c_str());
  rmdir(directory);
}

// Like the event socket, the source reads nothing while the rules' backlog is over its limit.
TEST(FleetSource, ReadsNothingWhileTheRulesBacklogIsOverItsLimit) {
  FakeNatsClient client;
  for (const char* id : {"a", "b", "c"}) {
    client.queueIncoming({"fleet.web1.ban", id, Message("web1", id)});
  }
  // One job above the high mark, so waitForRoom holds every consumer before it fetches anything.
  std::atomic<size_t> backlog{kBackPressureHighJobs + 1};
  std::atomic<int> applied{0};
  FleetSourceSettings settings;
  settings.subjectPrefix = "fleet";
  settings.subjects = {"ban"};
  FleetSource source(client, settings,
                     {[&](plist::Dictionary&&, std::shared_ptr<const void>) { ++applied; },
                      [&] { return backlog.load(); }});
  source.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(applied.load(), 0);
  // All three messages are still queued in the client, which shows the source did not fetch and
  // then hold them.
  EXPECT_EQ(client.incomingLeft(), 3u);
  // Lowering the backlog to the low mark gives waitForRoom room again, and the three queued
  // messages are then dispatched.
  backlog = kBackPressureLowJobs;
  for (int i = 0; i < 500 && applied.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(applied.load(), 3);
  source.stop();
}

}  // namespace
}  // namespace tarvod
