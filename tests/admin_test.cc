// The administrator's tools against real files: tarvodctl check and test load the rules with
// the daemon's own loader and engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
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

// Adds nothing to TarvodTest; it gives these tests their own name.
class AdminTest : public TarvodTest {};

// One check run reports a set of broken files. The clean and --strict runs show how warnings
// affect the exit status. Two checks go through the README's configuration table and its test
// example, and the shipped example configurations must pass with only host-dependent warnings.
TEST_F(AdminTest, CheckReportsBrokenFilesAndPassesTheExamples) {
  // The misspelled key and the zero startInterval each produce one error line. The interval is
  // reported at the 1-based path periodicEvents[1].
  const std::string config = dir.write(
      "tarvod.plist",
      ConfigPlist({{"debugLevl", Int(1)},
                   {"periodicEvents",
                    Arr({Dict({{"eventType", Str("tick")}, {"startInterval", Int(0)}})})}}));
  // The second rule's misspelled "critera" is reported as rule 2, with a suggested spelling. The
  // rule is still counted as loaded.
  dir.write(
      "rules.d/ssh.plist",
      RulesDocument({RuleXml("count", {"auth.failure"}),
                     RuleXml("ban", {"auth.failure"}, {{"critera", Arr({Criterion("true")})}})}));
  // A readable property list whose top level is a dictionary, not an array, so the whole file is
  // skipped.
  dir.write("rules.d/root.plist", PlistDocument(Dict({{"name", Str("x")}})));
  // Unclosed XML, reported with the line and the element that is never closed.
  dir.write("rules.d/broken.plist", "<plist><array><dict>");
  // A file ending in "~" is skipped with a warning, not an error.
  dir.write("rules.d/ssh.plist~", RulesDocument({RuleXml("old", {"auth.failure"})}));

  // Any error makes the check exit with status 1.
  const RunResult result = Tarvodctl({"check", "-c", config, "-r", dir.file("rules.d")});
  EXPECT_EQ(result.status, 1);
  const std::string rules = dir.file("rules.d/");
  // Files are reported in name order. The summary counts: only ssh.plist is read, giving 2 rules;
  // broken, root and the "~" file are skipped (3). There are 5 errors (debugLevl, startInterval,
  // broken, root, critera) and 1 warning (the leftover).
  EXPECT_EQ(result.out,
            config + ": config.debugLevl: unknown key, ignored (did you mean \"debugLevel\"?)\n" +
                config +
                ": config.periodicEvents[1].startInterval: \"0\" is not a positive number of "
                "seconds; no timer is created\n" +
                rules +
                "broken.plist: cannot be read as a property list (line 1: this <dict> is never "
                "closed); skipped\n" +
                rules + "root.plist: the top level is not an array of rules; skipped\n" + rules +
                "ssh.plist: rule 2 \"ban\": critera: unknown key, ignored (did you mean "
                "\"criterion\"?)\n" +
                rules +
                "ssh.plist~: warning: an editor's or package manager's leftover; skipped\n"
                "1 files read, 2 rules loaded, 3 files skipped, 5 errors, 1 warnings\n");
  // The JSON report carries the same counts, and names a rule's error by its number, name and key.
  const RunResult json = Tarvodctl({"check", "--json", "-c", config, "-r", dir.file("rules.d")});
  EXPECT_THAT(json.out, HasSubstr("\"errors\": 5, \"warnings\": 1"));
  EXPECT_THAT(json.out, HasSubstr("\"rule\": 2, \"name\": \"ban\", \"key\": \"critera\""));

  // Warnings fail only with --strict.
  const std::string clean = dir.write("clean.plist", RulesDocument({RuleXml("none", {})}));
  // The configuration path names a file never written. The plain check passes, but --strict fails
  // on the same input, so this input gives at least one warning and no error.
  EXPECT_EQ(Tarvodctl({"check", "-c", dir.file("none"), "-r", clean}).status, 0);
  EXPECT_EQ(Tarvodctl({"check", "--strict", "-c", dir.file("none"), "-r", clean}).status, 1);

  // Every key the README documents is one the check knows.
  std::ifstream readme(std::string(TARVOD_SOURCE_DIR) + "/README.md");
  // The README's documented keys, each with a value of its documented type, form one configuration
  // that the check must accept.
  ConfigEntries documented;
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    // The table starts at the debugLevel row and continues while rows start with a backticked key.
    // The first line that does not ends it.
    inTable = line.starts_with("| `debugLevel` |") || (inTable && line.starts_with("| `"));
    if (!inTable) continue;
    // The key sits between the backtick at offset 2 and the next backtick.
    const std::string key = line.substr(3, line.find('`', 3) - 3);
    // Six characters from the cell after the key: "string" fits exactly, while integer and boolean
    // arrive as "intege" and "boolea". Other types are not added.
    const std::string type = line.substr(line.find("| ", 3) + 2, 6);
    // Every string key gets "1", except authLogSource, which gets "none".
    if (type == "string") documented.push_back({key, Str(key == "authLogSource" ? "none" : "1")});
    if (type == "intege" || type == "boolea") documented.push_back({key, Int(1)});
  }
  // At least 19 keys must be found. If the table's layout changes so the parsing finds nothing,
  // this fails instead of passing a near-empty configuration.
  EXPECT_GE(documented.size(), 19u);

  // The README's `tarvodctl test` example runs as shown: its rules file and event are real.
  readme.clear();
  readme.seekg(0);
  const std::string source = std::string(TARVOD_SOURCE_DIR) + "/";
  std::vector<std::string> command;
  std::string shown;
  for (std::string line; std::getline(readme, line);) {
    // substr(16) drops the indent, the "$ " prompt and the program name, so the command starts
    // with "test". Paths under examples/ are made absolute against the source tree.
    if (line.starts_with("    $ tarvodctl test ")) {
      std::istringstream words(line.substr(16));
      for (std::string word; words >> word;) {
        command.push_back(word.starts_with("examples/") ? source + word : word);
      }
    } else if (!command.empty() && line.starts_with("    ") && line != "    ...") {
      shown += line.substr(4) + "\n";
    } else if (!command.empty()) {
      break;
    }
  }
  // Makes sure an example was actually found before running it.
  ASSERT_GT(command.size(), 3u);
  // Without a -c in the README's command, one is added right after "test", naming a never-written
  // file in the test directory.
  if (std::find(command.begin(), command.end(), "-c") == command.end()) {
    command.insert(command.begin() + 1, {"-c", dir.file("none")});
  }
  // Each absolute source path is stripped from the output, so it matches the README's relative
  // paths.
  std::string ran = Tarvodctl(command).out;
  for (size_t at; (at = ran.find(source)) != std::string::npos;) ran.erase(at, source.size());
  // The shown text must match the start of the real output; anything after it is not compared.
  EXPECT_EQ(ran.substr(0, shown.size()), shown);
  const std::string everyKey = dir.write("every.plist", ConfigPlist(documented));
  // Status 0 shows the check accepts every documented key with a value of its type.
  const RunResult every = Tarvodctl({"check", "-c", everyKey, "-r", clean});
  EXPECT_EQ(every.status, 0) << every.out;

  // The examples' warnings are of this host (no nft, no /var/log/velkin before the package made
  // it) and of the paths `make run` takes relative to the checkout.
  for (const auto& [configuration, examples] :
       {std::pair{"examples/tarvod.plist", "examples/rules"},
        {"examples/tarvod.plist", "examples/rulesets"},
        {"examples/fleet/tarvod.plist", "examples/fleet/rules"}}) {
    // Each shipped configuration is checked with its rules directory, using absolute paths from
    // the source tree.
    const RunResult example =
        Tarvodctl({"check", "-c", std::string(TARVOD_SOURCE_DIR) + "/" + configuration, "-r",
                   std::string(TARVOD_SOURCE_DIR) + "/" + examples});
    // No errors are allowed, and warnings do not change the status without --strict.
    EXPECT_EQ(example.status, 0) << example.out;
    EXPECT_THAT(example.out, HasSubstr(" 0 errors, "));
    std::istringstream lines(example.out);
    for (std::string line; std::getline(lines, line);) {
      // Only warning lines are inspected, and each must be one of the two host-dependent kinds.
      if (line.find("warning: ") == std::string::npos) continue;
      EXPECT_THAT(line, ::testing::AnyOf(HasSubstr(" on this host; "),
                                         HasSubstr("run/actions.log\" is not an absolute path")));
    }
  }
}

// The test subcommand traces criteria, variables and actions without running any action. The two
// files the actions would create must stay absent.
TEST_F(AdminTest, TestShowsWhatARuleWouldDoAndDoesNothing) {
  const std::string written = dir.file("written.log");
  const std::string touched = dir.file("touched");
  // The rule fires once the global count is greater than 1, then adds 1 to it. It also appends a
  // log line and runs touch on a file.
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
  // The configuration's globals start the count at 2.
  const std::string config = dir.write("tarvod.plist", ConfigPlist({}, Dict({{"count", Int(2)}})));

  // The event type "auth.failure.ssh" is matched by the rule's prefix "auth.failure", and clientIP
  // is given as key=value.
  const RunResult fires =
      Tarvodctl({"test", "-c", config, "-r", rules, "auth.failure.ssh", "clientIP=192.0.2.7"});
  EXPECT_EQ(fires.status, 0) << fires.err;
  // The criterion sees the count before the rule's variables change it: 2 is greater than 1, so
  // the rule fires, and then the count is set to 2 + 1 = 3. Each action prints what it would do,
  // with the substituted client address.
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

  // With the count starting at 0, 0 greater than 1 fails, so no variables are set and no action is
  // listed.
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
  // Turning on saveState with the test directory as stateDirectory makes the runs below start from
  // the state file written next. The globals supply the addresses the mail actions use and the
  // networks to ignore.
  const std::string config = dir.write(
      "tarvod.plist", ConfigPlist({{"saveState", "<true/>"}, {"stateDirectory", Str(dir.path())}},
                                  Dict({{"adminEmail", Str("admin@example.com")},
                                        {"pagerAddress", Str("pager@example.com")},
                                        {"ignoreNetworks", Str("10.0.0.0/8 ::1")}})));
  // Four failures of each address counted before the last stop, a minute ago: the fifth bans.
  const long now = static_cast<long>(time(nullptr)) - 978307200;
  // The four entries at now - 60 are the four saved failures. A fifth event within 600 s makes 5
  // of 5, and the ban fires.
  const auto window =
      Arr({Int(0), Int(600), Int(now - 60), Int(now - 60), Int(now - 60), Int(now - 60)});
  // A threshold's state key is the rules file, "#", then the rule's name. The IPv4 and IPv6 rules
  // differ only in the character after this prefix.
  const std::string ban = sets + "ssh-bruteforce.plist#Ban an IPv";
  // Colons in the IPv6 key are escaped in the state file. Two saved sudo failures make the next
  // one the third. /var is saved as full, so a second high reading there does not fire again.
  dir.write("state",
            PlistDocument(
                Dict({{"_thresholds", Dict({{ban + "4 address at its fifth failure in ten minutes",
                                             Dict({{"192.0.2.7", window}})},
                                            {ban + "6 address at its fifth failure in ten minutes",
                                             Dict({{"2001\\:db8\\:\\:1", window}})}})},
                      {sets + "sudo-failures.plist", Dict({{"sudo_alice", Int(2)}})},
                      {sets + "disk-space.plist", Dict({{"full_/var", Str("yes")}})}})));
  // Each case runs one rules file against one event and requires each expected text to appear in
  // the output.
  struct Case {
    std::string file;
    std::vector<std::string> event;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ssh-bruteforce.plist",
       {"auth.failure", "eventSource=Journal", "clientIP=192.0.2.7", "username=bob"},
       {"threshold: 5 of 5 events for key 192.0.2.7 within 600 s\n  fires",
        "sets banned_192.0.2.7 = bob\n  banned_192.0.2.7 expires in 600 s",
        "banning 192.0.2.7 for 10 minutes after 5 failed SSH logins in 10 minutes (last user bob)",
        "would run /usr/sbin/nft \"add\" \"element\" \"inet\" \"filter\" \"tarvod_ban4\" "
        "\"{ 192.0.2.7 timeout 10m }\" as user ID 0"}},
      {"ssh-bruteforce.plist",
       {"auth.failure", "eventSource=Journal", "clientIP=2001:db8::1"},
       {"\"tarvod_ban6\" \"{ 2001:db8::1 timeout 10m }\""}},
      {"ssh-bruteforce.plist",
       {"auth.failure", "eventSource=Journal", "clientIP=198.51.100.1"},
       {"threshold: 1 of 5 events for key 198.51.100.1 within 600 s: does not fire"}},
      // The ignore list of the configuration's globals.
      {"ssh-bruteforce.plist",
       {"auth.failure", "eventSource=Journal", "clientIP=10.9.8.7"},
       {"10.9.8.7 (address) notinnetworks 10.0.0.0/8 ::1: failed\n  does not fire"}},
      // A local sender's text never reaches nft, even at the fifth count.
      {"ssh-bruteforce.plist",
       {"auth.failure",
        "clientIP=192.0.2.7 } ; flush ruleset ; add element inet filter "
        "tarvod_ban4 { 192.0.2.7"},
       {"Journal (string) equal : failed\n  does not fire\nrule \"Ban an IPv6"}},
      {"sudo-failures.plist",
       {"sudo.failure", "eventSource=sudo", "user=alice"},
       {"sets sudo_alice = 0", "action sendemail: would mail admin@example.com",
        "subject \"sudo: 3 failed attempts by alice on "}},
      {"sudo-failures.plist", {"sudo.failure", "senderUID=0", "user=alice"}, {"does not fire"}},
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
  // Each case is a separate tarvodctl run with the same configuration and state, so an earlier
  // case's changes need not carry into a later one.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"test", "-c", config, "-r", sets + c.file};
    args.insert(args.end(), c.event.begin(), c.event.end());
    const RunResult result = Tarvodctl(args);
    // A rule that does not fire still exits with status 0, and nothing must go to standard error.
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& text : c.expected) {
      EXPECT_THAT(result.out, HasSubstr(text)) << c.file << " " << c.event[0];
    }
    EXPECT_EQ(result.err, "") << c.file << " " << c.event[0];
  }
}

// Each example log source turns its sample's lines into the events its comment names, and
// leaves alone the lines around them and the ones a client's text could forge.
TEST_F(AdminTest, ExampleLogSourcesMakeEventsOfTheirSampleLines) {
  // Each example log source reads its sample file through tarvodctl test --source. The per-line
  // events and the closing tally of matched, refused, unmatched and cut lines must appear.
  const std::string examples = std::string(TARVOD_SOURCE_DIR) + "/examples/log-sources/";
  // The expected texts are fragments of the event lines and the summary line.
  const struct {
    const char* source;
    const char* sample;
    std::vector<std::string> expected;
  } cases[] = {
      {"sudo",
       "sudo-journal.log",
       {"line 1: sudo.failure { uid = 1000; user = alice; message = ",
        "line 4: sudo.failure { uid = 1001; user = bob;", "line 6: sudo.failure",
        "8 lines: 3 matched, 0 refused, 5 unmatched, 0 cut\n"}},
      {"web-auth",
       "access.log",
       {"line 1: web.auth.failure { protocolName = HTTP; clientIP = \"192.0.2.7\"; user = alice; "
        "request = \"GET /admin/\";",
        "line 3: web.auth.failure { protocolName = HTTP; clientIP = \"2001:db8::7\"; user = admin;",
        "line 6: refused", "6 lines: 2 matched, 1 refused, 3 unmatched, 0 cut\n"}},
      {"mail-sasl",
       "mail-journal.log",
       {"line 2: mail.auth.failure { protocolName = SMTP; clientHost = unknown; clientIP = "
        "\"192.0.2.9\"; mechanism = LOGIN;",
        "line 4: mail.auth.failure { protocolName = SMTP; clientHost = mail.example.net; clientIP "
        "= \"2001:db8::25\"; mechanism = PLAIN;",
        "6 lines: 2 matched, 0 refused, 4 unmatched, 0 cut\n"}},
  };
  for (const auto& c : cases) {
    // Here -c comes before the subcommand, unlike the rule tests.
    const RunResult result = Tarvodctl(
        {"-c", examples + "tarvod.plist", "test", "--source", c.source, examples + c.sample});
    // A sample with refused and unmatched lines still exits with status 0, and standard error
    // stays empty.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "") << c.source;
    for (const std::string& text : c.expected) {
      EXPECT_THAT(result.out, HasSubstr(text)) << c.source;
    }
  }
  // The examples pass the check, and an unknown source is an error.
  const RunResult check =
      Tarvodctl({"check", "-c", examples + "tarvod.plist", "-r",
                 std::string(TARVOD_SOURCE_DIR) + "/examples/rulesets/sudo-failures.plist"});
  EXPECT_THAT(check.out, HasSubstr(" 0 errors, 0 warnings\n"));
  // A source name the configuration does not define fails with status 1 and a message on standard
  // error.
  const RunResult unknown = Tarvodctl(
      {"-c", examples + "tarvod.plist", "test", "--source", "nginx", examples + "access.log"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no usable log source named nginx"));

  // A source the daemon would not follow is an error of the check, named by its key path.
  const std::string broken = dir.write(
      "broken.plist",
      ConfigPlist(
          {{"logSources", Arr({Dict({{"name", Str("sudo")},
                                     {"journalMatches", Dict({{"SYSLOG_IDENTIFIER", Str("sudo")}})},
                                     {"patterns", Arr({Dict({{"pattern", Str("(")},
                                                             {"eventType", Str("t")}})})}})})}}));
  const RunResult refused =
      Tarvodctl({"check", "-c", broken, "-r",
                 std::string(TARVOD_SOURCE_DIR) + "/examples/rulesets/sudo-failures.plist"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("config.logSources[1].journalMatches.SYSLOG_IDENTIFIER"));
  EXPECT_THAT(refused.out, HasSubstr("config.logSources[1].patterns[1].pattern"));
  EXPECT_THAT(refused.out, HasSubstr(" 2 errors, 0 warnings\n"));
}

// More rules than one packet of the old answer held: the stats arrive whole, as JSON. A request
// over the size limit is told so.
TEST_F(AdminTest, StatsOfManyRulesArriveWholeAndALongRequestIsToldSo) {
  // The stats come from the control socket, which answers root only.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask for the stats";
  // 7000 names of about 204 bytes add up to about 1.4 MB, so the stats must pass 1 MiB.
  constexpr size_t kRules = 7000;
  std::vector<std::string> rules;
  const std::string longName(200, 'r');
  for (size_t i = 0; i < kRules; ++i) {
    rules.push_back(RuleXml(longName + std::to_string(i), {"startup.load"}));
  }
  // Every rule runs on the startup.load event, so each ends with one run.
  Daemon& daemon = start(rules, 1);
  // This waits until the last rule appears with one run, so all 7000 have run before the stats are
  // compared.
  const RunResult stats = TarvodctlUntil(
      {"-c", dir.file("tarvod.plist"), "stats"},
      longName + std::to_string(kRules - 1) + "\", \"file\": \"" + rulesPath + "\", \"runs\": 1,");
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_GT(stats.out.size(), size_t{1} << 20);
  // Python must parse the whole JSON, and the sum of runs must be 7000, so every rule arrived
  // exactly once.
  const RunResult parsed =
      RunProgram({"/usr/bin/python3", "-c",
                  "import json, sys; print(sum(r['runs'] for r in json.load(sys.stdin)['rules']))"},
                 stats.out);
  EXPECT_EQ(parsed.out, std::to_string(kRules) + "\n") << parsed.err;

  // A request one byte over kMaxControlRequestBytes gets an answer rather than a dropped
  // connection. The answer gives the limit as 256 bytes.
  const Result<std::string> answer =
      AskControlSocket(ControlSocketPath(socket), std::string(kMaxControlRequestBytes + 1, 's'));
  ASSERT_TRUE(answer.ok()) << answer.status().what();
  EXPECT_EQ(answer.value(), "refused: request longer than 256 bytes");
  // The daemon still stops with status 0 after the refused request.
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

// Root only: the control socket answers no one else, whoever the daemon runs as. The stats,
// as JSON and as OpenMetrics, and the textfile count what was sent.
TEST_F(AdminTest, StatsAndMetricsCountWhatWasSentAndAnswerRootOnly) {
  // Sends three events to a rule whose log action always fails, plus one malformed packet. The
  // counters must then agree in the JSON stats, the OpenMetrics stats and the textfile. The test
  // also covers a second daemon, non-root callers, and a reload that fails.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask for the stats";
  // The textfile's directory is created beforehand; the daemon writes only the file.
  const std::string textfile = dir.file("node-exporter/tarvod.prom");
  ASSERT_EQ(mkdir(dir.file("node-exporter").c_str(), 0755), 0);
  // The rule fires when n equals 1. Its log file lies in a directory that does not exist, so every
  // fire counts as a failed log action. The textfile is rewritten every second.
  Daemon& daemon =
      start({RuleXml("odd", {"auth.failure"},
                     {{"criterion", Arr({Criterion("equal", {Str("${event:n}"), Str("1")})})},
                      {"actions", Arr({FileLog("x", dir.file("missing/x.log"))})}})},
            1, {{"metricsTextfilePath", Str(textfile)}, {"metricsInterval", Int(1)}});
  const std::string config = dir.file("tarvod.plist");
  // n = 1, 2, 1 gives 3 runs and 2 fires, so the log action is run twice and fails twice.
  for (const char* n : {"1", "2", "1"}) {
    ASSERT_EQ(Tarvodctl({"-c", config, "send", "auth.failure.ssh", std::string("n=") + n}).status,
              0);
  }
  const Result<UniqueFd> connection = ConnectSeqpacket(socket);
  ASSERT_TRUE(connection.ok()) << connection.status().what();
  // A packet that is not a property list is refused as malformed, and it does not count as a
  // socket event.
  const Status sent = SendPacket(connection.value().get(), "no property list");
  ASSERT_TRUE(sent.ok()) << sent.what();
  // Waiting for the error log line ensures the failed actions are done before the stats are read.
  ASSERT_TRUE(daemon.waitForLine(errorLog, "LOG: Cannot open"));

  // Polls until both log actions are counted, since events are run asynchronously.
  RunResult stats = TarvodctlUntil({"-c", config, "stats"}, "\"run\": 2");
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_THAT(stats.out, HasSubstr("\"rulesLoaded\": 1,"));
  EXPECT_THAT(stats.out, HasSubstr("\"auth.failure\": 3"));
  // The socket counts the three valid events only; the malformed packet appears under refused
  // instead.
  EXPECT_THAT(stats.out, HasSubstr("\"eventsPerSource\": {\"socket\": 3, \"sshLogins\": 0, "
                                   "\"notifications\": 0, \"periodic\": 0, \"logSources\": 0, "
                                   "\"daemon\": 1}"));
  EXPECT_THAT(stats.out, HasSubstr("{\"name\": \"odd\", \"file\": \"" + rulesPath +
                                   "\", \"runs\": 3, \"fired\": 2,"));
  EXPECT_THAT(stats.out, HasSubstr("\"log\": {\"run\": 2, \"failed\": 2}"));
  // The socket's events were weighed while queued, and let go once run.
  EXPECT_THAT(stats.out, HasSubstr(", \"bytes\": 0, \"bytesHighWater\": "));
  EXPECT_THAT(stats.out, Not(HasSubstr("\"bytesHighWater\": 0}")));
  EXPECT_THAT(Tarvodctl({"-c", config, "status"}).out, HasSubstr(" 1 rules loaded, "));

  // The labels of the rule's samples, sorted as kParseMetrics prints them, with the closing brace
  // included.
  const std::string rules = "file=" + rulesPath + ",rule=odd}";
  // Every family, with the values the events above make.
  const std::vector<std::string> expected = {
      "family tarvod_events counter",
      "tarvod_events_total{source=socket} 3",
      "tarvod_events_total{source=sshLogins} 0",
      "tarvod_events_total{source=notifications} 0",
      "tarvod_events_total{source=periodic} 0",
      "tarvod_events_total{source=logSources} 0",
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
  // Parses the text with the chosen prometheus_client parser and requires every expected line.
  // Exactly 16 families must appear, so an extra family fails too.
  const auto checkParsed = [&](const std::string& text, const char* format) {
    const RunResult parsed = RunProgram({"/usr/bin/python3", "-c", kParseMetrics, format}, text);
    ASSERT_EQ(parsed.status, 0) << parsed.err << text;
    for (const std::string& line : expected) {
      EXPECT_THAT(parsed.out, HasSubstr(line + "\n")) << format << "\n" << parsed.out;
    }
    size_t families = 0;
    // Advancing past each match counts every "family " line once.
    for (size_t at = 0; (at = parsed.out.find("family ", at)) != std::string::npos; ++at) {
      ++families;
    }
    EXPECT_EQ(families, 16u) << parsed.out;
  };
  // In the OpenMetrics output the rule's run count sits after a quoted file label, so waiting for
  // it shows the counts are current.
  const std::string ranThrice = ",file=\"" + rulesPath + "\"} 3\n";
  const std::vector<std::string> openMetrics = {"-c", config, "stats", "--format", "openmetrics"};
  stats = TarvodctlUntil(openMetrics, ranThrice);
  EXPECT_EQ(stats.status, 0) << stats.err;
  checkParsed(stats.out, "openmetrics");
  // The JSON report gives the same refusal and suppressed-line counts as the metrics.
  EXPECT_THAT(Tarvodctl({"-c", config, "stats"}).out,
              HasSubstr("\"refused\": {\"malformed\": 1, \"reservedSource\": 0, "
                        "\"senderFilter\": 0, \"connectionLimit\": 0},\n"
                        "  \"suppressedLogLines\": 1\n}\n"));
  // An unknown format exits with status 2, not 1.
  EXPECT_EQ(Tarvodctl({"-c", config, "stats", "--format", "yaml"}).status, 2);

  // The file follows within an interval, readable by node_exporter's user.
  EXPECT_TRUE(daemon.waitForLine(textfile, ranThrice, 5s));
  checkParsed(ReadFile(textfile), "text");
  struct stat info {};
  ASSERT_EQ(stat(textfile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // A second daemon on the same socket says so on standard error.
  Daemon second({"-c", config, "-r", rulesPath, "-n"}, dir);
  // The second daemon cannot take the socket, and says so on standard error.
  const std::string held =
      "tarvod: the event socket cannot be opened: another process listens on " + socket;
  // Polls for up to 100 × 50 ms = 5 s before checking.
  for (int i = 0; i < 100 && second.stderrText().find(held) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(second.stderrText(), HasSubstr(held));
  // The second daemon still exits with status 0 once stopped.
  EXPECT_EQ(second.stop(), 0);

  // Anyone else is turned away by the socket's mode, and by the daemon should the mode be lost.
  const auto askAsNobody = [&] {
    // tarvodctl runs as UID and GID 65534, with no supplementary groups.
    return RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       TarvodctlBinary(), "-c", config, "stats"});
  };
  RunResult other = askAsNobody();
  // The socket's mode refuses the connection, so the error comes from the system.
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.err, HasSubstr("Permission denied"));
  // With the mode opened to everyone, the daemon itself refuses the caller, and tarvodctl prints
  // that refusal.
  ASSERT_EQ(chmod(ControlSocketPath(socket).c_str(), 0666), 0);
  other = askAsNobody();
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "tarvodctl: refused: the control socket answers root only\n");
  EXPECT_EQ(other.out, "");

  // A reload that finds an error in the rules says so; the rules' counts start again.
  dir.write("rules.plist",
            RulesDocument({RuleXml("odd", {"auth.failure"}, {{"critera", Arr({})}})}));
  // SIGHUP reloads the rules file, which now has an unknown key.
  ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
  // Waits for the reload to report failure in the metrics.
  stats = TarvodctlUntil(openMetrics, "tarvod_last_reload_success 0\n");
  EXPECT_THAT(stats.out, HasSubstr("tarvod_last_reload_success 0\n"));
  // After the reload, the rule-runs family has no sample.
  EXPECT_THAT(stats.out, Not(HasSubstr("tarvod_rule_runs_total{")));
  // The daemon still stops with status 0 after a failed reload.
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace tarvod::testing
