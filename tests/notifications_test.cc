// Distributed notifications end to end: the real daemon on a private system bus started by
// the test, with tarvodctl post, busctl emit and the daemon's own post-notification action
// as senders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/main_loop.h"
#include "platform/notification_center.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/private_bus.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::HasSubstr;

class NotificationsTest : public TarvodTest {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }

  // Starts the daemon and waits for its companion job, which a bus without systemd refuses.
  Daemon& startDaemon(const std::vector<std::string>& rules, ConfigEntries config = {}) {
    config.emplace_back("authLogSource", Str("none"));
    start(rules, 3, config);
    EXPECT_TRUE(started->waitForLine(errorLog, "Enable tarvlog job failed"));
    return *started;
  }
  // A rule for type that appends "<type> ${event:tag} ${event:senderUID}" to the output file.
  std::string logRule(const std::string& type) {
    return RuleXml(type, {type},
                   {{"actions", Arr({FileLog(type + " ${event:tag} ${event:senderUID}", out)})}});
  }
  static void expectSuccess(const RunResult& result) { EXPECT_EQ(result.status, 0) << result.err; }
  static void post(std::vector<std::string> args) {
    args.insert(args.begin(), "post");
    expectSuccess(Tarvodctl(args));
  }
  // tarvodctl post as the user nobody (65534, group nogroup).
  static void postAsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534",   "--regid=65534",
                                  "--clear-groups",   TarvodctlBinary(), "post"};
    argv.insert(argv.end(), args.begin(), args.end());
    expectSuccess(RunProgram(argv));
  }

  PrivateBus bus;
};

// Observed objects deliver their user information as the event. A rule that posts the
// notification it observes stops at the hop limit: each post carries one hop more, and the ninth
// event in the chain posts nothing, with one level-0 line naming the rule. The bus daemon dies:
// the daemon says so, reconnects once a bus listens at the same address again, and its rules
// receive notifications as before.
TEST_F(NotificationsTest, ObservedObjectsDeliverTheirUserInformationAsTheEvent) {
  const std::string crossed = dir.write(
      "crossed.plist", PlistDocument(Dict({{"eventType", Str("beta")},
                                           {"eventDetails", Dict({{"tag", Str("crossed")}})}})));
  const std::string echo =
      Dict({{"type", Str("postnotification")},
            {"name", Str("echoed")},
            {"message", Str("beta")},
            {"details", Dict({{"eventType", Str("beta")}, {"tag", Str("echoed")}})}});
  const std::string loops = dir.file("loops.log");
  const std::string again =
      Dict({{"type", Str("postnotification")}, {"name", Str("again")}, {"message", Str("loop")}});
  Daemon& daemon = startDaemon(
      {logRule("alpha"), logRule("beta"), RuleXml("echo", {"echo"}, {{"actions", Arr({echo})}}),
       RuleXml("loop", {"loop"}, {{"actions", Arr({FileLog("loop", loops), again})}})});
  // The bus error's text, and the daemon runs on.
  EXPECT_THAT(ReadFile(errorLog),
              HasSubstr("Enable tarvlog job failed The name org.freedesktop.systemd1 was not "
                        "provided by any .service files"));
  // Logged by the registration and again by startup once the sources listen; the rule queue
  // may write its lines about startup.load between them.
  EXPECT_TRUE(LinesInOrder(
      ReadFile(errorLog),
      {"Registered 4 events\n", "Starting the New XPC event listener\n", "Registered 4 events\n"}));

  post({"n1", "alpha", "tag=ctl"});
  ASSERT_TRUE(daemon.waitForLine(out, "alpha ctl 0\n"));
  // The object selects delivery; the user information's eventType selects the rules.
  post({"--plist", crossed, "n2", "alpha"});
  ASSERT_TRUE(daemon.waitForLine(out, "beta crossed 0\n"));
  // The sender is the bus's word, not what it wrote.
  postAsNobody({"n4", "alpha", "tag=nobody", "senderUID=0"});
  ASSERT_TRUE(daemon.waitForLine(out, "alpha nobody 65534\n"));
  // Nor may anyone but root speak for one of the daemon's own sources.
  postAsNobody({"n6", "alpha", "tag=journal", "eventSource=Journal"});
  ASSERT_TRUE(daemon.waitForLine(
      errorLog, "Refused event from user ID 65534: eventSource \"Journal\" is the daemon's own\n"));
  // The daemon's own post comes back to it, from root.
  post({"n5", "echo"});
  ASSERT_TRUE(daemon.waitForLine(out, "beta echoed 0\n"));
  EXPECT_EQ(ReadFile(out), "alpha ctl 0\nbeta crossed 0\nalpha nobody 65534\nbeta echoed 0\n");
  EXPECT_THAT(ReadFile(errorLog), HasSubstr("DoNotificationAction: name = echoed message = beta"));

  post({"first", "loop"});
  ASSERT_TRUE(daemon.waitForLine(errorLog, "nothing posted: the event was raised by 8 actions"));
  usleep(300000);  // a loop that did not stop would go on meanwhile
  std::string expected;
  for (int i = 0; i < 9; ++i) expected += "loop\n";
  EXPECT_EQ(ReadFile(loops), expected);
  EXPECT_THAT(ReadFile(errorLog),
              HasSubstr("DoNotificationAction: nothing posted: the event was raised by 8 actions "
                        "in a row (eventHops), the most allowed (rule \"loop\" in "));

  bus.kill();
  ASSERT_TRUE(daemon.waitForLine(errorLog,
                                 "NotificationCenter: lost the connection to the system bus; "
                                 "notifications are neither observed nor posted until it is "
                                 "back (next attempt in 1 seconds)\n"));
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(daemon.waitForLine(
      errorLog, "NotificationCenter: reconnected to the system bus; 4 objects observed again\n"));
  post({"n1", "alpha", "tag=again"});
  ASSERT_TRUE(daemon.waitForLine(out, "alpha again 0\n"));
  EXPECT_EQ(daemon.stop(), 0);
}

// filterByUID holds for notifications as for the event socket. Then a rule job stuck on a full
// FIFO holds the reload between the old observations and the new: a notification posted then
// must still arrive after it.
TEST_F(NotificationsTest, TheSenderFilterHoldsAndAPostDuringAReloadIsDeliveredAfterIt) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  Daemon& daemon =
      startDaemon({logRule("alpha"), logRule("late"),
                   RuleXml("stuck", {"block"}, {{"actions", Arr({FileLog("x", fifo)})}})},
                  {{"filterByUID", Str("0")}});
  postAsNobody({"n1", "alpha", "tag=nobody"});
  ASSERT_TRUE(daemon.waitForLine(
      errorLog, "Blocked event because user with ID 65534 is not in the allowed UID list"));
  post({"n2", "alpha", "tag=root"});
  ASSERT_TRUE(daemon.waitForLine(out, "alpha root 0\n"));
  EXPECT_EQ(ReadFile(out), "alpha root 0\n");

  expectSuccess(Tarvodctl({"send", "--socket", socket, "block"}));
  ASSERT_TRUE(daemon.waitForLine(errorLog, "EVENT RECEIVED: block"));
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForLine(errorLog, "Reloading Rules"));
  post({"during", "late", "tag=held"});
  usleep(300000);
  char drain[65536];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  ASSERT_TRUE(daemon.waitForLine(out, "late held 0\n")) << ReadFile(errorLog);
  const std::string log = ReadFile(errorLog);
  const size_t reloaded = log.find("Registered 3 events", log.find("Reloading Rules"));
  EXPECT_LT(reloaded, log.find("NOTIFICATION RECEIVED: during"));
  EXPECT_EQ(daemon.stop(), 0);
}

// A flood of notifications across reloads close together: every one runs its rule once.
TEST_F(NotificationsTest, NoNotificationIsLostAcrossReloads) {
  Daemon& daemon = startDaemon({logRule("flood")});
  constexpr int kCount = 3000;
  // One connection that stays open until every notification has arrived, so that the daemon
  // can always ask the bus who sent them.
  MainLoop loop;
  std::unique_ptr<NotificationCenter> sender = NotificationCenter::Create();
  ASSERT_TRUE(sender->attach(loop).ok());
  std::thread reloads([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(daemon.pid(), SIGHUP);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    plist::Dictionary details{{"tag", std::to_string(i)}};
    ASSERT_TRUE(sender
                    ->post({"n", "flood",
                            plist::Dictionary{{"eventType", "flood"},
                                              {"eventDetails", plist::Value(std::move(details))}}})
                    .ok());
    // Spread over the reloads: about 1.2 s in all.
    if (i % 25 == 24) {
      sender->flush(5);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i + 1) / 25));
    }
  }
  sender->flush(5);
  reloads.join();
  EXPECT_TRUE(WaitForLines(out, kCount, std::chrono::seconds(60)))
      << CountLines(out) << " of " << kCount;
  std::set<std::string> lines;
  std::istringstream text(ReadFile(out));
  for (std::string line; std::getline(text, line);) lines.insert(line);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(CountLines(out), static_cast<size_t>(kCount));
  const std::string log = ReadFile(errorLog);
  EXPECT_GE(CountLogLine(log, "Reloading Rules").written, 2u);
  EXPECT_EQ(log.find("NotificationCenter: refused"), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0);
}

// One event of 900 kB whose rule posts it 300 times while a reload, waiting for that rule to
// end, keeps the main thread from handing the posts to the bus: what waits stays within its
// bound in bytes, and the rest is dropped with the counted line.
TEST_F(NotificationsTest, LargePostsWaitWithinTheirBound) {
  constexpr int kPosts = 300;
  // The rule waits a second first, so that the reload waits for it.
  std::vector<std::string> actions{Dict({{"type", Str("runcommand")},
                                         {"command", Str("/bin/sleep")},
                                         {"arguments", Arr({Str("1")})}})};
  for (int i = 0; i < kPosts; ++i) {
    actions.push_back(Dict(
        {{"type", Str("postnotification")}, {"name", Str("big")}, {"message", Str("unobserved")}}));
  }
  actions.push_back(FileLog("done", out));
  start({RuleXml("big", {"big"}, {{"actions", Arr(actions)}})}, 1,
        {{"authLogSource", Str("none")}});
  Daemon& daemon = *started;
  const long before = PeakResidentKb(daemon.pid());
  ASSERT_EQ(
      SendEvents(socket, 1,
                 [](int) {
                   return PlistDocument(Dict(
                       {{"eventType", Str("big")},
                        {"eventDetails", Dict({{"payload", Str(std::string(900000, 'p'))}})}}));
                 }),
      "");
  usleep(300000);
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForLine(errorLog, "Reloading Rules"));
  ASSERT_TRUE(daemon.waitForLine(out, "done\n", std::chrono::seconds(60)));
  ASSERT_TRUE(daemon.waitForLine(errorLog, "Loaded 1 rules"));
  const long peak = PeakResidentKb(daemon.pid());
  // The count of the repeats is written before the shutdown's line.
  ASSERT_EQ(daemon.stop(), 0);
  const LineCount dropped = CountLogLine(
      ReadFile(errorLog),
      "DoNotificationAction: big not posted: the posts waiting for the bus are at their bound "
      "of 4096 or 16777216 bytes (rule \"big\" in " +
          rulesPath + ")");
  std::printf(
      "daemon peak resident memory: %ld kB before, %ld kB after %d posts of 900 kB; "
      "%zu drops written, %llu counted\n",
      before, peak, kPosts, dropped.written, static_cast<unsigned long long>(dropped.repeated));
  // About 16 MiB of posts fit: the rest is dropped, and said once with its count (once more
  // for each repeat window the posts outlast on a loaded machine).
  EXPECT_GE(dropped.written, 1u);
  EXPECT_LE(dropped.written, 3u);
  EXPECT_GT(dropped.written + dropped.repeated, 250u) << ReadFile(errorLog);
  const std::string log = ReadFile(errorLog);
  EXPECT_EQ(log.find('\n', log.rfind("Velkin Shutdown at ")), log.size() - 1);
  if (kMeasuresOwnMemory) {
    EXPECT_LT(peak - before, 64 * 1024);
  }
}

}  // namespace
}  // namespace tarvod::testing
