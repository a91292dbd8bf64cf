/*
 * Tests the Monitor's intake. They cover how filter lists are parsed, which senders the UID and
 * GID filter admits, and how processEvent logs and dispatches. They also check that a listener
 * which cannot start leaves the rest running, and that stopListening drains the input queue. Each
 * test builds its own Monitor, so no filter or listener state carries from one case to the next.
 */
#include "sources/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/event_loop.h"
#include "platform/testing/log_capture.h"
#include "sources/test_sink.h"

namespace tarvod {
namespace {

using testing::EventCollector;

TEST(ParseFilterList, ReadsEachPieceAsALeadingInteger) {
  // A trailing comma leaves an empty piece that reads as 0, and repeated or signed duplicates
  // collapse in the set. The last case expects the leading non-breaking and en spaces to be
  // skipped before the digits.
  const std::vector<std::pair<std::optional<std::string>, std::optional<IdSet>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"501", IdSet{501}},
      {"0,501", IdSet{0, 501}},
      {" 501", IdSet{501}},
      {"501abc", IdSet{501}},
      {"abc", IdSet{0}},
      {"501,", IdSet{0, 501}},
      {",", IdSet{0}},
      {"-1", IdSet{-1}},
      {"20,20,+20", IdSet{20}},
      {"\u00a01000,\u20021001", IdSet{1000, 1001}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(absent)"));
    EXPECT_EQ(ParseFilterList(text), expected);
  }
}

struct FilterCase {
  const char* uids;  // nullptr: no list
  const char* gids;
  uint32_t uid;
  uint32_t gid;
  bool allowed;
};

TEST(FilterBySourceUID, AdmitsASenderWhoseUserOrGroupIsListed) {
  // With no lists every sender passes. With one or both lists, a listed user or a listed group is
  // enough.
  const std::vector<FilterCase> cases = {
      {nullptr, nullptr, 502, 20, true},
      {"0,501", nullptr, 0, 80, true},
      {"0,501", nullptr, 501, 0, true},
      {"0,501", nullptr, 502, 20, false},
      {nullptr, "20", 502, 20, true},
      {nullptr, "20", 502, 21, false},
      {"501", "80", 501, 20, true},
      {"501", "80", 0, 80, true},
      {"501", "80", 0, 0, false},
      {"-1", nullptr, 4294967295u, 0, false},  // unsigned IDs never match a negative entry
      {"-1", "20", 7, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.uids ? c.uids : "-") << " / " << (c.gids ? c.gids : "-")
                                      << " for " << c.uid << ":" << c.gid);
    // Empty hooks are enough here: filterBySourceUID dispatches nothing.
    Monitor monitor({});
    auto parse = [](const char* text) {
      return ParseFilterList(text ? std::optional<std::string_view>(text) : std::nullopt);
    };
    monitor.setEventFilterUID(parse(c.uids), parse(c.gids));
    EXPECT_EQ(monitor.filterBySourceUID(c.uid, c.gid), c.allowed);
  }
}

// The rejected sender's line and the missing audit pipe are checked on the daemon in tests/.
TEST(Monitor, ProcessEventLogsTheEventAndDispatchesIt) {
  // Level 3 is needed so that the "Event received" dump is captured.
  testing::LogCapture capture(3);
  EventCollector collector;
  Monitor monitor(collector.hooks());
  monitor.processEvent({{"eventType", "x.y"}});
  EXPECT_EQ(collector.size(), 1u);
  EXPECT_NE(capture.text().find("Event received: {\n    eventType = x.y;\n} \n"), std::string::npos)
      << capture.text();
}

TEST(Monitor, AListenerThatCannotStartIsReportedAndNothingElseStops) {
  testing::LogCapture capture(3);
  const std::string taken = capture.directory() + "/taken";
  // A regular file already sits at the socket path, so the listener cannot be created. The last
  // check confirms the file is still a regular file afterwards.
  std::ofstream(taken) << "a file";
  Monitor monitor({});
  monitor.setEventSocketPath(taken);
  // Choosing auditpipe makes the Monitor still attempt the audit source after the listener fails,
  // which the "Opening" line proves.
  monitor.setAuthLogSource("auditpipe", "");
  monitor.beginListening();
  // Suspend, resume and stop must all cope with a Monitor whose listener never started.
  monitor.suspend();
  monitor.resume();
  monitor.stopListening();
  const std::string text = capture.text();
  EXPECT_NE(text.find("XPC event listener failed to start up\n"), std::string::npos);
  EXPECT_NE(text.find("Opening the BSM Auditpipe\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(taken));
}

TEST(Monitor, StopListeningRunsEveryJobAlreadyOnTheInputQueue) {
  EventCollector collector;
  Monitor monitor(collector.hooks());
  // The pid keeps concurrent test runs from sharing one socket path.
  monitor.setEventSocketPath("/tmp/tarvod-monitor-drain-" + std::to_string(getpid()));
  monitor.setAuthLogSource("none", "");
  monitor.beginListening();
  for (int i = 0; i < 100; ++i) {
    // All 100 jobs are posted before stopListening, which must run them all before it returns.
    monitor.inputQueue()->post([&monitor] { monitor.processEvent({{"eventType", "queued"}}); });
  }
  monitor.stopListening();
  EXPECT_EQ(collector.size(), 100u);
}

}  // namespace
}  // namespace tarvod
