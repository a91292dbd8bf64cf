#include "engine/thresholds.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "engine/engine.h"
#include "engine/rule_processor.h"
#include "engine/rules_check.h"
#include "engine/testing/fake_actions.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using Outcome = RuleState::Outcome;

Threshold MakeThreshold(int64_t count, double seconds, double cooldown = 0, size_t maxKeys = 100) {
  return Threshold{
      .count = count, .seconds = seconds, .cooldown = cooldown, .maxKeys = maxKeys, .key = "k"};
}

struct Step {
  double at;
  Outcome outcome;
  size_t count;
};

TEST(RuleState, FiresAtTheNthEventWithinTheWindowThenStaysQuiet) {
  const struct {
    const char* what;
    Threshold threshold;
    std::vector<Step> steps;
  } cases[] = {
      {"four, then the fifth within the window",
       MakeThreshold(5, 600),
       {{0, Outcome::kCounted, 1},
        {100, Outcome::kCounted, 2},
        {200, Outcome::kCounted, 3},
        {300, Outcome::kCounted, 4},
        {400, Outcome::kFires, 5},
        {410, Outcome::kCounted, 1}}},
      // An event exactly `seconds` older than this one has left the window.
      {"five spread over exactly the window",
       MakeThreshold(5, 600),
       {{0, Outcome::kCounted, 1},
        {150, Outcome::kCounted, 2},
        {300, Outcome::kCounted, 3},
        {450, Outcome::kCounted, 4},
        {600, Outcome::kCounted, 4},
        {700, Outcome::kFires, 5}}},
      {"five just within the window",
       MakeThreshold(5, 600),
       {{0, Outcome::kCounted, 1},
        {150, Outcome::kCounted, 2},
        {300, Outcome::kCounted, 3},
        {450, Outcome::kCounted, 4},
        {599.5, Outcome::kFires, 5}}},
      {"the first event when the count is one", MakeThreshold(1, 10), {{5, Outcome::kFires, 1}}},
      // Quiet until exactly the end of the cooldown; the quiet events are not counted.
      {"cooldown",
       MakeThreshold(2, 60, 300),
       {{0, Outcome::kCounted, 1},
        {10, Outcome::kFires, 2},
        {11, Outcome::kQuiet, 0},
        {309.9, Outcome::kQuiet, 0},
        {310, Outcome::kCounted, 1},
        {311, Outcome::kFires, 2}}},
  };
  for (const auto& c : cases) {
    RuleState state;
    for (const Step& step : c.steps) {
      const RuleState::Answer answer = state.record("rule", c.threshold, "192.0.2.7", step.at);
      EXPECT_EQ(answer.outcome, step.outcome) << c.what << " at " << step.at;
      EXPECT_EQ(answer.count, step.count) << c.what << " at " << step.at;
    }
  }
}

TEST(RuleState, KeysAreSeparateBoundedAndExpire) {
  RuleState state;
  const Threshold threshold = MakeThreshold(2, 60, 0, 3);
  for (const char* key : {"a", "b", "c"}) state.record("r", threshold, key, 0);
  EXPECT_EQ(state.record("r", threshold, "a", 1).outcome, Outcome::kFires);
  // Full: "b", touched longest ago, goes for "d", and is counted.
  state.record("r", threshold, "d", 2);
  EXPECT_EQ(state.keys(), 3u);
  EXPECT_EQ(state.dropped(), 1u);
  EXPECT_EQ(state.record("r", threshold, "b", 3).count, 1u);  // started again
  EXPECT_EQ(state.dropped(), 2u);                             // "c" went for it
  // Another rule has its own table.
  EXPECT_EQ(state.record("other", threshold, "a", 3).count, 1u);
  // A flood of new keys stays within the bound.
  for (int i = 0; i < 10000; ++i) state.record("r", threshold, "flood" + std::to_string(i), 4);
  EXPECT_EQ(state.keys(), 3u + 1u);
  // Keys expire by themselves: at 64 every window of "r" has run out.
  state.record("r", threshold, "late", 64);
  EXPECT_EQ(state.keys(), 1u + 1u);
}

// A flood of distinct addresses through one threshold: the table holds at most maxKeys, every
// key beyond is dropped and counted, and the heap does not grow once the table is full.
TEST(RuleState, AFloodOfAddressesStaysWithinTheKeyBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The instrumented allocator is slower, and its heap is not the one measured.
  constexpr size_t kFlood = 100000;
  constexpr bool kHeapMeasured = false;
#else
  constexpr size_t kFlood = 1000000;
  constexpr bool kHeapMeasured = true;
#endif
  constexpr size_t kBound = 10000;
  RuleState state;
  const Threshold threshold = MakeThreshold(5, 600, 0, kBound);
  const auto address = [](size_t i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255);
  };
  const size_t empty = mallinfo2().uordblks;
  for (size_t i = 0; i < kBound; ++i) state.record("r", threshold, address(i), 0);
  const size_t full = mallinfo2().uordblks;
  for (size_t i = kBound; i < kFlood; ++i) {
    state.record("r", threshold, address(i), static_cast<double>(i) / kFlood);
  }
  EXPECT_EQ(state.keys(), kBound);
  EXPECT_EQ(state.dropped(), kFlood - kBound);
  // The oldest went first: the latest keys are held, the first ones started again.
  EXPECT_EQ(state.record("r", threshold, address(kFlood - 1), 1).count, 2u);
  EXPECT_EQ(state.record("r", threshold, address(0), 1).count, 1u);
  if (kHeapMeasured) {
    // What the README states a key takes, with one event in its window.
    EXPECT_LE((full - empty) / kBound, 192u);
    EXPECT_LE(mallinfo2().uordblks, full + full / 16);
  }
}

TEST(RuleState, WindowsSurviveASaveAndAStart) {
  RuleState before;
  const Threshold threshold = MakeThreshold(5, 600, 600);
  for (double at : {0.0, 10.0, 20.0}) before.record("r", threshold, "192.0.2.7", at);
  before.record("r", MakeThreshold(1, 600, 600), "198.51.100.1", 30);  // fires: quiet until 630
  before.record("r", threshold, "203.0.113.5", -1000);                 // run out by the save
  VariableStore store;
  before.save(store, 40);
  ASSERT_TRUE(store.findDictionary(kThresholdsKey));
  EXPECT_EQ(store.findDictionary(kThresholdsKey)->findDictionary("r")->size(), 2u);

  RuleState after;
  after.prepare(store, 50);
  EXPECT_FALSE(store.contains(kThresholdsKey));  // taken back
  EXPECT_EQ(after.record("r", threshold, "192.0.2.7", 50).outcome, Outcome::kCounted);
  EXPECT_EQ(after.record("r", threshold, "192.0.2.7", 60).outcome, Outcome::kFires);
  EXPECT_EQ(after.record("r", threshold, "198.51.100.1", 600).outcome, Outcome::kQuiet);
  // Saved again before any event took the windows back: they are kept.
  RuleState untouched;
  VariableStore again;
  after.save(again, 70);
  untouched.save(again, 80);
  RuleState third;
  third.prepare(again, 90);
  EXPECT_EQ(third.record("r", threshold, "198.51.100.1", 100).outcome, Outcome::kQuiet);
}

TEST(ReadThreshold, RefusesWhatCannotBeCounted) {
  const struct {
    Dictionary threshold;
    const char* keyPath;  // "" and no problem: accepted
  } cases[] = {
      {{{"count", Value::Integer(5)}, {"seconds", Value::Integer(600)}}, nullptr},
      {{{"count", "5"}, {"seconds", "600"}, {"cooldown", Value::Real(0.5)}, {"key", "${x}"}},
       nullptr},
      {{{"seconds", Value::Integer(600)}}, "count"},
      {{{"count", Value::Integer(0)}, {"seconds", Value::Integer(600)}}, "count"},
      {{{"count", Value::Real(2.5)}, {"seconds", Value::Integer(600)}}, "count"},
      {{{"count", Value::Integer(kMaxThresholdCount + 1)}, {"seconds", Value::Integer(1)}},
       "count"},
      {{{"count", Value::Integer(5)}, {"seconds", Value::Integer(0)}}, "seconds"},
      {{{"count", Value::Integer(5)}, {"seconds", "ten"}}, "seconds"},
      {{{"count", Value::Integer(5)}, {"seconds", Value::Integer(1)}, {"cooldown", "-1"}},
       "cooldown"},
      {{{"count", Value::Integer(5)}, {"seconds", Value::Integer(1)}, {"maxKeys", "0"}}, "maxKeys"},
      {{{"count", Value::Integer(5)}, {"seconds", Value::Integer(1)}, {"key", Value::Integer(1)}},
       "key"},
      {{{"count", Value::Integer(5)}, {"seconds", Value::Integer(1)}, {"window", "1"}}, ""},
  };
  for (const auto& c : cases) {
    std::string keyPath;
    std::string problem;
    const auto threshold = ReadThreshold(Value(c.threshold), &keyPath, &problem);
    EXPECT_EQ(threshold.has_value(), c.keyPath == nullptr) << plist::Describe(c.threshold);
    if (c.keyPath) {
      EXPECT_EQ(keyPath, c.keyPath) << problem;
    }
  }
}

class ThresholdRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dictionary ban{
        {"name", "ban"},
        {"filePath", "/rules/ssh.plist"},
        {"criterion", Array{Value(Dictionary{
                          {"operator", "notinnetworks"},
                          {"operands", Array{Value("${event:clientIP}"), Value("10.0.0.0/8")}}})}},
        {"threshold", Dictionary{{"count", Value::Integer(3)},
                                 {"seconds", Value::Integer(600)},
                                 {"key", "${event:clientIP}"}}},
        {"variables",
         Dictionary{{"banned_${event:clientIP}", "1"}, {"global:bans", "${global:bans} + 1"}}},
        {"variablesLifetime", Value::Integer(600)},
    };
    Dictionary unban{
        {"name", "unban"},
        {"filePath", "/rules/ssh.plist"},
        {"removeVariables", Array{Value("banned_${event:clientIP}")}},
    };
    auto rulebase = std::make_shared<Rulebase>();
    (*rulebase)["auth.failure"].rules.push_back(std::make_shared<const Rule>(std::move(ban)));
    (*rulebase)["unban"].rules.push_back(std::make_shared<const Rule>(std::move(unban)));
    engine_.swapRulebase(rulebase);
  }
  void Fail(const char* address, const char* type = "auth.failure") {
    engine_.dispatchEvent(
        Dictionary{{"eventType", type}, {"eventDetails", Dictionary{{"clientIP", address}}}});
  }
  std::optional<Value> Find(const char* scope, const char* name) {
    std::optional<Value> found;
    engine_.withVariables([&](VariableStore& store) {
      if (const Dictionary* d = store.findDictionary(scope)) {
        if (const Value* v = d->find(name)) found = *v;
      }
    });
    return found;
  }
  bool HasKey(const char* key) {
    bool has = false;
    engine_.withVariables([&](VariableStore& store) { has = store.contains(key); });
    return has;
  }

  testing::LogCapture capture_{0};
  FakeClock clock_{1000};
  Engine engine_{clock_, Dictionary{{"bans", Value::Integer(0)}}, InertActionTable()};
};

TEST_F(ThresholdRulesTest, BanAtTheThirdFailureExpiresAndCanBeRemoved) {
  Fail("192.0.2.7");
  Fail("10.1.1.1");  // ignored network: not counted, never banned
  Fail("10.1.1.1");
  Fail("10.1.1.1");
  Fail("192.0.2.7");
  EXPECT_EQ(Find("/rules/ssh.plist", "banned_192.0.2.7"), std::nullopt);
  Fail("192.0.2.7");
  EXPECT_EQ(Find("/rules/ssh.plist", "banned_192.0.2.7"), Value::Integer(1));
  EXPECT_EQ(Find(kGlobalsKey, "bans"), Value::Integer(1));
  EXPECT_EQ(Find(kLifetimesKey, "/rules/ssh.plist")->dictionary().size(), 1u);
  // The global with the same lifetime is tracked too.
  EXPECT_TRUE(Find(kLifetimesKey, kGlobalsKey));

  clock_.advance(599);
  Fail("198.51.100.1");
  EXPECT_TRUE(Find("/rules/ssh.plist", "banned_192.0.2.7"));
  clock_.advance(1);
  Fail("198.51.100.1");
  EXPECT_EQ(Find("/rules/ssh.plist", "banned_192.0.2.7"), std::nullopt);
  EXPECT_EQ(Find(kGlobalsKey, "bans"), std::nullopt);
  EXPECT_FALSE(HasKey(kLifetimesKey));

  for (int i = 0; i < 3; ++i) Fail("192.0.2.9");
  EXPECT_TRUE(Find("/rules/ssh.plist", "banned_192.0.2.9"));
  Fail("192.0.2.9", "unban");
  EXPECT_EQ(Find("/rules/ssh.plist", "banned_192.0.2.9"), std::nullopt);
  EXPECT_EQ(Find(kLifetimesKey, "/rules/ssh.plist"), std::nullopt);
}

TEST_F(ThresholdRulesTest, CountsGoOnAcrossARestart) {
  Fail("192.0.2.7");
  Fail("192.0.2.7");
  // The stop saves the store with the windows; the next start restores it whole.
  VariableStore saved;
  engine_.withVariables([&](VariableStore& store) {
    engine_.saveRuleState(store);
    saved = store;
  });
  ASSERT_TRUE(saved.contains(kThresholdsKey));
  Engine restarted(clock_, Dictionary{}, InertActionTable());
  restarted.withVariables([&](VariableStore& store) {
    for (const auto& [key, value] : saved) {
      if (!store.contains(key)) store.set(key, value);
    }
  });
  restarted.swapRulebase(engine_.rulebase());
  restarted.dispatchEvent(Dictionary{{"eventType", "auth.failure"},
                                     {"eventDetails", Dictionary{{"clientIP", "192.0.2.7"}}}});
  bool banned = false;
  restarted.withVariables([&](VariableStore& store) {
    const Dictionary* file = store.findDictionary("/rules/ssh.plist");
    banned = file != nullptr && file->contains("banned_192.0.2.7");
    EXPECT_FALSE(store.contains(kThresholdsKey));  // taken back by the first event
  });
  EXPECT_TRUE(banned);
}

TEST_F(ThresholdRulesTest, ADryRunCountsOnItsOwnCopy) {
  DryRun run;
  const Dictionary event{{"eventType", "auth.failure"},
                         {"eventDetails", Dictionary{{"clientIP", "192.0.2.7"}}}};
  engine_.dryRunEvent(event, run);
  engine_.dryRunEvent(event, run);
  const std::vector<std::string> lines = engine_.dryRunEvent(event, run);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  threshold: 3 of 3 events for key 192.0.2.7 within 600 s"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  fires"), lines.end());
  // The engine's own windows were not touched.
  Fail("192.0.2.7");
  Fail("192.0.2.7");
  EXPECT_EQ(Find("/rules/ssh.plist", "banned_192.0.2.7"), std::nullopt);
}

}  // namespace
}  // namespace tarvod

namespace tarvod {
namespace {

TEST(CheckRule, KnowsThresholdsLifetimesAndRemovals) {
  const struct {
    Dictionary keys;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"threshold", Dictionary{{"count", Value::Integer(5)},
                                 {"seconds", Value::Integer(600)},
                                 {"key", "${event:clientIP}"},
                                 {"cooldown", Value::Integer(600)}}},
        {"variables", Dictionary{{"x", "1"}}},
        {"variablesLifetime", Value::Integer(600)},
        {"removeVariables", Array{Value("global:y")}}},
       {}},
      {{{"threshold", Dictionary{{"count", Value::Integer(0)}, {"seconds", Value::Integer(1)}}}},
       {"f: rule 1: threshold.count: must be a whole number from 1 to 1000; the rule never "
        "fires"}},
      {{{"threshold", Dictionary{{"count", Value::Integer(2)},
                                 {"seconds", Value::Integer(1)},
                                 {"key", "${evnt:clientIP}"}}}},
       {"f: rule 1: threshold.key: unknown namespace \"evnt\" in ${evnt:clientIP} (did you mean "
        "\"event\"?); it never has a value"}},
      {{{"variablesLifetime", "soon"}, {"variables", Dictionary{{"x", "1"}}}},
       {"f: rule 1: variablesLifetime: must be a number of seconds above 0; the variables are "
        "kept for ever"}},
      {{{"variablesLifetime", Value::Integer(5)}},
       {"f: rule 1: variablesLifetime: warning: the rule sets no variables"}},
      {{{"removeVariables", "x"}},
       {"f: rule 1: removeVariables: must be an array of names, not a string; none is removed"}},
      {{{"removeVariables", Array{Value("x"), Value::Integer(2)}}},
       {"f: rule 1: removeVariables[2]: must be a string, not an integer"}},
  };
  for (const auto& c : cases) {
    Dictionary rule{{"eventTypes", Array{Value("auth")}}};
    for (const auto& [key, value] : c.keys) rule.set(key, value);
    std::vector<Problem> problems;
    CheckRule(Value(rule), "f", 1, problems);
    std::vector<std::string> texts;
    for (const Problem& problem : problems) texts.push_back(FormatProblem(problem));
    EXPECT_EQ(texts, c.problems) << plist::Describe(rule);
  }
}

}  // namespace
}  // namespace tarvod
