#include "engine/rules_check.h"

#include <gtest/gtest.h>

#include "plist/codec.h"

namespace tarvod {
namespace {

// The report lines of one rule (element 3 of rules/ssh.plist), written in the text form.
std::vector<std::string> Lines(std::string_view rule) {
  const std::optional<plist::Value> element = plist::ReadPropertyList(rule);
  EXPECT_TRUE(element) << rule;
  std::vector<Problem> problems;
  if (element) CheckRule(*element, "rules/ssh.plist", 3, problems);
  std::vector<std::string> lines;
  for (const Problem& problem : problems) lines.push_back(FormatProblem(problem));
  return lines;
}

TEST(RulesCheck, ReportsEachMistakeWithFileRuleAndKeyPath) {
  const std::string prefix = "rules/ssh.plist: rule 3 \"ban\": ";
  const struct {
    const char* rule;
    const char* line;
  } kCases[] = {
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
  for (const auto& c : kCases) {
    const std::vector<std::string> lines = Lines(c.rule);
    ASSERT_FALSE(lines.empty()) << c.rule;
    EXPECT_EQ(lines.front(), prefix + c.line) << c.rule;
  }
  // Misspelt, eventTypes is also missing: both are reported, the misspelling first.
  EXPECT_EQ(Lines(R"({name = ban; eventType = (a);})").size(), 2u);
  EXPECT_EQ(Lines("(a)"),
            std::vector<std::string>{"rules/ssh.plist: rule 3: must be a dictionary, not an array; "
                                     "skipped"});
}

TEST(RulesCheck, FindsNothingInSoundRules) {
  EXPECT_TRUE(Lines(R"({name = ok; eventTypes = (auth.failure); 
      criterion = ({operator = Equal; operands = ("${event:user}", root);},
                   {operator = greaterthan; operands = ("${auth.failure:eventCounter}", 4);});
      variables = {last = "${builtin:now} ${builtin:system:memory:free%m} ${global:x%5.1f} \\${y";};
      actions = ({type = runcommand; command = /bin/true; arguments = ("${event:address}");
                  user = nobody;},
                 {type = LOG; message = "${keychain:s/a}"; logLevel = Error; logType = syslog;},
                 {type = sendemail; recipientAddresses = "a@x.com"; mailInterval = 600;});})")
                  .empty());
}

TEST(RulesCheck, SuggestsOnlyNearNames) {
  const std::string_view names[] = {"criterion", "actions", "log"};
  EXPECT_EQ(NearestName("critera", names), "criterion");
  EXPECT_EQ(NearestName("Actions", names), "actions");
  EXPECT_EQ(NearestName("foo", names), std::nullopt);
  EXPECT_EQ(NearestName("comment", names), std::nullopt);
}

TEST(RulesCheck, WarnsOfAPostThatComesBackToItsRule) {
  // Rules indexed as the loader indexes them: under each of their types, with filePath.
  Rulebase rulebase;
  const auto add = [&](std::string_view text) {
    std::optional<plist::Value> value = plist::ReadPropertyList(text);
    ASSERT_TRUE(value && value->isDictionary()) << text;
    plist::Dictionary dictionary = value->dictionary();
    dictionary.set("filePath", plist::Value("r.plist"));
    const auto rule = std::make_shared<const Rule>(std::move(dictionary));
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
  add(R"({name = failed; eventTypes = (job.failed); actions = ({type = log; message = m;});})");
  add(R"({name = quiet; eventTypes = (quiet); actions = (
      {type = postnotification; name = n; message = "loop.sub";},
      {type = postnotification; name = n; message = "${event:eventType}";},
      {type = postnotification; name = n; message = quiet; details = {eventType = "${x}";};},
      {type = postnotification; name = n;});})");

  std::vector<Problem> problems;
  CheckNotificationLoops(rulebase, problems);
  std::vector<std::string> lines;
  for (const Problem& problem : problems) lines.push_back(FormatProblem(problem));
  const std::string tail =
      "\" is observed and the posted event comes back to this rule: the daemon receives its own "
      "post and runs the rule again, up to 8 posts in a row (eventHops)";
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "r.plist: rule \"sub\": actions[1].message: warning: the object \"loop" + tail,
                "r.plist: rule \"echo\": actions[2].message: warning: the object \"loop" + tail,
                "r.plist: rule \"(null)\": actions[1].message: warning: the object \"other" + tail,
            }));
  for (const Problem& problem : problems) EXPECT_EQ(problem.severity, Problem::Severity::kWarning);
}

}  // namespace
}  // namespace tarvod
