// The structured log through a real systemd-journald of the test's own, in a private mount
// namespace the daemon inherits; records are read back with journalctl. Root only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/testing/log_capture.h"
#include "private_journal.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNowhereToGo =
    "Event records have nowhere to go: no journal socket (journald is not running) and no "
    "structuredLogPath; start systemd-journald or set structuredLogPath to a file";

// One line per tarvod record: its own fields (not the journal's "_" ones) as KEY=value,
// sorted, separated by tabs.
std::vector<std::string> TarvodRecords() {
  const RunResult shown = RunProgram(
      {"/bin/sh", "-c",
       "journalctl --no-pager -o json SYSLOG_IDENTIFIER=tarvod | python3 -c '"
       "import json,sys\n"
       "for l in sys.stdin:\n"
       " r = json.loads(l)\n"
       " print(\"\\t\".join(k + \"=\" + str(v) for k, v in sorted(r.items()) if k[0] != \"_\"))'"});
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = shown.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back("\t" + shown.out.substr(start, end - start) + "\t");
  }
  return lines;
}

class JournalTest : public TarvodTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateJournalNamespace(why)) GTEST_SKIP() << why;
  }
  // Records go to the journal: no structuredLogPath.
  const ConfigEntries toJournal = {{"structuredLogPath", ""}};
};

// One private journald: event records and kvlog messages reach it with their attributes; root
// sshd lines become login events and forged ones nothing; stopped, the daemon misses nothing.
TEST_F(JournalTest, RecordsReachTheJournalAndRootSshdLinesBecomeLoginEvents) {
  PrivateJournald journald;
  ASSERT_TRUE(journald.ready());
  const std::string message = "kv %s%n \"q\" 100%";
  const auto startDaemon = [&] {
    start({RuleXml(
               "to journal", {"startup.load"},
               {{"actions", Arr({Dict({{"type", Str("log")},
                                       {"logType", Str("kvlog")},
                                       {"logLevel", Str("warning")},
                                       {"facility", Str("auth")},
                                       {"message", Str(message)},
                                       {"details", Dict({{"user", Str("root")},
                                                         {"message", Str("detail text")}})}})})}}),
           RuleXml("ssh", {"auth"},
                   {{"actions", Arr({FileLog("${event:eventType}|${event:clientIP}|"
                                             "${event:username}|${event:eventSource}",
                                             out)})}})},
          1, {{"structuredLogPath", ""}, {"stateDirectory", Str(dir.file("state"))}});
  };
  LogAs("sshd", 0, "Server listening on 0.0.0.0 port 22.");  // before the daemon: not replayed
  LogAs("sshd", 0, "Accepted password for early from 192.0.2.1 port 1 ssh2");
  startDaemon();
  LogAs("sshd", 0, "Accepted publickey for alice from 192.0.2.7 port 51234 ssh2: ED25519 x");
  LogAs("sshd-session", 0, "Failed password for invalid user bob from 2001:db8::1 port 2 ssh2");
  LogAs("sshd", 0, "Invalid user x from 10.0.0.1 port 1 from 192.0.2.8 port 3");
  // Forgeries: the right text from a user's process, or from root's named otherwise under
  // sshd's identifier.
  LogAs("sshd", 65534, "Failed password for root from 198.51.100.1 port 4 ssh2");
  LogAs("logger", 0, "Failed password for root from 198.51.100.2 port 5 ssh2");
  // Processes gone before journald reads their lines, which it cannot name: root's is sshd's
  // by its identifier, a user's still nothing.
  const std::string gone = "Connection closed by invalid user gone 192.0.2.13 port 10 [preauth]";
  const std::string goneUser = "Failed password for root from 198.51.100.3 port 11 ssh2";
  kill(journald.pid(), SIGSTOP);
  LogAs("sshd", 0, gone, "sshd", false);
  LogAs("sshd", 65534, goneUser, "sshd", false);
  kill(journald.pid(), SIGCONT);
  LogAs("sshd", 0, "Connection closed by invalid user last 192.0.2.9 port 6 [preauth]");
  ASSERT_TRUE(started->waitForLine(out, "|last|"));
  for (const auto& [line, uid] : {std::pair{gone, "0"}, std::pair{goneUser, "65534"}}) {
    const std::string entry =
        RunProgram({"/bin/journalctl", "--no-pager", "-o", "json", "MESSAGE=" + line}).out;
    EXPECT_THAT(entry, HasSubstr(std::string("\"_UID\":\"") + uid + "\""));
    EXPECT_THAT(entry, Not(HasSubstr("\"_COMM\"")));
  }
  // The cursor is saved a moment after the entries were read, without waiting for the stop.
  const std::string cursor = dir.file("state") + "/journal_cursor";
  for (int i = 0; i < 50 && !FileExists(cursor); ++i) usleep(100'000);
  EXPECT_TRUE(FileExists(cursor));
  // Read after that save and stopped before the next: the stop saves it.
  LogAs("sshd", 0, "Failed password for stopping from 192.0.2.12 port 9 ssh2");
  ASSERT_TRUE(started->waitForLine(out, "|stopping|"));
  EXPECT_EQ(started->stop(), 0);
  const std::string logins =
      "auth.success|192.0.2.7|alice|Journal\n"
      "auth.failure|2001:db8::1|bob|Journal\n"
      "auth.failure|192.0.2.8|x from 10.0.0.1 port 1|Journal\n"
      "auth.failure|192.0.2.13|gone|Journal\n"
      "auth.failure|192.0.2.9|last|Journal\n"
      "auth.failure|192.0.2.12|stopping|Journal\n";
  EXPECT_EQ(ReadFile(out), logins);

  // Stopped, the daemon misses nothing: a restart resumes after the saved cursor.
  LogAs("sshd", 0, "Failed password for during from 192.0.2.10 port 7 ssh2");
  startDaemon();
  LogAs("sshd", 0, "Failed password for after from 192.0.2.11 port 8 ssh2");
  ASSERT_TRUE(started->waitForLine(out, "|after|"));
  EXPECT_EQ(started->stop(), 0);
  EXPECT_EQ(ReadFile(out), logins +
                               "auth.failure|192.0.2.10|during|Journal\n"
                               "auth.failure|192.0.2.11|after|Journal\n");

  const std::string log = ReadFile(errorLog);
  EXPECT_THAT(log, Not(HasSubstr("Failed to log event")));
  EXPECT_THAT(log, Not(HasSubstr(kNowhereToGo)));
  std::string event, kv, shutdown;
  for (int i = 0; i < 50 && (event.empty() || kv.empty() || shutdown.empty()); ++i) {
    usleep(100000);  // journald stores what it received a moment later
    for (const auto& r : TarvodRecords()) {
      if (r.find("\tEVENTTYPE=startup.load\t") != std::string::npos) event = r;
      if (r.find("\tEVENTTYPE=shutdown\t") != std::string::npos) shutdown = r;
      if (r.find("\tFACILITY=auth\t") != std::string::npos) kv = r;
    }
  }
  for (const char* field :
       {"\tPRIORITY=1\t", "\tEVENTSOURCE=tarvod\t", "\tHASRULES=true\t", "\tEVENTBLOCKED=false\t",
        "\tLEVEL=Alert\t", "\tSYSLOG_IDENTIFIER=tarvod\t", "\tTIME=", "\tTIMENANOSEC="}) {
    EXPECT_THAT(event, HasSubstr(field));
  }
  EXPECT_THAT(shutdown, HasSubstr("\tHASRULES=false\t"));
  EXPECT_THAT(kv, HasSubstr("\tPRIORITY=4\t"));  // "warning"
  EXPECT_THAT(kv, HasSubstr("\tMESSAGE=" + message + "\t"));
  EXPECT_THAT(kv, HasSubstr("\tUSER=root\t"));
  EXPECT_THAT(kv, HasSubstr("\tAMESSAGE=detail text\t"));  // never the record's own MESSAGE
}

// A journal socket nobody reads blocks the rule job for good: the daemon must still stop within
// shutdownTimeout, report what it dropped and save its state.
TEST_F(JournalTest, AStopEndsInTimeWhileARuleIsStuck) {
  unlink(kJournalSocket);
  const int stuck = BindUnixDatagram(kJournalSocket);
  ASSERT_GE(stuck, 0);
  // Every type has rules, so every record is written by a rule job, never by a sender.
  Daemon& daemon = start({RuleXml("count", {"tick", "shutdown", "startup"},
                                  {{"variables", Dict({{"n", Str("${n} + 1")}})}})},
                         1,
                         {{"structuredLogPath", ""},
                          {"saveState", Bool(true)},
                          {"stateDirectory", Str(dir.file("state"))},
                          {"shutdownTimeout", Int(1)}});
  for (int i = 0; i < 300; ++i) {
    Tarvodctl({"send", "--socket", socket, "tick"});
    if (ReadFile(errorLog).find("EVENT RECEIVED: tick") != std::string::npos && i > 50) break;
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.stop(SIGTERM, 10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
  const std::string log = ReadFile(errorLog);
  EXPECT_THAT(log, HasSubstr("rule jobs still pending after 1 seconds"));
  EXPECT_EQ(log.find('\n', log.rfind("Velkin Shutdown at ")), log.size() - 1);
  EXPECT_THAT(ReadFile(dir.file("state/state")), HasSubstr("<key>n</key>"));
  close(stuck);
  unlink(kJournalSocket);
}

// Without a journal each record costs one message, announced once before the first; a flood
// leaves a few lines whose counts add up.
TEST_F(JournalTest, AFloodOfUndeliverableRecordsLeavesAFewLinesWhoseCountsAddUp) {
  constexpr int kEvents = 100'000;
  ASSERT_NE(access(kJournalSocket, F_OK), 0);
  const std::string log =
      run({RuleXml("count", {"auth"}, {{"actions", Arr({FileLog("${event:n}", out)})}})}, 0,
          toJournal, [&](Daemon&) {
            ASSERT_EQ(SendEvents(socket, kEvents,
                                 [](int i) {
                                   return PlistDocument(Dict({{"eventType", Str("auth.failure")},
                                                              {"n", Str(std::to_string(i))}}));
                                 }),
                      "");
            ASSERT_TRUE(WaitForLines(out, kEvents, std::chrono::minutes(3)));
          });
  // Two records per event: one for its full type, which has no rules, and one after the rules
  // of "auth".
  const LineCount failed =
      CountLogLine(log, "Failed to log event auth.failure to KVLOG tarvod database");
  EXPECT_EQ(failed.written + failed.repeated, 2u * kEvents);
  EXPECT_EQ(CountLogLine(log, "Failed to log event shutdown to KVLOG tarvod database").written, 1u);
  EXPECT_LT(CountLines(errorLog), 100u) << log.substr(0, 4000);
  EXPECT_EQ(CountLogLine(log, kNowhereToGo).written, 1u);
  EXPECT_TRUE(LinesInOrder(log, {kNowhereToGo, "Failed to log event"})) << log.substr(0, 4000);
}

}  // namespace
}  // namespace tarvod::testing
