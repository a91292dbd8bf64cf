// The metrics at 10,000 rules: taking the rules' counters (under the lock the processing
// queue counts under), formatting them in either format, and writing the metrics file as
// the daemon does (into the buffer of the last write, temporary file, rename).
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

// 10,000 rules in 500 files, each run once, in a counter set of its own.
struct Counted {
  std::vector<Rule> rules;
  EngineStats stats{ActionCodeLimit()};
  Counted() {
    rules.reserve(kRules);
    for (int i = 0; i < kRules; ++i) {
      rules.push_back(
          Rule{{"name", plist::Value("block repeated ssh failures " + std::to_string(i))},
               {"filePath", plist::Value("/etc/tarvod.d/rules/host-" +
                                         std::to_string(i / kRulesPerFile) + ".plist")}});
    }
    for (const Rule& rule : rules) stats.ruleRan(rule, true, 0.001);
  }
};

Counted& TenThousandRules() {
  static Counted counted;
  return counted;
}

MetricsSnapshot Snapshot() {
  MetricsSnapshot snapshot;
  snapshot.eventsBySource = {{"socket", 123456}, {"sshLogins", 4242}, {"daemon", 2}};
  snapshot.rules = TenThousandRules().stats.rules();
  snapshot.actions = {{"log", 1000, 3}, {"runcommand", 50, 1}};
  snapshot.refusedByReason = {{"malformed", 1}};
  snapshot.uptime = 86400.25;
  return snapshot;
}

void BM_TakeRuleCounters(benchmark::State& state) {
  const EngineStats& stats = TenThousandRules().stats;
  for (auto _ : state) benchmark::DoNotOptimize(stats.rules());
}
BENCHMARK(BM_TakeRuleCounters)->Unit(benchmark::kMicrosecond);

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

// What one firing of the metrics timer costs at 10,000 rules: counters, text and file.
void BM_WriteMetricsFile(benchmark::State& state) {
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                                    ("tarvod-metrics-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "tarvod.prom").string();
  std::string text;  // kept between writes, as the daemon's writer keeps it
  for (auto _ : state) {
    FormatMetrics(Snapshot(), MetricsFormat::kPrometheusText, text);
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
