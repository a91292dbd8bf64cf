/*
 * Tests the rule and configuration checks by comparing their formatted report lines with expected
 * text. Lines parses one rule from the property-list text form and checks it as element 3 of
 * rules/ssh.plist; ConfigLines writes a config dictionary to a temporary file, runs
 * CheckConfiguration and strips the file prefix. Table-driven cases compare only the first line a
 * case yields, or expect no line at all for sound input. Separate tests fix how near a misspelling
 * must be for NearestName, and which posts of a hand-built Rulebase CheckNotificationLoops warns
 * of, in order. Several cases depend on the host: /bin/true, /etc/passwd, the user nobody and
 * missing directories.
 */
#include "engine/rules_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/configuration.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

// The report lines of one rule (element 3 of rules/ssh.plist), written in the text form.
std::vector<std::string> Lines(std::string_view rule) {
  // A parse failure fails the test here, but the helper still returns an empty list, so a caller
  // that asserts a line also reports it.
  const std::optional<plist::Value> element = plist::ReadPropertyList(rule);
  EXPECT_TRUE(element) << rule;
  std::vector<Problem> problems;
  // The fixed file and index make every line begin with "rules/ssh.plist: rule 3", followed by the
  // quoted rule name when the rule has one.
  if (element) CheckRule(*element, "rules/ssh.plist", 3, problems);
  std::vector<std::string> lines;
  for (const Problem& problem : problems) lines.push_back(FormatProblem(problem));
  return lines;
}

// A rule may yield several problems, so each case checks only the first; the problem it targets
// must therefore come before any other.
TEST(RulesCheck, ReportsEachMistakeWithFileRuleAndKeyPath) {
  // Every case names its rule ban, so one prefix serves them all.
  const std::string prefix = "rules/ssh.plist: rule 3 \"ban\": ";
  // Each pair is a rule in text form and the rest of its first report line after the prefix.
  const std::pair<const char*, const char*> kCases[] = {
      {R"({name = ban; eventType = (a);})",
       R"(eventType: unknown key, ignored (did you mean "eventTypes"?))"},
      {R"({name = ban; eventTypes = a;})",
       "eventTypes: must be an array, not a string; the rule is skipped"},
      {R"({name = ban; eventTypes = (a); actions = {type = log;};})",
       "actions: must be an array, not a dictionary; no action runs"},
      {R"({name = ban; eventTypes = (a); actions = ({type = ban; message = x;});})",
       R"(actions[1].type: unknown action type "ban"; it does nothing)"},
      {R"({name = ban; eventTypes = (a); actions = ({type = log; mesage = x; message = y;});})",
       R"(actions[1].mesage: unknown key, ignored (did you mean "message"?))"},
      {R"({name = ban; eventTypes = (a); actions = ({type = log; message = x; logLevel = warnig;});})",
       R"(actions[1].logLevel: unknown log level "warnig" (did you mean "warning"?); notice is used)"},
      {R"({name = ban; eventTypes = (a); criterion = ({operator = equals; operands = (1, 2);});})",
       R"(criterion[1].operator: unknown operator "equals" (did you mean "equal"?))"},
      {R"({name = ban; eventTypes = (a); criterion = ({operator = equal;});})",
       R"(criterion[1].operands: no operands for operator "equal"; the criterion always fails)"},
      {R"({name = ban; eventTypes = (a); criterion = ({operator = equal; operands = ("${count}", "5");});})",
       "criterion[1].operands[2]: warning: the text \"5\" never equals a number; when ${count} "
       "holds one, compare ${count%d} instead"},
      {R"({name = ban; eventTypes = (a); variables = {x = "${a";};})",
       R"(variables.x: unterminated "${" at index 0; the substitution fails)"},
      {R"({name = ban; eventTypes = (a); variables = {x = "${globl:a}";};})",
       R"(variables.x: unknown namespace "globl" in ${globl:a} (did you mean "global"?); it never has a value)"},
      {R"({name = ban; eventTypes = (a); variables = {x = "${builtin:hostname}";};})",
       R"(variables.x: unknown builtin variable "hostname" (did you mean "hostName"?); it has no value)"},
      {R"({name = ban; eventTypes = (a); variables = {x = "${a %n}";};})",
       R"(variables.x: format suffix "%n" of ${a %n} is not applied; the value is used unformatted)"},
      {R"({name = ban; eventTypes = (a); actions = ({type = debugdump; data = All;});})",
       R"(actions[1].data: "All" dumps nothing (all, globals or rulebase) (did you mean "all"?))"},
      {R"({name = ban; eventTypes = ();})", "eventTypes: warning: empty; the rule never runs"},
      {R"({name = ban;})", "eventTypes: warning: missing; the rule is skipped"},
  };
  // ASSERT_FALSE returns from the whole test, so a case that yields no line also skips every case
  // after it.
  for (const auto& [rule, line] : kCases) {
    const std::vector<std::string> lines = Lines(rule);
    ASSERT_FALSE(lines.empty()) << rule;
    EXPECT_EQ(lines.front(), prefix + line) << rule;
  }
  // Misspelt, eventTypes is also missing: both are reported, the misspelling first.
  EXPECT_EQ(Lines(R"({name = ban; eventType = (a);})").size(), 2u);
  // A non-dictionary element gives exactly one line, with no name and no key path, since
  // FormatProblem leaves the empty parts out.
  EXPECT_EQ(Lines("(a)"),
            std::vector<std::string>{"rules/ssh.plist: rule 3: must be a dictionary, not an array; "
                                     "skipped"});
}

// The lines of a configuration file whose config dictionary is written in the text form.
std::vector<std::string> ConfigLines(std::string_view config) {
  // Each call rewrites the same file, and the wrapper puts the input under the key config, so key
  // paths begin "config.".
  const std::string path = testing::TempDir() + "rules_check_config.plist";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before CheckConfiguration reads it.
  std::ofstream(path) << "{config = " << config << ";}";
  std::vector<Problem> problems;
  CheckConfiguration(path, problems);
  std::vector<std::string> lines;
  for (const Problem& problem : problems) {
    // Drops the path and the ": " FormatProblem puts after it, leaving lines such as
    // "config.filterByGID: ...".
    lines.push_back(FormatProblem(problem).substr(path.size() + 2));
  }
  return lines;
}

// What the daemon would do when the rule runs or the configuration is read, said before: each
// line is the first problem reported, "" when the input is sound.
TEST(RulesCheck, AgreesWithWhatTheDaemonDoes) {
  // The rule is named r here, so the prefix quotes "r".
  const std::string prefix = "rules/ssh.plist: rule 3 \"r\": ";
  // Left unclosed: each rule case's input ends with the "}" that closes this dictionary, after the
  // keys it adds.
  const std::string rule = "{name = r; eventTypes = (a); ";
  // Whether the input is a config dictionary rather than the rest of a rule, the input, and the
  // line.
  const std::tuple<bool, std::string, std::string> kCases[] = {
      // Two-operand tests with one operand: no comparison is made.
      {false, "criterion = ({operator = contains; operands = (\"${event:user}\");});}",
       "criterion[1].operands: one operand for operator \"contains\", which compares two; the "
       "criterion always fails"},
      {false, "criterion = ({operator = notequal; operands = (a);});}",
       "criterion[1].operands: warning: one operand for operator \"notequal\", which compares "
       "two; the criterion always passes"},
      {false, "criterion = ({operator = greaterthan; operands = (\"${n}\");});}", ""},
      {false, "criterion = ({operator = notdefined; operands = (n);});}", ""},
      // A literal number is substituted as text; a format suffix makes the variable text too.
      {false, "criterion = ({operator = equal; operands = (\"${n}\", <*I5>);});}",
       "criterion[1].operands[2]: warning: the text \"5\" never equals a number; when ${n} holds "
       "one, compare ${n%d} instead"},
      {false, "criterion = ({operator = equal; operands = (\"${x%d}\", 3);});}", ""},
      {false, "criterion = ({operator = equal; operands = (\"${x%d}\", <*I3>);});}", ""},
      // A file log without a path writes nothing; one in a missing directory cannot be opened.
      {false, "actions = ({type = log; message = m;});}",
       "actions[1].logPath: warning: missing; the action logs nothing (a logType of syslog or "
       "kvlog writes to the structured log)"},
      {false, "actions = ({type = log; message = m; logType = syslog;});}", ""},
      {false, "actions = ({type = log; message = m; logPath = x.log;});}",
       "actions[1].logPath: warning: \"x.log\" is not an absolute path; it is opened from the "
       "daemon's working directory"},
      {false, "actions = ({type = log; message = m; logPath = /nonexistent-dir/x.log;});}",
       "actions[1].logPath: warning: no directory /nonexistent-dir on this host; nothing is "
       "logged"},
      {false, "actions = ({type = log; message = m; logPath = \"/${global:dir}/x.log\";});}", ""},
      // What the run-command action looks up before the child starts.
      {false, "actions = ({type = runcommand; command = /bin/true; user = no-such-user;});}",
       "actions[1].user: warning: no user \"no-such-user\" on this host; the action is aborted"},
      {false, "actions = ({type = runcommand; command = /bin/true; group = no-such-group;});}",
       "actions[1].group: warning: no group \"no-such-group\" on this host; the action is "
       "aborted"},
      {false, "actions = ({type = runcommand; command = /nonexistent/cmd;});}",
       "actions[1].command: warning: \"/nonexistent/cmd\" is not an executable file on this "
       "host; the command never starts"},
      {false, "actions = ({type = runcommand; command = /etc/passwd;});}",
       "actions[1].command: warning: \"/etc/passwd\" is not an executable file on this host; "
       "the command never starts"},
      {false, "actions = ({type = runcommand; command = true;});}",
       "actions[1].command: warning: \"true\" is not an absolute path; it is run from the "
       "working directory, PATH is not searched"},
      {false, "actions = ({type = runcommand; command = /bin/true; timeout = 10s;});}",
       "actions[1].timeout: \"10s\" is not a number of seconds; the default time limit applies"},
      {false, "actions = ({type = runcommand; command = /bin/true; timeout = <*R2.5>;});}", ""},
      // Timers the daemon refuses rather than misreads.
      {true, "{periodicEvents = ({eventType = t; startInterval = 5m;});}",
       "config.periodicEvents[1].startInterval: \"5m\" is not a positive number of seconds; no "
       "timer is created"},
      {true, "{periodicEvents = ({eventType = t; startInterval = \"300\";});}", ""},
      {true, "{periodicEvents = ({eventType = t; startTime = <*I1441>;});}",
       "config.periodicEvents[1].startTime: \"1441\" is not a number of minutes from -1440 to "
       "1440 after midnight; no timer is created"},
      {true, "{periodicEvents = ({eventType = t; startTime = <*I-1441>;});}",
       "config.periodicEvents[1].startTime: \"-1441\" is not a number of minutes from -1440 to "
       "1440 after midnight; no timer is created"},
      {true, "{periodicEvents = ({eventType = t; startTime = \"90\";});}", ""},
      // Logs the daemon cannot open at startup: it does not start.
      {true, "{errorLogPath = /nonexistent-dir/error.log;}",
       "config.errorLogPath: the directory /nonexistent-dir does not exist; the daemon does not "
       "start"},
      {true, "{errorLogPath = /var/log/velkin/error.log;}", ""},
      {true, "{errorLogPath = run/error.log;}", ""},
      // Sender filters: an ID that is no number reads as 0, root.
      {true, "{filterByUID = \"1000, alice\";}",
       "config.filterByUID: \"alice\" is not a numeric ID; it reads as 0, so only root's events "
       "pass it"},
      {true, "{filterByGID = adm;}",
       "config.filterByGID: \"adm\" is not a numeric ID; it reads as 0, so only root's events "
       "pass it"},
      {true, "{filterByUID = <*I1000>;}", ""},
      {true, "{filterByUID = \"0, 1000\";}", ""},
      // A sound rule.
      {false, R"(criterion = ({operator = Equal; operands = ("${event:user}", root);},
                   {operator = greaterthan; operands = ("${auth.failure:eventCounter}", 4);});
      variables = {last = "${builtin:now} ${builtin:system:memory:free%m} ${global:x%5.1f} \\${y";};
      actions = ({type = runcommand; command = /bin/true; arguments = ("${event:address}");
                  user = nobody;},
                 {type = LOG; message = "${keychain:s/a}"; logLevel = Error; logType = syslog;},
                 {type = sendemail; recipientAddresses = "a@x.com"; mailInterval = 600;});})",
       ""},
  };
  // Config cases get no prefix because ConfigLines has already removed the file part of each line.
  for (const auto& [config, input, line] : kCases) {
    const std::vector<std::string> lines = config ? ConfigLines(input) : Lines(rule + input);
    // An empty expected line means the input must yield no problem at all, warnings included.
    if (line.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>()) << input;
    } else {
      ASSERT_FALSE(lines.empty()) << input;
      EXPECT_EQ(lines.front(), (config ? "" : prefix) + line) << input;
    }
  }
}

// A distance of 3 from the nine-letter "criterion" is accepted, while "foo", 2 edits from the
// three-letter "log", is not, so the allowed distance grows with length.
TEST(RulesCheck, SuggestsOnlyNearNames) {
  const std::string_view names[] = {"criterion", "actions", "log"};
  EXPECT_EQ(NearestName("critera", names), "criterion");
  EXPECT_EQ(NearestName("Actions", names), "actions");
  EXPECT_EQ(NearestName("foo", names), std::nullopt);
  EXPECT_EQ(NearestName("comment", names), std::nullopt);
}

// The expected lines pin down which posts count as loops: the object must exactly match an
// observed type, and the event's type must reach the posting rule again.
TEST(RulesCheck, WarnsOfAPostThatComesBackToItsRule) {
  // Rules indexed as the loader indexes them: under each of their types, with filePath.
  Rulebase rulebase;
  // ASSERT_TRUE inside the lambda only returns from the lambda, so a rule that fails to parse is
  // left out and the test goes on.
  const auto add = [&](std::string_view text) {
    std::optional<plist::Value> value = plist::ReadPropertyList(text);
    ASSERT_TRUE(value && value->isDictionary()) << text;
    plist::Dictionary dictionary = value->dictionary();
    // The loader adds filePath to each rule; here every rule gets r.plist, which begins each
    // expected line.
    dictionary.set("filePath", plist::Value("r.plist"));
    const auto rule = std::make_shared<const Rule>(std::move(dictionary));
    // One shared rule is pushed under each of its types, so echo is indexed under both loop and
    // other.
    for (const plist::Value& type : *rule->findArray("eventTypes")) {
      rulebase[type.string()].rules.push_back(rule);
    }
  };
  // Its own type: the post keeps the event's type.
  add(R"({name = echo; eventTypes = (loop, other); actions = (
      {type = log; message = loop;},
      {type = PostNotification; name = n; message = loop;});})");
  // Another observed type, but the event keeps the type that brought it here.
  add(R"({eventTypes = (ping); actions = ({type = postnotification; name = n; message = other;});})");
  // A type set by the details that a prefix of the rule receives.
  add(R"({name = sub; eventTypes = (job); actions = ({type = postnotification; name = n;
      message = loop; details = {eventType = "job.again";};});})");
  // No loop: a relay to a type another rule handles, an object nobody observes, one known only
  // when the rule runs, a type known only then.
  add(R"({name = relay; eventTypes = (job.finished); actions = ({type = postnotification;
      name = n; message = job.failed; details = {eventType = job.failed;};});})");
  // Gives job.failed a rule of its own, so relay's post goes to another rule rather than back to
  // relay.
  add(R"({name = failed; eventTypes = (job.failed); actions = ({type = log; message = m;});})");
  // None of these loops: "loop.sub" is no indexed type, two values are known only at run time, and
  // the last post has no message.
  add(R"({name = quiet; eventTypes = (quiet); actions = (
      {type = postnotification; name = n; message = "loop.sub";},
      {type = postnotification; name = n; message = "${event:eventType}";},
      {type = postnotification; name = n; message = quiet; details = {eventType = "${x}";};},
      {type = postnotification; name = n;});})");

  // The expected order (sub under job, echo under loop, the unnamed rule under ping) is not the
  // order of adding, and echo is reported once although it is indexed under two types.
  std::vector<Problem> problems;
  CheckNotificationLoops(rulebase, problems);
  std::vector<std::string> lines;
  for (const Problem& problem : problems) lines.push_back(FormatProblem(problem));
  // Each line names the hop limit of 8 posts in a row that finally stops such a loop.
  const std::string tail =
      "\" is observed and the posted event comes back to this rule: the daemon receives its own "
      "post and runs the rule again, up to 8 posts in a row (eventHops)";
  // sub is flagged because job.again, set by its details, reaches its own type job; the unnamed
  // rule posts the observed object other while its event keeps type ping; rule 0 leaves the number
  // out of each line.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "r.plist: rule \"sub\": actions[1].message: warning: the object \"loop" + tail,
                "r.plist: rule \"echo\": actions[2].message: warning: the object \"loop" + tail,
                "r.plist: rule \"(null)\": actions[1].message: warning: the object \"other" + tail,
            }));
  // Loop reports are warnings only, so they never keep a rule from loading.
  for (const Problem& problem : problems) EXPECT_EQ(problem.severity, Problem::Severity::kWarning);
}

}  // namespace
}  // namespace tarvod
