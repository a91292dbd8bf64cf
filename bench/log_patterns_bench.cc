// A log source's patterns: lines per second through a source of 10 patterns over a log whose
// lines mostly match none of them (1 in 100 does), as a web server's access log is for the
// patterns that look for authentication failures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plist/codec.h"
#include "sources/log_source_config.h"

namespace tarvod {
namespace {

// Builds a text property list holding one log source with ten patterns, one per status code, and
// reads it as the daemon would. It returns that source's patterns, or null when ReadLogSources
// gives back anything other than exactly one source.
std::shared_ptr<const LogPatterns> TenPatterns() {
  std::string patterns = "(";
  const char* kStatuses[] = {"401", "403", "407", "429", "444", "495", "496", "497", "498", "499"};
  for (const char* status : kStatuses) {
    // Each pattern describes a whole access-log line with the status fixed to one code.
    // Backslashes are written twice: C++ removes one level and the property list's quoted string
    // removes the other.
    patterns += std::string(
                    "{ pattern = \"(?P<clientIP>[0-9A-Fa-f:.]+) - (?P<user>[^ \\\"]+) "
                    "\\\\[[^\\\\]]+\\\\] \\\"(?P<request>[A-Z]+ [^ \\\"]+) HTTP/[0-9.]+\\\" ") +
                status +
                " \\\\d+ \\\"[^\\\"]*\\\" \\\"[^\\\"]*\\\"\"; eventType = web.status; "
                "captureTypes = { clientIP = address; }; },";
  }
  const std::optional<plist::Value> sources = plist::ParseTextPropertyList(
      "({ name = web; path = \"/var/log/web.log\"; patterns = " + patterns + "); })");
  std::vector<LogSourceProblem> problems;
  std::vector<LogSourceConfig> read = ReadLogSources(&*sources, &problems);
  // Any problems recorded in problems are not inspected; a missing source shows up as null.
  return read.size() == 1 ? read[0].patterns : nullptr;
}

void BM_LogPatternsMostlyUnmatched(benchmark::State& state) {
  const std::shared_ptr<const LogPatterns> patterns = TenPatterns();
  // Skipping here keeps the benchmark from timing a source that holds fewer patterns than
  // intended.
  if (!patterns || patterns->size() != 10) {
    state.SkipWithError("the patterns did not compile");
    return;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    lines.push_back("192.0.2." + std::to_string(i) + " - - [07/Dec/2026:10:00:0" +
                    std::to_string(i % 10) + " +0000] \"GET /page/" + std::to_string(i) +
                    " HTTP/1.1\" " + (i == 0 ? "401" : "200") +
                    " 5120 \"https://example.com/\" \"Mozilla/5.0 (X11; Linux x86_64)\"");
  }
  size_t i = 0;
  size_t matched = 0;
  for (auto _ : state) {
    plist::Dictionary event;
    // The index wraps modulo 100, so each run of 100 iterations sees the matching line once.
    matched += patterns->apply(lines[i++ % lines.size()], "web", 0, &event) ==
               LogPatterns::Outcome::kMatched;
    benchmark::DoNotOptimize(event);
  }
  // If even the 401 line never matched, the timing measured only misses, so it is reported as an
  // error.
  if (matched == 0) state.SkipWithError("no line matched");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPatternsMostlyUnmatched);

}  // namespace
}  // namespace tarvod
