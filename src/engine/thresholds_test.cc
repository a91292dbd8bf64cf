#include "engine/thresholds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include "engine/engine.h"
#include "engine/rule_processor.h"
#include "engine/rules_check.h"
#include "engine/testing/fake_actions.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/log_capture.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

using plist::Dictionary;
using plist::Value;
using Outcome = RuleState::Outcome;
using ::testing::Contains;
using ::testing::HasSubstr;

Value I(int64_t n) { return Value::Integer(n); }

Threshold MakeThreshold(int64_t count, double seconds, double cooldown = 0, size_t maxKeys = 100) {
  return Threshold{
      .count = count, .seconds = seconds, .cooldown = cooldown, .maxKeys = maxKeys, .key = "k"};
}

TEST(RuleState, FiresAtTheNthEventWithinTheWindowThenStaysQuiet) {
  // Each event's time and count; the outcome follows: 0 is quiet, the threshold's count fires.
  const std::tuple<const char*, Threshold, std::vector<double>, std::vector<size_t>> cases[] = {
      {"fifth in window", MakeThreshold(5, 600), {0, 100, 200, 300, 400, 410}, {1, 2, 3, 4, 5, 1}},
      // An event exactly `seconds` older than this one has left the window.
      {"five over window", MakeThreshold(5, 600), {0, 150, 300, 450, 600, 700}, {1, 2, 3, 4, 4, 5}},
      {"five just within", MakeThreshold(5, 600), {0, 150, 300, 450, 599.5}, {1, 2, 3, 4, 5}},
      {"count of one", MakeThreshold(1, 10), {5}, {1}},
      // An event older than the newest is counted in its place; a later one leaves it out
      // once it is `seconds` old.
      {"out of order", MakeThreshold(4, 600), {100, 50, 700, 120, 800}, {1, 2, 1, 2, 2}},
      // Quiet until exactly the end of the cooldown; the quiet events are not counted.
      {"cooldown", MakeThreshold(2, 60, 300), {0, 10, 11, 309.9, 310, 311}, {1, 2, 0, 0, 1, 2}},
  };
  for (const auto& [what, threshold, at, counts] : cases) {
    RuleState state;
    for (size_t i = 0; i < at.size(); ++i) {
      SCOPED_TRACE(std::string(what) + " at " + std::to_string(at[i]));
      const size_t n = counts[i];
      const RuleState::Answer answer = state.record("rule", threshold, "192.0.2.7", at[i]);
      EXPECT_EQ(answer.outcome, n == 0                         ? Outcome::kQuiet
                                : n == size_t(threshold.count) ? Outcome::kFires
                                                               : Outcome::kCounted);
      EXPECT_EQ(answer.count, n);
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

// Lifetimes end one or a few at a time, and all at once after a stop: either way exactly the
// expired variables leave the store and the lifetimes, and the others keep their order.
TEST(RuleState, ExpiredVariablesLeaveTheStoreWithTheirLifetimes) {
  constexpr const char* kRules = "/rules/f.plist";
  for (const int expiring : {2, 40}) {
    Dictionary variables{{"first", I(1)}};
    Dictionary deadlines{{"first", Value::Real(100)}};
    for (int i = 0; i < expiring; ++i) {
      variables.set("v" + std::to_string(i), I(i));
      deadlines.set("v" + std::to_string(i), Value::Real(10 + i % 3));
    }
    variables.set("last", I(2));
    VariableStore store{{kRules, variables},
                        {kGlobalsKey, Dictionary{{"g", I(3)}}},
                        {kLifetimesKey, Dictionary{{kRules, deadlines}}}};
    RuleState state;
    state.prepare(store, 50);
    EXPECT_EQ(store.findDictionary(kRules)->sortedKeys(),
              (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(*store.findDictionary(kLifetimesKey),
              (Dictionary{{kRules, Dictionary{{"first", Value::Real(100)}}}}));
    state.prepare(store, 100);
    EXPECT_EQ(*store.findDictionary(kRules), (Dictionary{{"last", I(2)}}));
    EXPECT_FALSE(store.contains(kLifetimesKey));
    EXPECT_TRUE(store.findDictionary(kGlobalsKey)->contains("g"));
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
  // The key path of the refusal; nullptr: accepted, with no key path and no problem.
  const std::pair<Dictionary, const char*> cases[] = {
      {{{"count", I(5)}, {"seconds", I(600)}}, nullptr},
      {{{"count", "5"}, {"seconds", "600"}, {"cooldown", Value::Real(0.5)}, {"key", "${x}"}},
       nullptr},
      {{{"seconds", I(600)}}, "count"},
      {{{"count", I(0)}, {"seconds", I(600)}}, "count"},
      {{{"count", Value::Real(2.5)}, {"seconds", I(600)}}, "count"},
      {{{"count", I(kMaxThresholdCount + 1)}, {"seconds", I(1)}}, "count"},
      {{{"count", I(5)}, {"seconds", I(0)}}, "seconds"},
      {{{"count", I(5)}, {"seconds", "ten"}}, "seconds"},
      {{{"count", I(5)}, {"seconds", I(1)}, {"cooldown", "-1"}}, "cooldown"},
      {{{"count", I(5)}, {"seconds", I(1)}, {"maxKeys", "0"}}, "maxKeys"},
      {{{"count", I(5)}, {"seconds", I(1)}, {"key", I(1)}}, "key"},
      {{{"count", I(5)}, {"seconds", I(1)}, {"window", "1"}}, ""},
  };
  for (const auto& [given, expectedPath] : cases) {
    std::string keyPath;
    std::string problem;
    const auto threshold = ReadThreshold(Value(given), &keyPath, &problem);
    EXPECT_EQ(threshold.has_value(), expectedPath == nullptr) << plist::Describe(given);
    if (expectedPath) {
      EXPECT_EQ(keyPath, expectedPath) << problem;
    }
  }
}

constexpr const char* kFile = "/rules/ssh.plist";

Dictionary Failure(const char* address, const char* type = "auth.failure") {
  return {{"eventType", type}, {"eventDetails", Dictionary{{"clientIP", address}}}};
}

// An entry of the engine's store, or a variable of one when a name is given.
std::optional<Value> FindIn(Engine& engine, const char* scope, const char* name = nullptr) {
  std::optional<Value> found;
  engine.withVariables([&](VariableStore& store) {
    const Value* value = store.find(scope);
    if (value && name) value = value->isDictionary() ? value->dictionary().find(name) : nullptr;
    if (value) found = *value;
  });
  return found;
}

class ThresholdRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto rule = [](const char* text) {
      Dictionary dictionary = plist::ParseTextPropertyList(text)->dictionary();
      dictionary.set("filePath", kFile);
      PrepareThreshold(dictionary);  // as the loader does
      return std::make_shared<const Rule>(std::move(dictionary));
    };
    auto rulebase = std::make_shared<Rulebase>();
    (*rulebase)["auth.failure"].rules.push_back(rule(R"({name = ban;
        criterion = ({operator = notinnetworks; operands = ("${event:clientIP}", "10.0.0.0/8");});
        threshold = {count = 3; seconds = 600; key = "${event:clientIP}";};
        variables = {"banned_${event:clientIP}" = "1"; "global:bans" = "${global:bans} + 1";};
        variablesLifetime = 600;})"));
    (*rulebase)["unban"].rules.push_back(
        rule(R"({name = unban; removeVariables = ("banned_${event:clientIP}");})"));
    engine_.swapRulebase(rulebase);
  }
  void Fail(const char* address, const char* type = "auth.failure") {
    engine_.dispatchEvent(Failure(address, type));
  }
  std::optional<Value> Find(const char* scope, const char* name = nullptr) {
    return FindIn(engine_, scope, name);
  }

  testing::LogCapture capture_{0};
  FakeClock clock_{1000};
  Engine engine_{clock_, Dictionary{{"bans", I(0)}}, InertActionTable()};
};

TEST_F(ThresholdRulesTest, BanAtTheThirdFailureExpiresAndCanBeRemoved) {
  Fail("192.0.2.7");
  for (int i = 0; i < 3; ++i) Fail("10.1.1.1");  // ignored network: not counted, never banned
  Fail("192.0.2.7");
  EXPECT_EQ(Find(kFile, "banned_192.0.2.7"), std::nullopt);
  Fail("192.0.2.7");
  EXPECT_EQ(Find(kFile, "banned_192.0.2.7"), I(1));
  EXPECT_EQ(Find(kGlobalsKey, "bans"), I(1));
  EXPECT_EQ(Find(kLifetimesKey, kFile)->dictionary().size(), 1u);
  // The global with the same lifetime is tracked too.
  EXPECT_TRUE(Find(kLifetimesKey, kGlobalsKey));

  clock_.advance(599);
  Fail("198.51.100.1");
  EXPECT_TRUE(Find(kFile, "banned_192.0.2.7"));
  clock_.advance(1);
  Fail("198.51.100.1");
  EXPECT_EQ(Find(kFile, "banned_192.0.2.7"), std::nullopt);
  EXPECT_EQ(Find(kGlobalsKey, "bans"), std::nullopt);
  EXPECT_FALSE(Find(kLifetimesKey));

  for (int i = 0; i < 3; ++i) Fail("192.0.2.9");
  EXPECT_TRUE(Find(kFile, "banned_192.0.2.9"));
  Fail("192.0.2.9", "unban");
  EXPECT_EQ(Find(kFile, "banned_192.0.2.9"), std::nullopt);
  EXPECT_EQ(Find(kLifetimesKey, kFile), std::nullopt);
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
  restarted.dispatchEvent(Failure("192.0.2.7"));
  EXPECT_TRUE(FindIn(restarted, kFile, "banned_192.0.2.7"));
  EXPECT_FALSE(FindIn(restarted, kThresholdsKey));  // taken back by the first event
}

TEST_F(ThresholdRulesTest, ADryRunCountsOnItsOwnCopy) {
  DryRun run;
  engine_.dryRunEvent(Failure("192.0.2.7"), run);
  engine_.dryRunEvent(Failure("192.0.2.7"), run);
  const std::vector<std::string> lines = engine_.dryRunEvent(Failure("192.0.2.7"), run);
  EXPECT_THAT(lines, Contains("  threshold: 3 of 3 events for key 192.0.2.7 within 600 s"));
  EXPECT_THAT(lines, Contains("  fires"));
  // The engine's own windows were not touched.
  Fail("192.0.2.7");
  Fail("192.0.2.7");
  EXPECT_EQ(Find(kFile, "banned_192.0.2.7"), std::nullopt);
}

// The loader reads a threshold once and writes its ID into the rule. An ID written in the file
// is never taken, and a rule whose prepared threshold has been pushed out reads its own again.
TEST(PrepareThreshold, AWrittenIdIsRemovedAndAGoneOneIsReadAgain) {
  testing::LogCapture capture(0);
  const auto rule = [](const char* text) {
    Dictionary dictionary = plist::ParseTextPropertyList(text)->dictionary();
    PrepareThreshold(dictionary);
    return dictionary;
  };
  const Dictionary once = rule("{threshold = {count = 1; seconds = 60;};}");
  const Value* id = once.find(kPreparedThresholdKey);
  ASSERT_TRUE(id);
  Dictionary forged =
      plist::ParseTextPropertyList("{threshold = {count = 0; seconds = 60;};}")->dictionary();
  forged.set(kPreparedThresholdKey, *id);
  PrepareThreshold(forged);
  EXPECT_FALSE(forged.contains(kPreparedThresholdKey));

  RuleState state;
  Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>());
  context.setRuleState(&state, 100);
  const auto fires = [&](const Dictionary& r) {
    return PassThreshold(r, "r", kFile, context, nullptr);
  };
  EXPECT_TRUE(fires(once));
  EXPECT_FALSE(fires(forged));  // its own threshold is invalid
  EXPECT_THAT(capture.text(), HasSubstr("the threshold of rule r is invalid"));
  for (size_t i = 0; i <= kMaxPreparedThresholds; ++i)
    rule("{threshold = {count = 5; seconds = 1;};}");
  EXPECT_TRUE(fires(once));
}

TEST(CheckRule, KnowsThresholdsLifetimesAndRemovals) {
  // The keys of a rule of type auth, in the text form, and its problem ("" when there is none).
  const std::pair<const char*, std::string> cases[] = {
      {R"(threshold = {count = 5; seconds = 600; key = "${event:clientIP}"; cooldown = 600;};
          variables = {x = "1";}; variablesLifetime = 600; removeVariables = ("global:y");)",
       ""},
      {"threshold = {count = 0; seconds = 1;};",
       "threshold.count: must be a whole number from 1 to 1000; the rule never fires"},
      {R"(threshold = {count = 2; seconds = 1; key = "${evnt:clientIP}";};)",
       "threshold.key: unknown namespace \"evnt\" in ${evnt:clientIP} (did you mean \"event\"?); "
       "it never has a value"},
      {R"(variablesLifetime = soon; variables = {x = "1";};)",
       "variablesLifetime: must be a number of seconds above 0; the variables are kept for ever"},
      {"variablesLifetime = 5;", "variablesLifetime: warning: the rule sets no variables"},
      {"removeVariables = x;",
       "removeVariables: must be an array of names, not a string; none is removed"},
      {"removeVariables = (x, 2);", "removeVariables[2]: must be a string, not an integer"},
  };
  for (const auto& [keys, expected] : cases) {
    const std::string text = std::string("{eventTypes = (auth); ") + keys + "}";
    std::vector<Problem> problems;
    CheckRule(*plist::ParseTextPropertyList(text), "f", 1, problems);
    std::vector<std::string> texts;
    for (const Problem& problem : problems) texts.push_back(FormatProblem(problem));
    EXPECT_EQ(texts, expected.empty() ? std::vector<std::string>()
                                      : std::vector<std::string>{"f: rule 1: " + expected})
        << text;
  }
}

}  // namespace
}  // namespace tarvod
