// The metrics at 10,000 rules: taking the rules' counters (under the lock the processing
// queue counts under), formatting them in either format, and writing the metrics file as
// the daemon does (with the formatter and buffers of the last write, temporary file,
// rename).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/metrics.h"
#include "engine/keyword_tables.h"
#include "engine/stats.h"
#include "platform/files.h"

namespace tarvod {
namespace {

constexpr int kRules = 10'000;
constexpr int kRulesPerFile = 20;

// 10,000 rules in 500 files, listed as a load lists them and each run once, in a counter set
// of its own.
struct Counted {
  Rulebase rulebase;
  EngineStats stats{ActionCodeLimit()};
  Counted() {
    std::vector<RulePtr>& rules = rulebase["auth.failure"].rules;
    rules.reserve(kRules);
    for (int i = 0; i < kRules; ++i) {
      rules.push_back(std::make_shared<const Rule>(
          Rule{{"name", plist::Value("block repeated ssh failures " + std::to_string(i))},
               {"filePath", plist::Value("/etc/tarvod.d/rules/host-" +
                                         std::to_string(i / kRulesPerFile) + ".plist")}}));
    }
    stats.setRules(&rulebase);
    for (const RulePtr& rule : rules) stats.ruleRan(*rule, true, 0.001);
  }
};

Counted& TenThousandRules() {
  static Counted counted;
  return counted;
}

// The figures other than the rules' counters; TakeMetricsSnapshot takes them.
void TakeSnapshot(MetricsSnapshot& snapshot) {
  snapshot.eventsBySource = {{"socket", 123456}, {"sshLogins", 4242}, {"daemon", 2}};
  TenThousandRules().stats.takeRuleCounters(snapshot.rules);
  snapshot.actions = {{"log", 1000, 3}, {"runcommand", 50, 1}};
  snapshot.refusedByReason = {{"malformed", 1}};
  snapshot.uptime = 86400.25;
}

MetricsSnapshot Snapshot() {
  MetricsSnapshot snapshot;
  TakeSnapshot(snapshot);
  return snapshot;
}

// Under the lock the processing queue counts under, as the metrics file's writer takes them
// (into the counters of its last write).
void BM_TakeRuleCounters(benchmark::State& state) {
  const EngineStats& stats = TenThousandRules().stats;
  RuleCounters counters;
  for (auto _ : state) {
    stats.takeRuleCounters(counters);
    benchmark::DoNotOptimize(counters.counts.data());
  }
}
BENCHMARK(BM_TakeRuleCounters)->Unit(benchmark::kMicrosecond);

// What the processing queue pays to count one run, rules taken across all 10,000 (so that
// finding a rule's counters is not always a cache hit), in a counter set of its own.
void BM_CountRuleRun(benchmark::State& state) {
  static Counted counting;
  const std::vector<RulePtr>& rules = counting.rulebase.begin()->second.rules;
  size_t i = 0;
  for (auto _ : state) {
    counting.stats.ruleRan(*rules[i], (i & 1) != 0, 0.0001);
    i = (i + 7919) % rules.size();
  }
}
BENCHMARK(BM_CountRuleRun);

// The text from scratch, as `tarvodctl stats --format openmetrics` makes it.
void BM_FormatMetrics(benchmark::State& state) {
  const MetricsSnapshot snapshot = Snapshot();
  const auto format = static_cast<MetricsFormat>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = FormatMetrics(snapshot, format);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatMetrics)
    ->Arg(static_cast<int>(MetricsFormat::kOpenMetrics))
    ->Arg(static_cast<int>(MetricsFormat::kPrometheusText))
    ->Unit(benchmark::kMicrosecond);

// The text again, as the metrics file's writer makes it: its formatter has the rules'
// label sets from the last write.
void BM_FormatMetricsAgain(benchmark::State& state) {
  const MetricsSnapshot snapshot = Snapshot();
  MetricsFormatter formatter;
  std::string text;
  for (auto _ : state) {
    formatter.format(snapshot, MetricsFormat::kPrometheusText, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FormatMetricsAgain)->Unit(benchmark::kMicrosecond);

// What one firing of the metrics timer costs at 10,000 rules: counters, text and file.
void BM_WriteMetricsFile(benchmark::State& state) {
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                                    ("tarvod-metrics-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "tarvod.prom").string();
  // Kept between writes, as the daemon's writer keeps them.
  MetricsSnapshot snapshot;
  MetricsFormatter formatter;
  std::string text;
  for (auto _ : state) {
    TakeSnapshot(snapshot);
    formatter.format(snapshot, MetricsFormat::kPrometheusText, text);
    const Status written = Files::Real().replaceContent(path, text, kMetricsFileMode);
    if (!written.ok()) state.SkipWithError(written.what().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteMetricsFile)->Unit(benchmark::kMicrosecond);

// The file alone: the text of 10,000 rules replaced into place (write and rename).
void BM_ReplaceMetricsFile(benchmark::State& state) {
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                                    ("tarvod-metrics-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "tarvod.prom").string();
  const std::string text = FormatMetrics(Snapshot(), MetricsFormat::kPrometheusText);
  for (auto _ : state) {
    const Status written = Files::Real().replaceContent(path, text, kMetricsFileMode);
    if (!written.ok()) state.SkipWithError(written.what().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplaceMetricsFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvod
