// The administrator's tools against real files: tarvodctl check and test load the rules with
// the daemon's own loader and engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/control_socket.h"
#include "platform/seqpacket.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AdminTest : public TarvodTest {};

TEST_F(AdminTest, CheckReportsBrokenFilesAndPassesTheExamples) {
  const std::string config = dir.write(
      "tarvod.plist",
      ConfigPlist({{"debugLevl", Int(1)},
                   {"periodicEvents",
                    Arr({Dict({{"eventType", Str("tick")}, {"startInterval", Int(0)}})})}}));
  dir.write(
      "rules.d/ssh.plist",
      RulesDocument({RuleXml("count", {"auth.failure"}),
                     RuleXml("ban", {"auth.failure"}, {{"critera", Arr({Criterion("true")})}})}));
  dir.write("rules.d/root.plist", PlistDocument(Dict({{"name", Str("x")}})));
  dir.write("rules.d/broken.plist", "<plist><array><dict>");
  dir.write("rules.d/ssh.plist~", RulesDocument({RuleXml("old", {"auth.failure"})}));

  const RunResult result = Tarvodctl({"check", "-c", config, "-r", dir.file("rules.d")});
  EXPECT_EQ(result.status, 1);
  const std::string rules = dir.file("rules.d/");
  EXPECT_EQ(result.out,
            config + ": config.debugLevl: unknown key, ignored (did you mean \"debugLevel\"?)\n" +
                config +
                ": config.periodicEvents[1].startInterval: \"0\" is not a positive number of "
                "seconds; no timer is created\n" +
                rules + "broken.plist: cannot be read as a property list; skipped\n" + rules +
                "root.plist: the top level is not an array of rules; skipped\n" + rules +
                "ssh.plist: rule 2 \"ban\": critera: unknown key, ignored (did you mean "
                "\"criterion\"?)\n" +
                rules +
                "ssh.plist~: warning: an editor's or package manager's leftover; skipped\n"
                "1 files read, 2 rules loaded, 3 files skipped, 5 errors, 1 warnings\n");
  const RunResult json = Tarvodctl({"check", "--json", "-c", config, "-r", dir.file("rules.d")});
  EXPECT_THAT(json.out, HasSubstr("\"errors\": 5, \"warnings\": 1"));
  EXPECT_THAT(json.out, HasSubstr("\"rule\": 2, \"name\": \"ban\", \"key\": \"critera\""));

  // Warnings fail only with --strict.
  const std::string clean = dir.write("clean.plist", RulesDocument({RuleXml("none", {})}));
  EXPECT_EQ(Tarvodctl({"check", "-c", dir.file("none"), "-r", clean}).status, 0);
  EXPECT_EQ(Tarvodctl({"check", "--strict", "-c", dir.file("none"), "-r", clean}).status, 1);

  // Every key the README documents is one the check knows.
  std::ifstream readme(std::string(TARVOD_SOURCE_DIR) + "/README.md");
  ConfigEntries documented;
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    inTable = line.starts_with("| `debugLevel` |") || (inTable && line.starts_with("| `"));
    if (!inTable) continue;
    const std::string key = line.substr(3, line.find('`', 3) - 3);
    const std::string type = line.substr(line.find("| ", 3) + 2, 6);
    if (type == "string") documented.push_back({key, Str(key == "authLogSource" ? "none" : "1")});
    if (type == "intege" || type == "boolea") documented.push_back({key, Int(1)});
  }
  EXPECT_GE(documented.size(), 19u);
  const std::string everyKey = dir.write("every.plist", ConfigPlist(documented));
  const RunResult every = Tarvodctl({"check", "-c", everyKey, "-r", clean});
  EXPECT_EQ(every.status, 0) << every.out;

  for (const char* examples : {"examples/rules", "examples/rulesets"}) {
    const RunResult example = Tarvodctl({"check", "--strict", "-c",
                                         std::string(TARVOD_SOURCE_DIR) + "/examples/tarvod.plist",
                                         "-r", std::string(TARVOD_SOURCE_DIR) + "/" + examples});
    EXPECT_EQ(example.status, 0) << example.out;
    EXPECT_THAT(example.out, HasSubstr(" 0 errors, 0 warnings\n"));
  }
}

TEST_F(AdminTest, TestShowsWhatARuleWouldDoAndDoesNothing) {
  const std::string written = dir.file("written.log");
  const std::string touched = dir.file("touched");
  const std::string rules = dir.write(
      "rules.plist",
      RulesDocument({RuleXml(
          "ban", {"auth.failure"},
          {{"criterion", Arr({Criterion("greaterThan", {Str("${global:count}"), Int(1)})})},
           {"variables", Dict({{"global:count", Str("${global:count} + 1")}})},
           {"actions", Arr({FileLog("ban ${event:clientIP}", written),
                            Dict({{"type", Str("runcommand")},
                                  {"command", Str("/usr/bin/touch")},
                                  {"arguments", Arr({Str(touched)})}})})}})}));
  const std::string config = dir.write("tarvod.plist", ConfigPlist({}, Dict({{"count", Int(2)}})));

  const RunResult fires =
      Tarvodctl({"test", "-c", config, "-r", rules, "auth.failure.ssh", "clientIP=192.0.2.7"});
  EXPECT_EQ(fires.status, 0) << fires.err;
  EXPECT_EQ(fires.out,
            "type prefix auth.failure: 1 rules\n"
            "rule \"ban\" (" +
                rules +
                ")\n"
                "  criterion: 2 (integer) greaterthan 1 (string): passed\n"
                "  fires\n"
                "  sets global:count = 3\n"
                "  action log: would append to " +
                written +
                ": ban 192.0.2.7\n"
                "  action runcommand: would run /usr/bin/touch \"" +
                touched + "\" as user ID 99, group ID 99, in /\n");
  EXPECT_FALSE(FileExists(written));
  EXPECT_FALSE(FileExists(touched));

  const std::string quiet = dir.write("quiet.plist", ConfigPlist({}, Dict({{"count", Int(0)}})));
  const RunResult skipped = Tarvodctl({"test", "-c", quiet, "-r", rules, "auth.failure"});
  EXPECT_THAT(skipped.out, HasSubstr("  criterion: 0 (integer) greaterthan 1 (string): failed\n"
                                     "  does not fire\n"));
  EXPECT_THAT(skipped.out, Not(HasSubstr("action")));
}

// Each example rule set, run from the saved counts its comment speaks of, does what the
// comment promises.
TEST_F(AdminTest, ExampleRuleSetsDoWhatTheirCommentsSay) {
  const std::string sets = std::string(TARVOD_SOURCE_DIR) + "/examples/rulesets/";
  const std::string config = dir.write(
      "tarvod.plist", ConfigPlist({{"saveState", "<true/>"}, {"stateDirectory", Str(dir.path())}},
                                  Dict({{"adminEmail", Str("admin@example.com")},
                                        {"pagerAddress", Str("pager@example.com")}})));
  dir.write("state",
            PlistDocument(Dict(
                {{sets + "ssh-bruteforce.plist",
                  Dict({{"failures_192.0.2.7", Int(4)}, {"failures_2001\\:db8\\:\\:1", Int(4)}})},
                 {sets + "sudo-failures.plist", Dict({{"sudo_alice", Int(2)}})},
                 {sets + "disk-space.plist", Dict({{"full_/var", Str("yes")}})}})));
  struct Case {
    std::string file;
    std::vector<std::string> event;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ssh-bruteforce.plist",
       {"auth.failure", "eventSource=Journal", "clientIP=192.0.2.7", "username=bob"},
       {"sets failures_192.0.2.7 = 0",
        "banning 192.0.2.7 after 5 failed SSH logins (last user bob)",
        "would run /usr/sbin/nft \"add\" \"element\" \"inet\" \"filter\" \"tarvod_ban4\" "
        "\"{ 192.0.2.7 }\" as user ID 0"}},
      {"ssh-bruteforce.plist",
       {"auth.failure", "eventSource=Journal", "clientIP=2001:db8::1"},
       {"\"tarvod_ban6\" \"{ 2001:db8::1 }\""}},
      {"ssh-bruteforce.plist",
       {"auth.failure", "eventSource=Journal", "clientIP=198.51.100.1"},
       {"sets failures_198.51.100.1 = 1\nrule \"Ban an IPv4 address at its fifth failure\"",
        "failed\n  does not fire\nrule \"Ban an IPv6"}},
      // A local sender's text never reaches nft, even at the fifth count.
      {"ssh-bruteforce.plist",
       {"auth.failure",
        "clientIP=192.0.2.7 } ; flush ruleset ; add element inet filter "
        "tarvod_ban4 { 192.0.2.7"},
       {"Journal (string) equal : failed\n  does not fire\nrule \"Ban an IPv4"}},
      {"ssh-bruteforce.plist",
       {"ssh.unban"},
       {"nft flush set inet filter tarvod_ban4; /usr/sbin/nft flush set inet filter tarvod_ban6"}},
      {"sudo-failures.plist",
       {"sudo.failure", "senderUID=0", "user=alice"},
       {"sets sudo_alice = 0", "action sendemail: would mail admin@example.com",
        "subject \"sudo: 3 failed attempts by alice on "}},
      {"sudo-failures.plist", {"sudo.failure", "senderUID=65534", "user=alice"}, {"does not fire"}},
      {"disk-space.plist", {"disk.check"}, {"df -P", "as user ID 0"}},
      {"disk-space.plist",
       {"disk.usage", "senderUID=0", "percent=93", "mount=/"},
       {"sets full_/ = yes", "action sendpage: would mail pager@example.com", "/ is 93% full"}},
      {"disk-space.plist",
       {"disk.usage", "senderUID=0", "percent=95", "mount=/var"},
       {"notequal yes (string): failed\n  does not fire"}},
      {"disk-space.plist",
       {"disk.usage", "senderUID=0", "percent=40", "mount=/var"},
       {"sets full_/var = no"}},
      {"disk-space.plist",
       {"disk.usage", "senderUID=65534", "percent=99", "mount=/"},
       {"65534 (string) equal 0 (string): failed\n  does not fire"}},
      {"notification-relay.plist",
       {"job.finished", "job=backup", "status=failed"},
       {"would post com.example.jobs with object \"job.failed\"", "eventType = job.failed;"}},
      {"notification-relay.plist", {"job.finished", "job=backup", "status=ok"}, {"does not fire"}},
      {"notification-relay.plist",
       {"job.failed", "job=backup", "status=failed"},
       {"would send to the structured log (kvlog, level error): job backup ended with failed"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"test", "-c", config, "-r", sets + c.file};
    args.insert(args.end(), c.event.begin(), c.event.end());
    const RunResult result = Tarvodctl(args);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& text : c.expected) {
      EXPECT_THAT(result.out, HasSubstr(text)) << c.file << " " << c.event[0];
    }
    EXPECT_EQ(result.err, "") << c.file << " " << c.event[0];
  }
}

// Root only: the control socket answers no one else, whoever the daemon runs as.
TEST_F(AdminTest, StatsCountWhatWasSentAndAnswerRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask for the stats";
  Daemon& daemon =
      start({RuleXml("odd", {"auth.failure"},
                     {{"criterion", Arr({Criterion("equal", {Str("${event:n}"), Str("1")})})},
                      {"actions", Arr({FileLog("x", dir.file("missing/x.log"))})}})},
            1);
  const std::string config = dir.file("tarvod.plist");
  for (const char* n : {"1", "2", "1"}) {
    ASSERT_EQ(Tarvodctl({"-c", config, "send", "auth.failure.ssh", std::string("n=") + n}).status,
              0);
  }
  ASSERT_TRUE(daemon.waitForLine(errorLog, "LOG: Cannot open"));
  RunResult stats;
  for (int i = 0; i < 50; ++i) {
    stats = Tarvodctl({"-c", config, "stats"});
    if (stats.out.find("\"run\": 2") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_THAT(stats.out, HasSubstr("\"rulesLoaded\": 1,"));
  EXPECT_THAT(stats.out, HasSubstr("\"auth.failure\": 3"));
  EXPECT_THAT(stats.out, HasSubstr("\"eventsPerSource\": {\"socket\": 3, \"sshLogins\": 0, "
                                   "\"notifications\": 0, \"periodic\": 0, \"daemon\": 1}"));
  EXPECT_THAT(stats.out, HasSubstr("{\"name\": \"odd\", \"file\": \"" + rulesPath +
                                   "\", \"runs\": 3, \"fired\": 2,"));
  EXPECT_THAT(stats.out, HasSubstr("\"log\": {\"run\": 2, \"failed\": 2}"));
  // The socket's events were weighed while queued, and let go once run.
  EXPECT_THAT(stats.out, HasSubstr(", \"bytes\": 0, \"bytesHighWater\": "));
  EXPECT_THAT(stats.out, Not(HasSubstr("\"bytesHighWater\": 0}")));
  EXPECT_THAT(Tarvodctl({"-c", config, "status"}).out, HasSubstr(" 1 rules loaded, "));

  // A second daemon on the same socket says so on standard error.
  Daemon second({"-c", config, "-r", rulesPath, "-n"}, dir);
  const std::string held =
      "tarvod: the event socket cannot be opened: another process listens on " + socket;
  for (int i = 0; i < 100 && second.stderrText().find(held) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(second.stderrText(), HasSubstr(held));
  EXPECT_EQ(second.stop(), 0);

  // Anyone else is turned away by the socket's mode, and by the daemon should the mode be lost.
  const auto askAsNobody = [&] {
    return RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       TarvodctlBinary(), "-c", config, "stats"});
  };
  RunResult other = askAsNobody();
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.err, HasSubstr("Permission denied"));
  ASSERT_EQ(chmod(ControlSocketPath(socket).c_str(), 0666), 0);
  other = askAsNobody();
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "tarvodctl: refused: the control socket answers root only\n");
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(daemon.stop(), 0);
}

// More rules than one packet of the old answer held: the stats arrive whole, as JSON. A request
// over the size limit is told so.
TEST_F(AdminTest, StatsOfManyRulesArriveWholeAndALongRequestIsToldSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask for the stats";
  constexpr size_t kRules = 7000;
  std::vector<std::string> rules;
  const std::string longName(200, 'r');
  for (size_t i = 0; i < kRules; ++i) {
    rules.push_back(RuleXml(longName + std::to_string(i), {"startup.load"}));
  }
  Daemon& daemon = start(rules, 1);
  const std::string config = dir.file("tarvod.plist");
  RunResult stats;
  for (int i = 0; i < 100; ++i) {
    stats = Tarvodctl({"-c", config, "stats"});
    if (stats.out.find(longName + std::to_string(kRules - 1) + "\", \"file\": \"" + rulesPath +
                       "\", \"runs\": 1,") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_GT(stats.out.size(), size_t{1} << 20);
  const RunResult parsed =
      RunProgram({"/usr/bin/python3", "-c",
                  "import json, sys; print(sum(r['runs'] for r in json.load(sys.stdin)['rules']))"},
                 stats.out);
  EXPECT_EQ(parsed.out, std::to_string(kRules) + "\n") << parsed.err;

  const Result<std::string> answer =
      AskControlSocket(ControlSocketPath(socket), std::string(kMaxControlRequestBytes + 1, 's'));
  ASSERT_TRUE(answer.ok()) << answer.status().what();
  EXPECT_EQ(answer.value(), "refused: request longer than 256 bytes");
  EXPECT_EQ(daemon.stop(), 0);
}

// Prints every family ("family NAME TYPE") and sample ("NAME{LABEL=VALUE,...} VALUE", labels
// sorted) that python3-prometheus-client's parser reads from standard input: the OpenMetrics
// parser, or with "text" the 0.0.4 text format parser that node_exporter's matches.
constexpr const char* kParseMetrics = R"(
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics
from prometheus_client.parser import text_string_to_metric_families as text
parse = text if sys.argv[1:] == ['text'] else openmetrics
for family in parse(sys.stdin.read()):
    print('family', family.name, family.type)
    for sample in family.samples:
        labels = ','.join('%s=%s' % item for item in sorted(sample.labels.items()))
        print('%s{%s} %g' % (sample.name, labels, sample.value))
)";

TEST_F(AdminTest, MetricsParseAsOpenMetricsAndFillTheTextfile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask for the stats";
  const std::string textfile = dir.file("node-exporter/tarvod.prom");
  ASSERT_EQ(mkdir(dir.file("node-exporter").c_str(), 0755), 0);
  Daemon& daemon =
      start({RuleXml("odd", {"auth.failure"},
                     {{"criterion", Arr({Criterion("equal", {Str("${event:n}"), Str("1")})})},
                      {"actions", Arr({FileLog("x", dir.file("missing/x.log"))})}})},
            1, {{"metricsTextfilePath", Str(textfile)}, {"metricsInterval", Int(1)}});
  const std::string config = dir.file("tarvod.plist");
  for (const char* n : {"1", "2", "1"}) {
    ASSERT_EQ(Tarvodctl({"-c", config, "send", "auth.failure.ssh", std::string("n=") + n}).status,
              0);
  }
  const SocketResult connection = ConnectSeqpacket(socket);
  ASSERT_GE(connection.fd, 0) << connection.error;
  std::string error;
  ASSERT_TRUE(SendPacket(connection.fd, "no property list", &error)) << error;
  ASSERT_TRUE(daemon.waitForLine(errorLog, "LOG: Cannot open"));

  const std::string rules = "file=" + rulesPath + ",rule=odd}";
  // Every family, with the values the events above make.
  const std::vector<std::string> expected = {
      "family tarvod_events counter",
      "tarvod_events_total{source=socket} 3",
      "tarvod_events_total{source=sshLogins} 0",
      "tarvod_events_total{source=notifications} 0",
      "tarvod_events_total{source=periodic} 0",
      "tarvod_events_total{source=daemon} 1",
      "family tarvod_rule_runs counter",
      "tarvod_rule_runs_total{" + rules + " 3",
      "family tarvod_rule_fires counter",
      "tarvod_rule_fires_total{" + rules + " 2",
      "family tarvod_actions counter",
      "tarvod_actions_total{kind=log} 2",
      "tarvod_actions_total{kind=runcommand} 0",
      "family tarvod_action_failures counter",
      "tarvod_action_failures_total{kind=log} 2",
      "family tarvod_queue_jobs gauge",
      "tarvod_queue_jobs{} 0",
      "family tarvod_queue_high_water_jobs gauge",
      "family tarvod_back_pressure_pauses counter",
      "tarvod_back_pressure_pauses_total{} 0",
      "family tarvod_back_pressure_seconds counter",
      "tarvod_back_pressure_seconds_total{} 0",
      "family tarvod_inputs_refused counter",
      "tarvod_inputs_refused_total{reason=malformed} 1",
      "tarvod_inputs_refused_total{reason=reservedSource} 0",
      "tarvod_inputs_refused_total{reason=senderFilter} 0",
      "tarvod_inputs_refused_total{reason=connectionLimit} 0",
      "family tarvod_log_lines_suppressed counter",
      "tarvod_log_lines_suppressed_total{} 1",
      "family tarvod_rules_loaded gauge",
      "tarvod_rules_loaded{} 1",
      "family tarvod_last_reload_timestamp_seconds gauge",
      "family tarvod_last_reload_success gauge",
      "tarvod_last_reload_success{} 1",
      "family tarvod_start_time_seconds gauge",
      "family tarvod_uptime_seconds gauge",
  };
  const auto checkParsed = [&](const std::string& text, const char* format) {
    const RunResult parsed = RunProgram({"/usr/bin/python3", "-c", kParseMetrics, format}, text);
    ASSERT_EQ(parsed.status, 0) << parsed.err << text;
    for (const std::string& line : expected) {
      EXPECT_THAT(parsed.out, HasSubstr(line + "\n")) << format << "\n" << parsed.out;
    }
    size_t families = 0;
    for (size_t at = 0; (at = parsed.out.find("family ", at)) != std::string::npos; ++at) {
      ++families;
    }
    EXPECT_EQ(families, 16u) << parsed.out;
  };

  RunResult stats;
  for (int i = 0; i < 50; ++i) {
    stats = Tarvodctl({"-c", config, "stats", "--format", "openmetrics"});
    if (stats.out.find(",file=\"" + rulesPath + "\"} 3\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stats.status, 0) << stats.err;
  checkParsed(stats.out, "openmetrics");
  EXPECT_THAT(Tarvodctl({"-c", config, "stats"}).out,
              HasSubstr("\"refused\": {\"malformed\": 1, \"reservedSource\": 0, "
                        "\"senderFilter\": 0, \"connectionLimit\": 0},\n"
                        "  \"suppressedLogLines\": 1\n}\n"));
  EXPECT_EQ(Tarvodctl({"-c", config, "stats", "--format", "yaml"}).status, 2);

  // The file follows within an interval, readable by node_exporter's user.
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text = ReadFile(textfile);
    if (text.find(",file=\"" + rulesPath + "\"} 3\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  checkParsed(text, "text");
  struct stat info {};
  ASSERT_EQ(stat(textfile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  close(connection.fd);

  // A reload that finds an error in the rules says so; the rules' counts start again.
  dir.write("rules.plist",
            RulesDocument({RuleXml("odd", {"auth.failure"}, {{"critera", Arr({})}})}));
  ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
  for (int i = 0; i < 50; ++i) {
    stats = Tarvodctl({"-c", config, "stats", "--format", "openmetrics"});
    if (stats.out.find("tarvod_last_reload_success 0\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(stats.out, HasSubstr("tarvod_last_reload_success 0\n"));
  EXPECT_THAT(stats.out, Not(HasSubstr("tarvod_rule_runs_total{")));
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace tarvod::testing
