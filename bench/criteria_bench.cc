// Cost of evaluating a rule's two criteria against one event's context.
#include <benchmark/benchmark.h>

#include "engine/keyword_tables.h"
#include "engine/patterns.h"
#include "engine/rule_processor.h"
#include "engine/thresholds.h"

namespace tarvod {
namespace {

void BM_TwoCriteria(benchmark::State& state) {
  const std::string rulesFile = "/etc/tarvod.d/rules/bench.plist";
  auto store = std::make_shared<VariableStore>();
  store->set(kGlobalsKey, plist::Dictionary{});
  store->set(rulesFile, plist::Dictionary{{"threshold", plist::Value::Integer(3)}});
  const plist::Dictionary event{
      {"eventType", "auth.failure"},
      {"eventDetails",
       plist::Dictionary{{"username", "alice"}, {"failures", plist::Value::Integer(5)}}}};
  Context context(store, std::make_shared<Rulebase>(), event);
  const Rule rule{{"filePath", rulesFile}};
  const plist::Dictionary first{
      {"operator", "beginswith"},
      {"operands", plist::Value(plist::Array{"${event:eventType}", "auth."})}};
  const plist::Dictionary second{
      {"operator", "greaterthan"},
      {"operands", plist::Value(plist::Array{"${event:failures}", "${threshold}"})}};
  for (auto _ : state) {
    const bool passed =
        ProcessCriteria(first, rule, context) && ProcessCriteria(second, rule, context);
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoCriteria);

}  // namespace
}  // namespace tarvod

namespace tarvod {
namespace {

// A rule with a pattern on the event's message, an address outside a list of 1,000 networks
// and a threshold, over events from 10,000 addresses that keep their keys active.
void BM_PatternNetworksThreshold(benchmark::State& state) {
  const std::string rulesFile = "/etc/tarvod.d/rules/bench.plist";
  plist::Array networks;
  for (int i = 0; i < 1000; ++i) {
    networks.push_back(
        plist::Value("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"));
  }
  auto store = std::make_shared<VariableStore>();
  store->set(kGlobalsKey, plist::Dictionary{});
  const plist::Dictionary event{
      {"eventType", "auth.failure"},
      {"eventDetails",
       plist::Dictionary{{"message", "Failed password for root from 192.0.2.7 port 2222 ssh2"}}}};
  RuleState ruleState;
  Context context(store, std::make_shared<Rulebase>(), event);
  context.setRuleState(&ruleState, 0);
  Rule rule{
      {"name", "bench"},
      {"filePath", rulesFile},
      {"criterion",
       plist::Array{
           plist::Value(plist::Dictionary{
               {"operator", "matches"},
               {"operands", plist::Array{"${event:message}",
                                         "^Failed password for (?P<user>\\S+) from (?P<ip>\\S+) "
                                         "port \\d+"}}}),
           plist::Value(plist::Dictionary{
               {"operator", "notinnetworks"},
               {"operands", plist::Array{"${ip}", plist::Value(std::move(networks))}}})}},
      {"threshold", plist::Dictionary{{"count", plist::Value::Integer(1000)},
                                      {"seconds", plist::Value::Integer(3600)},
                                      {"maxKeys", plist::Value::Integer(20000)},
                                      {"key", "${ip}"}}}};
  PrepareCriteria(rule);   // as the loader does: the pattern and the list are made once,
  PrepareThreshold(rule);  // and the threshold read once
  std::vector<std::string> addresses;
  for (int i = 0; i < 10000; ++i) {
    addresses.push_back("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  store->set(rulesFile, plist::Dictionary{{"ip", ""}});
  plist::Value* ip = store->findDictionary(rulesFile)->find("ip");
  size_t i = 0;
  const auto one = [&] {
    *ip = plist::Value(addresses[i++ % addresses.size()]);
    context.forgetMatchGroups();  // as the engine does before each rule
    return ProcessCriteria(rule.findArray("criterion")->at(0).dictionary(), rule, context) &&
           ProcessCriteria(rule.findArray("criterion")->at(1).dictionary(), rule, context) &&
           PassThreshold(rule, "bench", rulesFile, context, nullptr);
  };
  for (size_t n = 0; n < addresses.size(); ++n) one();  // 10,000 active keys
  for (auto _ : state) benchmark::DoNotOptimize(one());
  state.SetItemsProcessed(state.iterations());
  state.counters["keys"] = static_cast<double>(ruleState.keys());
}
BENCHMARK(BM_PatternNetworksThreshold);

// Patterns of thousands of RE2 instructions, a counted repetition and an alternation of 400
// words, on a 900 kB text (what a local sender may send): whether RE2's automaton fits in its
// memory decides between milliseconds and seconds.
void BM_LargePatternOnALongText(benchmark::State& state) {
  std::string pattern = ".{0,500}error";
  std::string text(900000, 'a');
  if (state.range(0) == 1) {
    uint32_t seed = 1;
    const auto letter = [&](char first, int count) {
      seed = seed * 1103515245 + 12345;
      return static_cast<char>(first + static_cast<int>((seed >> 16) % count));
    };
    pattern = "(?:";
    for (int word = 0; word < 400; ++word) {
      if (word > 0) pattern += '|';
      for (int i = 0; i < 8; ++i) pattern += letter('a', 10);
    }
    pattern += ")\\d+x";
    for (char& c : text) c = letter('a', 10);
  }
  auto store = std::make_shared<VariableStore>();
  store->set(kGlobalsKey, plist::Dictionary{});
  const plist::Dictionary event{{"eventType", "t"},
                                {"eventDetails", plist::Dictionary{{"message", text}}}};
  Context context(store, std::make_shared<Rulebase>(), event);
  const Rule rule{{"filePath", "/etc/tarvod.d/rules/bench.plist"}};
  const plist::Dictionary criterion{{"operator", "matches"},
                                    {"operands", plist::Array{"${event:message}", pattern}}};
  for (auto _ : state) benchmark::DoNotOptimize(ProcessCriteria(criterion, rule, context));
  state.SetLabel(state.range(0) == 0 ? ".{0,500}error, 900 kB of a" : "400 words, 900 kB");
}
// Lifetimes ending one at a time among many variables of a rules file (bans set by a wide
// attack): the sweep at each deadline, before the event's rules.
void BM_LifetimeSweep(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const std::string file = "/etc/tarvod.d/rules/bench.plist";
  plist::Dictionary variables;
  plist::Dictionary deadlines;
  for (int i = 0; i < count; ++i) {
    const std::string name =
        "banned_198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    variables.set(name, "root");
    deadlines.set(name, plist::Value::Real(1000 + i));
  }
  VariableStore store{{file, variables}, {kLifetimesKey, plist::Dictionary{{file, deadlines}}}};
  RuleState ruleState;
  double now = 999;
  for (auto _ : state) {
    // Each sweep ends one lifetime; the store is refilled outside the timing when all have.
    if (now >= 1000 + count - 1) {
      state.PauseTiming();
      store =
          VariableStore{{file, variables}, {kLifetimesKey, plist::Dictionary{{file, deadlines}}}};
      ruleState = RuleState();
      now = 999;
      state.ResumeTiming();
    }
    ruleState.prepare(store, ++now);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LifetimeSweep)->Arg(1000)->Arg(16000);

BENCHMARK(BM_LargePatternOnALongText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvod
