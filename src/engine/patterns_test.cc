/*
 * Tests the pattern and address criteria through the engine's entry points: ProcessCriteria runs
 * single criteria against a Context whose global variables hold two network lists, CompilePattern
 * and NetworkSet::Parse are called directly for their messages, and CheckRule shows how the
 * loader's checks report bad criteria. Groups of passing matches are read back as metadata through
 * the context's variables. The last test runs PrepareCriteria and then evaluates the prepared
 * criteria, changing the rule file's variables between runs to see which list or pattern each
 * criterion used.
 */
#include "engine/patterns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/keyword_tables.h"
#include "engine/rule_processor.h"
#include "engine/rules_check.h"
#include "engine/stats.h"
#include "engine/testing/fake_actions.h"
#include "platform/diagnostic_log.h"
#include "platform/testing/log_capture.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using ::testing::HasSubstr;

constexpr const char* kRulesFile = "/etc/tarvod.d/rules/test.plist";

class PatternsTest : public ::testing::Test {
 protected:
  // Debug level 0 keeps evaluation traces off. The globals give one list as an array and one as
  // comma-separated text, so "${global:ignore}" and "${global:ignoreText}" cover both forms.
  void SetUp() override {
    SetDebugLevel(0);
    auto store = std::make_shared<VariableStore>();
    store->set(kGlobalsKey,
               Dictionary{{"ignore", Value(Array{Value("10.0.0.0/8"), Value("2001:db8::/32")})},
                          {"ignoreText", Value("192.0.2.0/24, 198.51.100.7")}});
    context_ = std::make_unique<Context>(store, std::make_shared<Rulebase>());
    rule_ = Dictionary{{"filePath", kRulesFile}};
  }
  // Evaluates one criterion through ProcessCriteria; rule_ supplies the file path that variables
  // are resolved against.
  bool Check(const char* op, Array operands) {
    return ProcessCriteria(Dictionary{{"operator", op}, {"operands", Value(std::move(operands))}},
                           rule_, *context_);
  }
  // A key's value as the context returns it for the rules file, in text form; nullopt when the key
  // is not set.
  std::optional<std::string> Metadata(const std::string& key) {
    const auto value = context_->variableValueForKey(key, kRulesFile);
    return value ? std::optional<std::string>(value->textForm()) : std::nullopt;
  }
  testing::LogCapture capture_;
  std::unique_ptr<Context> context_;
  Dictionary rule_;
};

// A dictionary in the text form.
Dictionary Parsed(std::string_view text) {
  // Dereferences the parse result, so the text must be a valid property list dictionary.
  return plist::ParseTextPropertyList(text)->dictionary();
}

TEST_F(PatternsTest, OperatorsDecideByPatternAndNetwork) {
  const Array ten = {Value("10.0.0.0/8"), Value("2001:db8::/32")};
  // Operator keywords are taken in any case, while patterns are case-sensitive unless they say
  // (?i): "Matches" with "^failed" fails against "Failed password".
  const std::tuple<const char*, Array, bool> cases[] = {
      {"matches", {"Failed password for root", "^Failed password for (\\S+)$"}, true},
      {"Matches", {"Failed password for root", "^failed"}, false},  // case matters
      {"matches", {"Failed password for root", "(?i)^failed"}, true},
      {"notmatches", {"Accepted password", "^Failed"}, true},
      {"notmatches", {"Failed password", "^Failed"}, false},
      {"matches", {"12345", "^[0-9]+$"}, true},
      // The pattern is taken as written: substituted, it would read "^0$".
      {"matches", {"0", "^${x}$"}, false},
      // An invalid pattern fails both forms.
      {"matches", {"abc", "(abc"}, false},
      {"notmatches", {"abc", "(abc"}, false},
      {"matches", {"abc"}, false},
      {"innetworks", {"10.1.2.3", Value(ten)}, true},
      {"innetworks", {"11.0.0.0", Value(ten)}, false},
      {"innetworks", {"9.255.255.255", Value(ten)}, false},
      {"innetworks", {"10.255.255.255", Value(ten)}, true},
      {"innetworks", {"2001:db8:ffff::1", Value(ten)}, true},
      {"innetworks", {"2001:db9::1", Value(ten)}, false},
      {"innetworks", {"::ffff:10.9.8.7", Value(ten)}, true},  // IPv4-mapped
      // Event text has its colons escaped.
      {"innetworks", {"2001\\:db8\\:\\:1", Value(ten)}, true},
      {"matches", {"port 22\\: x", "^port 22: x$"}, true},
      {"notinnetworks", {"192.0.2.1", Value(ten)}, true},
      {"notinnetworks", {"10.0.0.1", Value(ten)}, false},
      // A value that is no address fails both forms.
      {"innetworks", {"10.0.0.1 ", Value(ten)}, false},
      {"notinnetworks", {"10.0.0.1 ", Value(ten)}, false},
      {"notinnetworks", {"example.org", Value(ten)}, false},
      {"notinnetworks", {"fe80::1%eth0", Value(ten)}, false},
      // Lists from a variable, as an array or as text; a host without a prefix.
      {"innetworks", {"10.200.0.1", "${global:ignore}"}, true},
      {"innetworks", {"192.0.2.200", "${global:ignoreText}"}, true},
      {"innetworks", {"198.51.100.7", "${global:ignoreText}"}, true},
      {"innetworks", {"198.51.100.8", "${global:ignoreText}"}, false},
      {"innetworks", {"8.8.8.8", "0.0.0.0/0"}, true},
      {"innetworks", {"192.168.1.77", "192.168.1.64/27"}, true},
      {"innetworks", {"192.168.1.96", "192.168.1.64/27"}, false},
      // Host bits beyond the prefix are ignored.
      {"innetworks", {"192.168.1.1", "192.168.1.200/24"}, true},
      // An invalid list, or none, fails both forms.
      {"innetworks", {"10.0.0.1", "10.0.0.0/33"}, false},
      {"notinnetworks", {"11.0.0.1", "10.0.0.0/33"}, false},
      {"notinnetworks", {"11.0.0.1", "10.0.0/8"}, false},
      {"notinnetworks", {"11.0.0.1", "${global:undefined}"}, false},
      {"notinnetworks", {"11.0.0.1"}, false},
  };
  for (const auto& [op, operands, passes] : cases) {
    // A failure names the operator and the operands that gave the wrong result.
    EXPECT_EQ(Check(op, operands), passes) << op << " " << plist::Describe(Value(operands));
  }
}

TEST_F(PatternsTest, GroupsOfAPassingMatchBecomeMetadataAndReplaceEarlierOnes) {
  // Groups: 1 user, 2 ip, 3 " port 22", 4 "22", and 5 the optional " x", which takes no part;
  // group 0 runs from "for" on, since the match is unanchored.
  ASSERT_TRUE(Check("matches", {"Failed password for root from 192.0.2.9 port 22",
                                "for (?P<user>\\S+) from (?P<ip>\\S+)( port (\\d+))?( x)?"}));
  EXPECT_EQ(Metadata("match:user"), "root");
  EXPECT_EQ(Metadata("match:ip"), "192.0.2.9");
  EXPECT_EQ(Metadata("match:4"), "22");
  EXPECT_EQ(Metadata("match:0"), "for root from 192.0.2.9 port 22");
  EXPECT_EQ(Metadata("match:5"), std::nullopt);  // took no part
  // Groups are ordinary variables: ${match:ip} is substituted like any other.
  const auto value = context_->resolveVariablesInString("ban ${match:ip}", kRulesFile, nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->textForm(), "ban 192.0.2.9");

  // A second pass replaces every earlier group, so "match:ip" from the first match is gone though
  // this pattern has no ip group.
  ASSERT_TRUE(Check("matches", {"user alice", "user (?P<user>\\w+)"}));
  EXPECT_EQ(Metadata("match:user"), "alice");
  EXPECT_EQ(Metadata("match:ip"), std::nullopt);
  // A failing match leaves the last groups; the next rule starts without any.
  EXPECT_FALSE(Check("matches", {"nothing", "user (?P<user>\\w+)"}));
  EXPECT_EQ(Metadata("match:user"), "alice");
  // ProcessRule needs an ActionRunner, built from an action table and counters sized by
  // ActionCodeLimit; the rule has only a file path and a name, and shows that a new rule starts
  // without groups.
  const std::unique_ptr<ActionTable> actions = InertActionTable();
  EngineStats stats(ActionCodeLimit());
  ProcessRule(Dictionary{{"filePath", kRulesFile}, {"name", "next"}}, *context_,
              ActionRunner{*actions, stats});
  EXPECT_EQ(Metadata("match:user"), std::nullopt);
}

TEST_F(PatternsTest, InvalidPatternsAndNetworksAreReportedWithTheirPlace) {
  std::string error;
  // RE2 names the whole text for a missing parenthesis, so the offset is 0; for the class range it
  // names "z-a", found at offset 3.
  EXPECT_EQ(CompilePattern("^Failed (abc", &error), nullptr);
  EXPECT_EQ(error, "missing ): ^Failed (abc at offset 0");
  EXPECT_EQ(CompilePattern("ab[z-a]", &error), nullptr);
  EXPECT_EQ(error, "invalid character class range: z-a at offset 3");
  // The limit is inclusive: kMaxPatternBytes bytes compile, and one more is refused before RE2
  // sees it.
  EXPECT_EQ(CompilePattern(std::string(kMaxPatternBytes + 1, 'a'), &error), nullptr);
  EXPECT_NE(CompilePattern(std::string(kMaxPatternBytes, 'a'), &error), nullptr);
  // The same text is compiled once.
  EXPECT_EQ(CompilePattern("^x$", &error), CompilePattern("^x$", &error));

  // Each fails a different check: a prefix over 32 or 128, a three-part IPv4 address, a signed,
  // empty or hex prefix, a second slash, and a host name.
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "::/129", "10.0.0.0/-1", "10.0.0.0/",
                          "10.0.0.0/8/8", "host.example", "1.2.3.4/0x8"}) {
    EXPECT_FALSE(NetworkSet::Parse(Value(bad), &error)) << bad;
    EXPECT_THAT(error, HasSubstr("is not an IPv4 or IPv6 network")) << bad;
  }
  // A non-string element stops the parse; its place is counted from 1.
  EXPECT_FALSE(NetworkSet::Parse(Value(Array{Value("10.0.0.0/8"), Value::Integer(3)}), &error));
  EXPECT_EQ(error, "entry 2 is integer, not a network");
  std::string many;
  // kMaxNetworks + 1 entries; that they repeat does not matter, since the count is taken before
  // any entry is parsed.
  for (size_t i = 0; i <= kMaxNetworks; ++i) many += "10.0.0.1 ";
  EXPECT_FALSE(NetworkSet::Parse(Value(many), &error));

  std::vector<Problem> problems;
  // Five criteria: an invalid pattern, an invalid literal list, a list from a variable (resolved
  // only at run time, so not reported), a notmatches without its pattern, and a valid but large
  // pattern.
  const Value rule(Parsed(R"({eventTypes = (auth); criterion = (
      {operator = matches; operands = ("${event:message}", "a(b");},
      {operator = innetworks; operands = ("${event:clientIP}", ("10.0.0.0/40"));},
      {operator = notinnetworks; operands = ("${match:ip}", "${global:ignore}");},
      {operator = notmatches; operands = (x);},
      {operator = matches; operands = ("${event:message}", ".{0,500}error");});})"));
  CheckRule(rule, "f.plist", 1, problems);
  std::vector<std::string> texts;
  for (const Problem& problem : problems) texts.push_back(FormatProblem(problem));
  // A pattern whose long texts can be slow is flagged with its size.
  const std::string large = std::to_string(CompilePattern(".{0,500}error", &error)->programSize);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "f.plist: rule 1: criterion[1].operands[2]: invalid pattern: missing ): "
                       "a(b at offset 0; the criterion always fails",
                       "f.plist: rule 1: criterion[2].operands[2]: invalid network list: "
                       "\"10.0.0.0/40\" is not an IPv4 or IPv6 network; the criterion always "
                       "fails",
                       "f.plist: rule 1: criterion[4].operands: operator \"notmatches\" needs a "
                       "pattern as its second operand; the criterion always fails",
                       "f.plist: rule 1: criterion[5].operands[2]: warning: pattern of " + large +
                           " RE2 instructions (more than 2000): a long text whose matching "
                           "outgrows RE2's memory takes up to about " +
                           large +
                           " x 10 ns per byte; shorten its counted repetitions and "
                           "alternations"}));
}

TEST(NetworkSet, MergedRangesAnswerAtTheirEdges) {
  std::string error;
  const auto set = NetworkSet::Parse(
      Value("10.0.0.0/24 10.0.1.0/24 10.0.0.128/25 172.16.0.0/12 ::1 fc00::/7"), &error);
  ASSERT_TRUE(set) << error;
  // size() counts the six entries as written, not the merged ranges.
  EXPECT_EQ(set->size(), 6u);
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0", true},
      {"10.0.1.255", true},
      {"10.0.2.0", false},
      {"9.255.255.255", false},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"::1", true},
      {"::2", false},
      {"fdff:ffff::1", true},
      {"fe00::", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
  };
  for (const auto& [address, inside] : cases) EXPECT_EQ(set->contains(address), inside) << address;
  // Text with a prefix, or empty text, is no address.
  EXPECT_EQ(set->contains("10.0.0.1/32"), std::nullopt);
  EXPECT_EQ(set->contains(""), std::nullopt);
}

TEST_F(PatternsTest, ListsAndPatternsArePreparedOnceAndAWrittenIdIsRemoved) {
  // A list prepared at load answers without being parsed again.
  static_assert(std::string_view(kPreparedNetworksKey) == "preparedNetworks");
  // The first list is literal, the second comes from a variable and carries an ID the file wrote,
  // and the third is invalid.
  Dictionary rule = Parsed(R"({criterion = (
      {operator = inNetworks; operands = ("${x}", "192.0.2.0/24");},
      {operator = innetworks; operands = ("${x}", "${global:ignoreText}"); preparedNetworks = <*I1>;},
      {operator = innetworks; operands = ("${x}", "192.0.2.0/33");});})");
  rule.set("filePath", kRulesFile);
  PrepareCriteria(rule);
  const Array& criteria = *rule.findArray("criterion");
  // The operator is written "inNetworks": PrepareCriteria finds it in any case.
  ASSERT_TRUE(criteria[0].dictionary().find(kPreparedNetworksKey));
  // From a variable, or invalid: nothing prepared, whatever the file wrote.
  EXPECT_FALSE(criteria[1].dictionary().contains(kPreparedNetworksKey));
  EXPECT_FALSE(criteria[2].dictionary().contains(kPreparedNetworksKey));
  context_->variables()->findDictionary(kGlobalsKey)->set("x", "x");
  (*context_->variables()).set(kRulesFile, Dictionary{{"x", "192.0.2.9"}});
  EXPECT_TRUE(ProcessCriteria(criteria[0].dictionary(), rule, *context_));
  EXPECT_TRUE(ProcessCriteria(criteria[1].dictionary(), rule, *context_));
  (*context_->variables()).set(kRulesFile, Dictionary{{"x", "198.51.100.7"}});
  EXPECT_FALSE(ProcessCriteria(criteria[0].dictionary(), rule, *context_));
  EXPECT_TRUE(ProcessCriteria(criteria[1].dictionary(), rule, *context_));
  // A pattern is compiled once too, and an ID the file writes is never taken: an invalid
  // pattern beside the ID of a valid one stays invalid.
  Dictionary patterns = Parsed(R"({criterion = (
      {operator = Matches; operands = ("${x}", "^198[.]51");},
      {operator = matches; operands = ("${x}", "(198");});})");
  PrepareCriteria(patterns);
  Array& both = patterns.find("criterion")->array();
  // The valid pattern's ID is copied onto the invalid one's criterion, and the second
  // PrepareCriteria must drop it.
  const Value* id = both[0].dictionary().find(kPreparedPatternKey);
  ASSERT_TRUE(id);
  both[1].asDictionary()->set(kPreparedPatternKey, *id);
  PrepareCriteria(patterns);
  EXPECT_FALSE(both[1].dictionary().contains(kPreparedPatternKey));
  EXPECT_TRUE(ProcessCriteria(both[0].dictionary(), rule, *context_));
  EXPECT_FALSE(ProcessCriteria(both[1].dictionary(), rule, *context_));
  // Once later rules have pushed its list out, the criterion parses its own list again and
  // never reads another rule's.
  Dictionary later =
      Parsed(R"({criterion = ({operator = innetworks; operands = ("${x}", "10.0.0.0/8");});})");
  // Prepares the same literal list kMaxPreparedNetworkLists times, so the store has taken that
  // many newer lists since criteria[0] was prepared.
  for (size_t i = 0; i < kMaxPreparedNetworkLists; ++i) PrepareCriteria(later);
  (*context_->variables()).set(kRulesFile, Dictionary{{"x", "192.0.2.9"}});
  EXPECT_TRUE(ProcessCriteria(criteria[0].dictionary(), rule, *context_));
  (*context_->variables()).set(kRulesFile, Dictionary{{"x", "10.1.2.3"}});
  EXPECT_FALSE(ProcessCriteria(criteria[0].dictionary(), rule, *context_));
}

}  // namespace
}  // namespace tarvod
