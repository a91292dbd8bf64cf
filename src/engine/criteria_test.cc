/*
 * Tests ProcessCriteria against a Context whose store holds a global count of 5 and a dictionary
 * for one rules file. Each test builds criterion dictionaries, checks whether they pass, and
 * compares the captured log text exactly. The group cases ask the host's user and group databases,
 * so they rely on its standard system accounts.
 */
#include <gtest/gtest.h>

#include "engine/keyword_tables.h"
#include "engine/rule_processor.h"
#include "platform/diagnostic_log.h"
#include "platform/directory.h"
#include "platform/testing/log_capture.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// This is the store key of the file's variables; the rule's filePath must match it for "${count}"
// or "${zero}" to resolve from this dictionary.
constexpr const char* kRulesFile = "/etc/tarvod.d/rules/test.plist";

class CriteriaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 2 makes the criteria traces part of the captured log; tests that expect only errors
    // lower it again.
    SetDebugLevel(2);
    auto store = std::make_shared<VariableStore>();
    store->set(kGlobalsKey, Dictionary{{"count", Value::Integer(5)}});
    store->set(kRulesFile, plist::ParseTextPropertyList(
                               R"({count = 5; zero = 0; name = total; total = ""; list = (a);})")
                               ->dictionary());
    context_ = std::make_unique<Context>(store, std::make_shared<Rulebase>());
    // The rule carries only filePath, which is all ProcessCriteria reads from it.
    rule_ = Dictionary{{"filePath", kRulesFile}};
  }
  std::string Log() const { return capture_.text(); }
  bool Check(const char* op, Array operands) {
    return ProcessCriteria(Dictionary{{"operator", op}, {"operands", Value(std::move(operands))}},
                           rule_, *context_);
  }
  // capture_ holds every log line written during the test; Log returns them as one text.
  testing::LogCapture capture_;
  std::unique_ptr<Context> context_;
  Dictionary rule_;
};

TEST_F(CriteriaTest, OperatorsFollowTheValueRulesAndTheHostsGroups) {
  // Each tuple holds an operator as written, its operands before resolution, and whether the
  // criterion should pass.
  const std::tuple<const char*, Array, bool> cases[] = {
      // A whole-reference operand keeps its kind: the number 5 is not the text 5.
      {"equal", {"${count}", "5"}, false},
      {"notequal", {"${count}", "5"}, true},
      {"greaterthanequal", {"${count}", "5"}, true},
      {"equal", {"${count}", "${global:count}"}, true},
      {"equal", {"abc", "abc"}, true},
      {"equal", {"abc", "ABC"}, false},
      // Numbers by value, strings by character.
      {"greaterthan", {"10", "9"}, true},
      {"lessthan", {"12abc", "13"}, true},
      {"lessthanequal", {"abc", "0"}, true},
      {"sortsafter", {"10", "9"}, false},
      {"sortsbefore", {"10", "9"}, true},
      {"sortsbefore", {"a", "a"}, false},
      {"sortsafter", {"a", "a"}, false},
      {"sortsbefore", {"Z", "a"}, true},  // case-sensitive, by code point
      {"sortsbefore", {"z", "\xc3\xa9"}, true},
      {"sortsafter", {"${count}", "${zero}"}, true},
      {"EndsWith", {"auth.failure", "failure"}, true},
      {"beginswith", {"auth.failure", "auth."}, true},
      {"beginswith", {"auth.failure", "Auth."}, false},
      {"contains", {"a.b.c", ".b."}, true},
      {"contains", {"a.b.c", "B"}, false},
      {"notcontains", {"a.b.c", "B"}, true},
      {"empty", {""}, true},
      {"empty", {"0"}, true},
      {"empty", {"abc"}, true},
      {"empty", {"${zero}"}, true},
      {"empty", {"7"}, false},
      {"empty", {" 7"}, false},
      {"notempty", {"7"}, true},
      {"notempty", {""}, false},
      {"defined", {"global:count"}, true},
      {"defined", {"${name}"}, true},  // tests the variable "total", whose value is ""
      {"notdefined", {"nothing"}, true},
      // One operand: "equal" compares against nothing and fails, "notequal" passes.
      {"equal", {"x"}, false},
      {"notequal", {"x"}, true},
      // Further operands are ignored.
      {"equal", {"x", "x", "y"}, true},
      // Open cases fail in plain and negated form alike.
      {"contains", {"${list}", "a"}, false},
      {"notcontains", {"${list}", "a"}, false},
      {"empty", {"${list}"}, false},
      {"notempty", {"${list}"}, false},
      {"greaterthan", {"${list}", "0"}, false},
      {"lessthanequal", {"${list}", "0"}, false},
      {"sortsbefore", {"abc", "${count}"}, false},
      {"sortsafter", {"abc", "${count}"}, false},
      {"beginswith", {"abc"}, false},
      {"sortsbefore", {"abc"}, false},
      {"groupmember", {"root"}, false},
      {"notgroupmember", {"root"}, false},
      // Group membership asks the host's directory.
      {"groupmember", {"root", "root"}, true},
      {"groupmember", {"daemon", "daemon"}, true},
      {"groupmember", {"daemon", "root"}, false},
      {"notgroupmember", {"daemon", "root"}, true},
      {"groupmember", {"bin", "sys"}, false},
      {"groupmember", {"no-such-user-here", "root"}, false},
      {"notgroupmember", {"no-such-user-here", "root"}, true},
      {"notgroupmember", {"root", "no-such-group-here"}, true},
  };
  // A failure message names the operator and the operands so the failing tuple can be found.
  for (const auto& [op, operands, passes] : cases) {
    EXPECT_EQ(Check(op, operands), passes) << op << " " << Describe(Value(operands));
  }
  // These direct checks cover host facts the cases above rely on, such as root having uid 0 and 0
  // as its first group.
  EXPECT_TRUE(IsUserInGroup("bin", "bin"));
  EXPECT_FALSE(IsUserInGroup("", "root"));
  const auto root = LookUpUser("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(GroupsOfUser(*root).front(), 0u);
  EXPECT_EQ(LookUpGroupID("adm"), std::optional<gid_t>(4));
}

TEST_F(CriteriaTest, UnknownOperatorsLogTheWholeEntryAndFail) {
  // "ends-with" is not a keyword, so the whole entry is logged at level 0, through Describe.
  const Dictionary entry{{"operator", "ends-with"}, {"operands", Value(Array{"ab", "b"})}};
  EXPECT_FALSE(ProcessCriteria(entry, rule_, *context_));
  // With no operator key, the log shows "(null)" in place of the name.
  EXPECT_FALSE(ProcessCriteria(Dictionary{{"operands", Value(Array{"a"})}}, rule_, *context_));
  EXPECT_EQ(Log(), "The operator ends-with is invalid in the criteria:\n" + Describe(entry) +
                       "\nThe operator (null) is invalid in the criteria:\n" +
                       Describe(Dictionary{{"operands", Value(Array{"a"})}}) + "\n");
}

TEST_F(CriteriaTest, DroppedOperandsLeaveNothingToTest) {
  // "${undefined}" resolves to nothing, which leaves the operand array empty. Both empty and
  // notempty then fail with the no-operands error rather than deciding on a value.
  SetDebugLevel(0);  // only the level-0 messages
  EXPECT_FALSE(Check("empty", {"${undefined}"}));
  EXPECT_FALSE(Check("notempty", {"${undefined}"}));
  // "Equal" is logged as "equal", since the message uses the table's lower-case keyword. A
  // criterion with no operands key gets the same error.
  EXPECT_FALSE(ProcessCriteria(Dictionary{{"operator", "Equal"}}, rule_, *context_));
  EXPECT_EQ(Log(),
            "Error: Criteria failed because it has no operands for operator empty\n"
            "Error: Criteria failed because it has no operands for operator notempty\n"
            "Error: Criteria failed because it has no operands for operator equal\n");
}

TEST_F(CriteriaTest, LogsTheOperandsItComparesAndTrueLooksAtNone) {
  // "TRUE" finds code 0, which returns before any operand is resolved, so the undefined references
  // raise no error.
  EXPECT_TRUE(Check("TRUE", {"${undefined}", "${also:undefined}"}));
  Check("equal", {"${count}", "5"});
  // One operand under a code below 16 writes both the one-operand trace and the two-operand trace
  // with "(null)".
  Check("equal", {"x"});
  // empty is code 18, so only the one-operand trace is written.
  Check("empty", {"7"});
  EXPECT_EQ(Log(),
            "    Evaluating always-true criteria\n"
            "    Evaluating criteria: 5 equal 5\n"
            "    Evaluating criteria: x equal\n"
            "    Evaluating criteria: x equal (null)\n"
            "    Evaluating criteria: 7 empty\n");
}

}  // namespace
}  // namespace tarvod
