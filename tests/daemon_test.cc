// The daemon's start and stop: command line, configuration, logs and rule loading, observed
// through the real binary's exit status and error log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "harness.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A command without a time limit that outlasts the test.
std::string Sleep(const char* seconds) {
  return Dict({{"type", Str("runcommand")},
               {"command", Str("/bin/sleep")},
               {"arguments", Arr({Str(seconds)})}});
}

class DaemonTest : public TarvodTest {
 protected:
  std::string writeOneRule() const {
    return dir.write("rules/a.plist", RulesDocument({RuleXml("first", {"x.y"})}));
  }
  RunResult tarvod(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{TarvodBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
};

TEST_F(DaemonTest, UsageErrorPrintsOnlyTheUsageLineAndExits255) {
  const RunResult result = tarvod({"-x"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "Usage: " + TarvodBinary() +
                            " [ -r <rules.plist>] [-c <config file> ] [-v <debug level>] [-n]\n");
  EXPECT_EQ(result.out, "");
}

// A configuration that is there but cannot be used must not leave the daemon on its defaults,
// with the sender filters it names gone.
TEST_F(DaemonTest, AConfigurationFileThatCannotBeUsedStopsTheStart) {
  const std::string rules = writeOneRule();
  const std::string whole = ConfigPlist({{"filterByUID", "<string>0</string>"}});
  const struct {
    const char* name;
    std::string content;  // empty: a directory
    const char* why;
  } cases[] = {
      {"truncated.plist", whole.substr(0, whole.size() / 2),
       "it cannot be read as a property list"},
      {"array.plist", PlistDocument("<array/>"), "it is not a dictionary"},
      {"directory.plist", "", "it cannot be read as a property list"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.content.empty()) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      dir.write(c.name, c.content);
    }
    const RunResult result = tarvod({"-c", path, "-r", rules});
    EXPECT_EQ(result.status, 255) << c.name;
    EXPECT_THAT(result.err,
                HasSubstr("Can't use the configuration file " + path + ": " + c.why + "\n"));
  }
}

// Without rules the daemon quits with status 0, at whatever level.
TEST_F(DaemonTest, DebugLevelComesFromTheCommandLineUnlessItIsZero) {
  const std::string rules = dir.file("empty");
  mkdir(rules.c_str(), 0755);
  const struct {
    std::string option;
    long configured;
    bool expectLevel1;
    bool expectLevel4;
  } cases[] = {{"-1", 6, false, false}, {"0", 1, true, false}, {"4", 1, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("-v " + c.option);
    std::remove(errorLog.c_str());
    const std::string config = writeConfig({{"debugLevel", Int(c.configured)}});
    ASSERT_EQ(tarvod({"-c", config, "-r", rules, "-v", c.option}).status, 0);
    const std::string log = ReadFile(errorLog);
    EXPECT_EQ(log.find("Loaded 0 rules") != std::string::npos, c.expectLevel1);
    EXPECT_EQ(log.find("Velkin rules path is") != std::string::npos, c.expectLevel4);
    // Level-0 messages are written unless the level is negative.
    const std::string levelZero[] = {
        "Velkin Started", "No rules found in " + rules + ", quitting....\n", "Velkin Shutdown at "};
    for (const std::string& line : levelZero) {
      EXPECT_EQ(log.find(line) != std::string::npos, c.option != "-1") << line;
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(errorLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DaemonTest, SymbolicLinkAtTheErrorLogPathIsRefusedAndAHardLinkAppendedTo) {
  const std::string target = dir.write("target.log", "existing\n");
  const std::string config = writeConfig();
  ASSERT_EQ(symlink(target.c_str(), errorLog.c_str()), 0);
  RunResult result = tarvod({"-c", config, "-r", dir.file("missing")});
  EXPECT_EQ(result.status, 255);
  EXPECT_THAT(result.err,
              HasSubstr("failed to open " + errorLog + " errno = 13 (Permission denied)"));
  EXPECT_EQ(ReadFile(target), "existing\n");

  unlink(errorLog.c_str());
  ASSERT_EQ(link(target.c_str(), errorLog.c_str()), 0);
  result = tarvod({"-c", config, "-r", dir.file("missing")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadFile(target).rfind("existing\n", 0), 0u);
  EXPECT_THAT(ReadFile(target),
              HasSubstr("No rules found in " + dir.file("missing") + ", quitting....\n"));
  EXPECT_THAT(ReadFile(target), HasSubstr("Velkin Shutdown at "));
}

// The rules directory is loaded as a directory though its name has an extension; leftovers of
// editors and package managers beside the rules are not loaded.
TEST_F(DaemonTest, RulesTreeLoadsEveryRulesFileAtAnyDepth) {
  dir.write("rules.d/one.plist", RulesDocument({RuleXml("one", {"a.b"})}));
  dir.write("rules.d/nested/deeper/two.plist", RulesDocument({RuleXml("two", {"a.b", "c"})}));
  dir.write("rules.d/.hidden/three.plist", RulesDocument({RuleXml("three", {"a.b"})}));
  dir.write("rules.d/.four.plist", RulesDocument({RuleXml("four", {"a.b"})}));
  dir.write("rules.d/notes.txt", "not a property list");
  dir.write("rules.d/one.plist.dpkg-old", RulesDocument({RuleXml("old", {"a.b"})}));
  dir.write("rules.d/dict.plist", PlistDocument(Dict({{"name", Str("x")}})));
  dir.write("rules.d/mixed.plist",
            RulesDocument(
                {RuleXml("disabled", {"a.b"}, {{"enabled", Bool(false)}}),
                 Dict({{"name", Str("stringTypes")}, {"eventTypes", Str("a.b")}}), Str("junk"),
                 RuleXml("twice", {"d", "d"}), RuleXml("none", {}),
                 Dict({{"name", Str("oddTypes")},
                       {"eventTypes", Arr({Int(5), Bool(true), Arr({Str("e")}), Str("e")})}})}));
  Daemon daemon({"-c", writeConfig({{"debugLevel", Int(3)}}), "-r", dir.file("rules.d")}, dir);
  ASSERT_TRUE(daemon.waitForLine(errorLog, "Registered"));
  EXPECT_EQ(daemon.stop(SIGINT), 0);
  const std::string log = ReadFile(errorLog);
  // one, two, three, four, twice, none and oddTypes; the disabled rule and the string-typed
  // one are not.
  EXPECT_THAT(log, HasSubstr("Loaded 7 rules\n"));
  // Only the string among oddTypes' types indexes it; each other entry is named and skipped.
  const std::string mixed = dir.file("rules.d/mixed.plist");
  EXPECT_THAT(log, HasSubstr(mixed + ": rule 6 \"oddTypes\": eventTypes[1]: must be a string, "
                                     "not an integer\n"));
  EXPECT_THAT(log, HasSubstr(mixed + ": rule 3: must be a dictionary, not a string; skipped\n"));
  EXPECT_THAT(log, HasSubstr(dir.file("rules.d/dict.plist") +
                             ": the top level is not an array of rules; skipped\n"));
  EXPECT_THAT(log, HasSubstr("5 files read, 7 rules loaded, 3 files skipped, 9 problems found\n"));
  EXPECT_EQ(log.find("  Added rule: oddTypes\n"), log.rfind("  Added rule: oddTypes\n"));
  EXPECT_NE(log.find("  Added rule: oddTypes\n"), std::string::npos);
  EXPECT_THAT(log, HasSubstr("  Skipping disabled rule: disabled\n"));
  EXPECT_THAT(log, Not(HasSubstr("Added rule: stringTypes")));
  EXPECT_THAT(log, Not(HasSubstr("Added rule: old")));
  EXPECT_THAT(log, Not(HasSubstr("LOADING RULES (" + dir.file("rules.d/notes.txt"))));
  EXPECT_THAT(log, HasSubstr("  Added rule: twice\n  Added rule: twice\n"));
  EXPECT_THAT(log, HasSubstr("  Added rule: two\n  Added rule: two\n"));
  EXPECT_THAT(log, HasSubstr("LOADING RULES (" + dir.file("rules.d/.hidden/three.plist") + ")"));
}

TEST_F(DaemonTest, AtLevelZeroTheRulesSummarySaysWhereToSeeTheProblems) {
  dir.write("rules.d/bad.plist",
            RulesDocument({RuleXml("r", {"a"}, {{"critera", Arr({Criterion("true")})}})}));
  // A file skipped whole (a ban list that stopped banning) is named even at level 0.
  const std::string broken = dir.write("rules.d/ban.plist", "<plist>\n<array>\n<dict>\n");
  Daemon daemon({"-c", writeConfig(), "-r", dir.file("rules.d")}, dir);
  ASSERT_TRUE(daemon.waitForLine(errorLog, "problems found"));
  const std::string log = ReadFile(errorLog);
  EXPECT_THAT(
      log, HasSubstr(broken + ": cannot be read as a property list (line 3: this <dict> is never "
                              "closed); skipped\n"));
  EXPECT_THAT(log, Not(HasSubstr("critera")));
  EXPECT_THAT(log, HasSubstr("2 problems found (tarvodctl check lists them)\n"));
}

// Interval timers on the real loop: a one-second timer fires every second, and after a reload
// there is still one timer (two would tick twice as fast).
TEST_F(DaemonTest, PeriodicEventsTickOnTheirIntervalAndAReloadRecreatesThem) {
  const std::string ticks = dir.file("ticks");
  Daemon& daemon = start(
      {RuleXml("tick", {"tick"}, {{"actions", Arr({FileLog("t", ticks)})}})}, 3,
      {{"periodicEvents", Arr({Dict({{"eventType", Str("tick")}, {"startInterval", Int(1)}})})}});
  ASSERT_TRUE(daemon.waitForLine(ticks, "t\nt\n", 5s));
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForLine(errorLog, "EVENT RECEIVED: startup.reload"));
  const auto reloaded = std::chrono::steady_clock::now();
  const std::string after = ReadFile(ticks) + "t\nt\nt\n";
  ASSERT_TRUE(daemon.waitForLine(ticks, after, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - reloaded, 2400ms);
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_THAT(ReadFile(errorLog), HasSubstr("Periodic Event received: {"));
}

// File-local variables survive a restart; the shutdown rules run before the state is saved
// and "Velkin Shutdown at" is the last line. A state file that does not load is renamed out of
// the way at the first start, not overwritten by the stop.
TEST_F(DaemonTest, StateIsSavedAtShutdownAndRestoredAtTheNextStart) {
  const std::string stateDirectory = dir.file("state");
  const std::string state = dir.write("state/state", "not a property list");
  const std::string config =
      writeConfig({{"saveState", Bool(true)}, {"stateDirectory", Str(stateDirectory)}});
  const std::string rules = dir.write(
      "rules.plist",
      RulesDocument(
          {RuleXml("count", {"startup.load"}, {{"variables", Dict({{"n", Str("${n} + 1")}})}}),
           RuleXml("bye", {"shutdown"}, {{"variables", Dict({{"bye", Str("yes")}})}})}));
  for (int run = 1; run <= 2; ++run) {
    std::remove(errorLog.c_str());
    Daemon daemon({"-c", config, "-r", rules, "-v", "1"}, dir);
    ASSERT_TRUE(daemon.waitForLine(errorLog, "Registered"));
    EXPECT_EQ(daemon.stop(), 0);
    const std::string saved = ReadFile(state);
    EXPECT_THAT(saved, HasSubstr("<key>n</key>\n\t\t<integer>" + std::to_string(run)));
    EXPECT_THAT(saved, HasSubstr("<key>bye</key>"));
    EXPECT_THAT(saved, HasSubstr("<key>_globals</key>"));
    if (run > 1) break;
    const std::string log = ReadFile(errorLog);
    const std::string line =
        "RestoreState: " + state + " cannot be restored (not a property list); kept as ";
    ASSERT_THAT(log, HasSubstr(line));
    const size_t at = log.find(line) + line.size();
    const std::string aside = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(aside.rfind(stateDirectory + "/state.bad-", 0), 0u) << aside;
    EXPECT_EQ(ReadFile(aside), "not a property list");
  }
  const std::string log = ReadFile(errorLog);
  EXPECT_LT(log.rfind("Saving the global state...\n"), log.rfind("Velkin Shutdown at "));
  EXPECT_EQ(log.find('\n', log.rfind("Velkin Shutdown at ")), log.size() - 1);
}

// A reload waits for the rules queued before it, but a stop is taken meanwhile: with a rule
// stuck on a command without a time limit, the stop comes within shutdownTimeout and a
// second, the state saved and the old rules kept to the end.
TEST_F(DaemonTest, AStopIsTakenWhileAReloadWaitsForAStuckRule) {
  Daemon& daemon =
      start({RuleXml("stuck", {"startup.load"},
                     {{"variables", Dict({{"n", Str("kept")}})}, {"actions", Arr({Sleep("30")})}})},
            3, {{"saveState", Bool(true)}, {"shutdownTimeout", Int(1)}});
  ASSERT_TRUE(daemon.waitForLine(errorLog, "Executing command"));
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForLine(errorLog, "Reloading Rules"));
  usleep(500 * 1000);
  const auto before = std::chrono::steady_clock::now();
  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  const std::string log = ReadFile(errorLog);
  EXPECT_THAT(log, HasSubstr("Reloading Rules: stopping instead; the rules were not reloaded\n"));
  EXPECT_THAT(log, Not(HasSubstr("startup.reload")));
  EXPECT_THAT(ReadFile(dir.file("state")), HasSubstr("<string>kept</string>"));
}

// Without a stop, a reload behind a rule stuck on a command is loaded beside it once the wait
// for the queue has passed.
TEST_F(DaemonTest, AReloadBehindAStuckRuleIsLoadedBesideIt) {
  Daemon& daemon = start({RuleXml("stuck", {"startup.load"}, {{"actions", Arr({Sleep("60")})}}),
                          RuleXml("again", {"startup.reload"})},
                         2, {{"shutdownTimeout", Int(1)}});
  kill(daemon.pid(), SIGHUP);
  // Loaded after the 10-second wait; the event it raises waits behind the stuck rule.
  EXPECT_TRUE(daemon.waitForLine(errorLog, "EVENT RECEIVED: startup.reload", 20s));
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_THAT(ReadFile(errorLog), HasSubstr("Loaded 2 rules\n"));
}

// One run through the signals. SIGUSR1 is ignored. logrotate moves the logs away and reloads:
// the error and event logs are written again by their names, and nothing more goes to the moved
// files; the timers are read at start only, so the reload says when the file's periodicEvents
// have changed. Stopped, the daemon takes SIGHUP and SIGTERM at once when it continues, and stops
// without reloading. The service manager hears of each step.
TEST_F(DaemonTest, SignalsReachTheServiceManagerAndAReloadReopensRotatedLogs) {
  const std::string socketPath = dir.file("notify");
  const int listener = BindUnixDatagram(socketPath);
  ASSERT_GE(listener, 0);
  const auto next = [&] {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return std::string("(nothing)");
    char buffer[256];
    const ssize_t n = recv(listener, buffer, sizeof buffer, 0);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  };
  const std::string events = dir.file("events.log");
  ConfigEntries entries = {{"logEvents", Int(1)}, {"eventLogPath", Str(events)}};
  const std::string config = writeConfig(entries);
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  Daemon daemon({"-c", config, "-r", writeOneRule(), "-v", "1"}, dir);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(next(), "READY=1");
  ASSERT_TRUE(daemon.waitForLine(events, "startup.load"));
  kill(daemon.pid(), SIGUSR1);
  usleep(200 * 1000);
  EXPECT_TRUE(daemon.running());
  ASSERT_EQ(std::rename(errorLog.c_str(), (errorLog + ".1").c_str()), 0);
  ASSERT_EQ(std::rename(events.c_str(), (events + ".1").c_str()), 0);
  entries.push_back(
      {"periodicEvents", Arr({Dict({{"eventType", Str("tick")}, {"startInterval", Int(60)}})})});
  writeConfig(entries);
  kill(daemon.pid(), SIGHUP);
  EXPECT_EQ(next(), "RELOADING=1");
  EXPECT_EQ(next(), "READY=1");
  EXPECT_TRUE(daemon.waitForLine(errorLog, "Reloading Rules: periodicEvents changed in " + config +
                                               "; the timers keep the entries read at start "
                                               "until a restart"));
  EXPECT_TRUE(daemon.waitForLine(events, "startup.reload"));
  kill(daemon.pid(), SIGSTOP);
  kill(daemon.pid(), SIGHUP);
  kill(daemon.pid(), SIGTERM);
  kill(daemon.pid(), SIGCONT);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(daemon.wait(), 0);
  // The reload's two lines, and no more: the stop took no reload.
  const std::string log = ReadFile(errorLog);
  size_t reloads = 0;
  for (size_t at = 0; (at = log.find("Reloading Rules", at)) != std::string::npos; ++at) ++reloads;
  EXPECT_EQ(reloads, 2u) << log;
  EXPECT_THAT(ReadFile(errorLog + ".1"), Not(HasSubstr("Reloading Rules")));
  EXPECT_THAT(ReadFile(events + ".1"), Not(HasSubstr("startup.reload")));
  EXPECT_THAT(log, HasSubstr("Velkin Shutdown at"));

  // Without rules the daemon stops at once, cleanly for the service manager, saying why; without
  // an error log it says so, once, on standard error.
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  Daemon empty({"-c", writeConfig({{"errorLogPath", ""}}), "-r", dir.file("rules.d")}, dir);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(next(), "READY=1\nSTATUS=No rules found in " + dir.file("rules.d") + ", quitting");
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(empty.wait(), 0);
  const std::string said = empty.stderrText();
  const std::string line = "no errorLogPath in the configuration";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
  close(listener);
}

// The fixed log directory is checked only inside a private mount namespace with a tmpfs over
// /var/log, so the machine's own logs are never touched.
TEST_F(DaemonTest, TheVelkinLogDirectoryIsCreatedAndNothingElseTakenForIt) {
  const std::string config =
      dir.write("velkin.plist", ConfigPlist({{"errorLogPath", Str("/var/log/velkin/tarvod.log")}}));
  const struct {
    std::string setup;
    std::string out;  // what the shell prints: tarvod's status, then the directory's modes
    std::string err;
  } cases[] = {
      {"true", "status=0\n755 directory\n600\n", ""},
      {"touch /var/log/velkin", "status=255", "/var/log/velkin is not a directory"},
      {"mkdir /var/log/real; ln -s /var/log/real /var/log/velkin", "status=255",
       "/var/log/velkin is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    const std::string script = "mount -t tmpfs tmpfs /var/log || exit 99; umask 022; " + c.setup +
                               "; '" + TarvodBinary() + "' -c '" + config + "' -r '" +
                               dir.file("missing") +
                               "'; echo status=$?; stat -c '%a %F' /var/log/velkin; "
                               "stat -c '%a' /var/log/velkin/tarvod.log";
    const RunResult r =
        RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
    if (r.status == 99 || r.status == 127) GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace tarvod::testing
