// The daemon's counters as text for Prometheus: the OpenMetrics format that
// `tarvodctl stats --format openmetrics` prints, and the classic text format that the metrics
// file (configuration key metricsTextfilePath) holds, because node_exporter's textfile
// collector reads no other. FormatMetrics is a pure function of a snapshot: any thread. The
// metrics file is written on the main thread's loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/stats.h"
#include "platform/files.h"
#include "platform/timers.h"
#include "plist/value.h"

namespace tarvod {

// The figures at one instant. Every label value comes from the loaded rules or from the
// daemon's own fixed names, never from an event, so the number of series stays bounded by
// the rules loaded.
struct MetricsSnapshot {
  struct Count {
    const char* label;  // a fixed name of the daemon's
    uint64_t value = 0;
  };
  struct Action {
    const char* kind;
    uint64_t run = 0;
    uint64_t failed = 0;
  };
  double uptime = 0;        // seconds
  double startTime = 0;     // Unix seconds
  double lastLoadTime = 0;  // Unix seconds of the last load of the rules, the first included
  bool lastLoadSucceeded = true;
  uint64_t rulesLoaded = 0;
  std::vector<Count> eventsBySource;
  RuleCounters rules;  // as EngineStats::takeRuleCounters gives them: by file, then name
  std::vector<Action> actions;
  uint64_t queueDepth = 0;
  uint64_t queueHighWater = 0;
  uint64_t backPressurePauses = 0;
  double backPressureSeconds = 0;
  std::vector<Count> refusedByReason;
  uint64_t suppressedLogLines = 0;
  // Only when the daemon is part of a fleet.
  struct Fleet {
    uint64_t published = 0;  // taken into the publish buffer
    uint64_t acknowledged = 0;
    uint64_t retried = 0;
    uint64_t buffered = 0;  // now
    uint64_t dropped = 0;   // the buffer was full
    uint64_t received = 0;
    uint64_t duplicates = 0;
    uint64_t refused = 0;  // malformed
  };
  std::optional<Fleet> fleet;
};

enum class MetricsFormat {
  kOpenMetrics,     // counter families named without _total, UNIT lines, "# EOF" at the end
  kPrometheusText,  // the 0.0.4 text format: families named as their samples, no UNIT, no EOF
};

// The snapshot as text. Rules with the same name in the same file share one series (their
// counts are added): a series appears once, as both formats require. A series whose rules
// have not run is left out.
std::string FormatMetrics(const MetricsSnapshot& snapshot, MetricsFormat format);
// The same into out, replacing its content and keeping its capacity.
void FormatMetrics(const MetricsSnapshot& snapshot, MetricsFormat format, std::string& out);

// Formats snapshot after snapshot for one writer. The rules' label sets are escaped once
// for each list of rules (while snapshots bring the same RuleNames, they are used again), and
// the rules' samples are written in place: at ten thousand rules this is most of the work.
// One thread at a time.
class MetricsFormatter {
 public:
  // As FormatMetrics.
  void format(const MetricsSnapshot& snapshot, MetricsFormat format, std::string& out);

 private:
  // The label sets of the series of names.
  void prepare(const std::shared_ptr<const RuleNames>& names);

  // A series: its label set ends at labelsEnd in mLabels (and starts where the previous
  // one's ends), its rules end at rulesEnd in the list of names (and start likewise).
  struct Series {
    size_t labelsEnd;
    size_t rulesEnd;
  };
  struct Sums {
    uint64_t runs;
    uint64_t fired;
    size_t labelsAt;
    size_t labelsEnd;
  };
  std::shared_ptr<const RuleNames> mNames;  // those mLabels and mSeries were made for
  std::string mLabels;
  std::vector<Series> mSeries;
  std::vector<Sums> mSums;  // the series that ran, in this write
};

inline constexpr double kDefaultMetricsInterval = 60;
// Mode of the metrics file: node_exporter runs as its own user and must read it.
inline constexpr mode_t kMetricsFileMode = 0644;

// When the configuration names metricsTextfilePath, writes the text that text(buffer) leaves in
// a buffer kept between writes there now and then every metricsInterval seconds (default 60):
// a temporary file in the same directory put in the path's place in one step
// (Files::replaceContent), so that a reader sees the old content or all of the new. Neither file
// nor directory is synced: the file is rewritten at the next interval, and after a power cut it may
// be empty until then. A failed write is logged at level 0 (the error log's repeat limit applies)
// and tried again at the next interval. nullptr when no file is asked for, or the timer cannot be
// created (logged). The handle must be destroyed before timers and files; text is called on the
// timers' thread.
std::unique_ptr<TimerHandle> StartMetricsTextfile(const plist::Dictionary& configuration,
                                                  Timers& timers, Files& files,
                                                  std::function<void(std::string&)> text);

}  // namespace tarvod
