// The answers of the daemon's control socket: "stats" (JSON: uptime, rules loaded and the
// last reload, events per type prefix, rules run and fired with their time, actions run and
// failed per type, the processing queue and back-pressure, refused inputs and suppressed log
// lines, and in a fleet its messages), "stats openmetrics" (the same figures in the OpenMetrics
// text format) and "status" (one line). Any thread: everything read is atomic or locked.
#pragma once

#include <atomic>
#include <string>

#include "daemon/fleet.h"
#include "daemon/metrics.h"
#include "engine/engine.h"
#include "sources/monitor.h"

namespace tarvod {

struct DaemonFigures {
  double startedAt = 0;                // monotonic seconds
  std::atomic<size_t> rulesLoaded{0};  // by the last load
  std::atomic<double> lastReload{0};   // seconds since 2001; 0: never reloaded
  // The last load of the rules, the first included: when (seconds since 2001), and whether
  // it found no error in the configuration and the rules.
  std::atomic<double> lastLoad{0};
  std::atomic<bool> lastLoadSucceeded{true};
};

// The figures now, for FormatMetrics. fleet: none when the daemon is not part of one.
MetricsSnapshot TakeMetricsSnapshot(const DaemonFigures& figures, Engine& engine,
                                    const Monitor* monitor, const Fleet* fleet = nullptr);
// The same into snapshot, whose vectors keep their capacity: for a writer that takes one
// again and again.
void TakeMetricsSnapshot(const DaemonFigures& figures, Engine& engine, const Monitor* monitor,
                         const Fleet* fleet, MetricsSnapshot& snapshot);

std::string ControlAnswer(const std::string& request, const DaemonFigures& figures, Engine& engine,
                          const Monitor* monitor, const Fleet* fleet = nullptr);

}  // namespace tarvod
