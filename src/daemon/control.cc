/*
 * Answers the daemon's control requests "stats", "stats openmetrics" and "status" from one set of
 * shared figures. The figures come from DaemonFigures, the engine's statistics and queue, and the
 * optional Monitor and Fleet. "stats" is a JSON document built by string concatenation.
 * TakeMetricsSnapshot gathers the same counts into a MetricsSnapshot, which FormatMetrics renders.
 * A null monitor makes its counts zero or empty, and a null fleet leaves out the fleet figures
 * altogether.
 */
#include "daemon/control.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "engine/keyword_tables.h"
#include "engine/stats.h"
#include "platform/clock.h"
#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

// Seconds on the steady clock. Uptime is this minus figures.startedAt, so startedAt must be taken
// from the same clock.
double MonotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Json(std::string_view text) {
  std::string out;
  plist::AppendEscapedString(out, text);  // its escapes are JSON's
  return out;
}

std::string Number(double value) {
  char buffer[32];
  // Fixed six decimals, so 1.5 prints as "1.500000".
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

// Seconds from 2001-01-01 to 1970-01-01.
constexpr double kUnixEpochSince2001 = 978307200;

// Events per source. The daemon's own events (startup, reload, shutdown) are the ones no
// source delivered.
std::vector<MetricsSnapshot::Count> EventsBySource(const Engine& engine, const Monitor* monitor) {
  using Source = Monitor::EventSource;
  // This order is the order of the output, with "daemon" appended last.
  constexpr std::pair<Source, const char*> kSources[] = {{Source::kSocket, "socket"},
                                                         {Source::kSshLogins, "sshLogins"},
                                                         {Source::kNotifications, "notifications"},
                                                         {Source::kPeriodic, "periodic"},
                                                         {Source::kLogSources, "logSources"}};
  std::vector<MetricsSnapshot::Count> counts;
  uint64_t delivered = 0;
  for (const auto& [source, name] : kSources) {
    const uint64_t count = monitor ? monitor->eventsFrom(source) : 0;
    delivered += count;
    counts.push_back({name, count});
  }
  const uint64_t all = engine.statistics().events();
  // The remainder is clamped, so unsigned subtraction cannot wrap. For example, all=10 and
  // delivered=12 gives 0. With no monitor, every event counts as the daemon's.
  counts.push_back({"daemon", all > delivered ? all - delivered : 0});
  return counts;
}

std::vector<MetricsSnapshot::Count> RefusedByReason(const Monitor* monitor) {
  using Refusal = Monitor::Refusal;
  constexpr std::pair<Refusal, const char*> kReasons[] = {
      {Refusal::kMalformed, "malformed"},
      {Refusal::kReservedSource, "reservedSource"},
      {Refusal::kSenderFilter, "senderFilter"},
      {Refusal::kConnectionLimit, "connectionLimit"}};
  std::vector<MetricsSnapshot::Count> counts;
  for (const auto& [reason, name] : kReasons) {
    counts.push_back({name, monitor ? monitor->refusals(reason) : 0});
  }
  return counts;
}

std::string JsonCounts(const std::vector<MetricsSnapshot::Count>& counts) {
  std::string out = "{";
  const char* separator = "";
  for (const MetricsSnapshot::Count& count : counts) {
    // The empty first separator puts commas only between items, so {"a": 1, "b": 2} and an empty
    // list gives "{}".
    out += separator + Json(count.label) + ": " + std::to_string(count.value);
    separator = ", ";
  }
  return out + "}";
}

// Lines per configured log source: {"name": {"read": N, "matched": N, "refused": N, "cut": N}}.
std::string JsonLogSources(const Monitor* monitor) {
  std::string out = "{";
  const char* separator = "";
  for (const Monitor::LogSourceLines& lines :
       monitor ? monitor->logSourceLines() : std::vector<Monitor::LogSourceLines>()) {
    out += separator + Json(lines.name) + ": {\"read\": " + std::to_string(lines.read) +
           ", \"matched\": " + std::to_string(lines.matched) +
           ", \"refused\": " + std::to_string(lines.refused) +
           ", \"cut\": " + std::to_string(lines.cut) + "}";
    separator = ", ";
  }
  return out + "}";
}

std::optional<MetricsSnapshot::Fleet> FleetFigures(const Fleet* fleet) {
  if (fleet == nullptr) return std::nullopt;
  const Fleet::Counts counts = fleet->counts();
  // Positional initialisation, so this order must match the members of MetricsSnapshot::Fleet.
  // published.sent lands in the field that JsonFleet prints as "acknowledged".
  return MetricsSnapshot::Fleet{counts.published.published, counts.published.sent,
                                counts.published.retried,   counts.published.buffered,
                                counts.published.dropped,   counts.received.received,
                                counts.received.duplicates, counts.received.refused};
}

// {"published": N, ...}: the fleet's messages, out and in.
std::string JsonFleet(const MetricsSnapshot::Fleet& fleet) {
  return "{\"published\": " + std::to_string(fleet.published) +
         ", \"acknowledged\": " + std::to_string(fleet.acknowledged) +
         ", \"retried\": " + std::to_string(fleet.retried) +
         ", \"buffered\": " + std::to_string(fleet.buffered) +
         ", \"dropped\": " + std::to_string(fleet.dropped) +
         ", \"received\": " + std::to_string(fleet.received) +
         ", \"duplicates\": " + std::to_string(fleet.duplicates) +
         ", \"refused\": " + std::to_string(fleet.refused) + "}";
}

std::string Stats(const DaemonFigures& figures, Engine& engine, const Monitor* monitor,
                  const Fleet* fleet) {
  const EngineStats& stats = engine.statistics();
  // Read once, so the comparison and the formatting see the same value. A value of 0 or below
  // prints JSON null.
  const double lastReload = figures.lastReload.load();
  std::string out = "{\n  \"uptime\": " + Number(MonotonicNow() - figures.startedAt) +
                    ",\n  \"rulesLoaded\": " + std::to_string(figures.rulesLoaded.load()) +
                    ",\n  \"lastReload\": " +
                    (lastReload > 0 ? Json(plist::FormatDate(plist::Date{lastReload}, false))
                                    : std::string("null")) +
                    ",\n  \"events\": " + std::to_string(stats.events()) +
                    ",\n  \"eventsPerSource\": " + JsonCounts(EventsBySource(engine, monitor)) +
                    ",\n  \"eventsPerTypePrefix\": {";
  const char* separator = "";
  // Counted since the rules were last loaded. The reference is held for the loop: a reload may
  // replace the rulebase meanwhile, and the temporary would not outlive the range.
  const RulebasePtr rulebase = engine.rulebase();
  for (const auto& [type, entry] : *rulebase) {
    out += separator + std::string("\n    ") + Json(type) + ": " +
           std::to_string(entry.eventCounter.load(std::memory_order_relaxed));
    separator = ",";
  }
  out += "\n  },\n  \"rules\": [";
  separator = "";
  for (const RuleStats& rule : stats.rules()) {
    out += separator + std::string("\n    {\"name\": ") + Json(rule.name) +
           ", \"file\": " + Json(rule.file) + ", \"runs\": " + std::to_string(rule.runs) +
           ", \"fired\": " + std::to_string(rule.fired) + ", \"seconds\": " + Number(rule.seconds) +
           ", \"maxSeconds\": " + Number(rule.maxSeconds) + "}";
    separator = ",";
  }
  out += "\n  ],\n  \"actions\": {";
  separator = "";
  for (const ActionKeyword& keyword : ActionKeywords()) {
    const ActionStats& action = stats.action(static_cast<size_t>(keyword.code));
    const uint64_t run = action.run.load(std::memory_order_relaxed);
    // Actions that never ran are left out of this JSON, whereas the snapshot at 521 lists every
    // keyword.
    if (run == 0) continue;
    out += separator + std::string("\n    ") + Json(keyword.keyword) +
           ": {\"run\": " + std::to_string(run) +
           ", \"failed\": " + std::to_string(action.failed.load(std::memory_order_relaxed)) + "}";
    separator = ",";
  }
  const Monitor::BackPressure pressure =
      monitor ? monitor->backPressure() : Monitor::BackPressure{};
  // With no monitor, the queued-byte figures and back-pressure figures are all zero. Queue depth
  // still comes from the engine.
  out +=
      "\n  },\n  \"queue\": {\"depth\": " + std::to_string(engine.queue().pending()) +
      ", \"highWater\": " + std::to_string(engine.queue().highWater()) +
      ", \"bytes\": " + std::to_string(monitor ? monitor->queuedBytes().total() : 0) +
      ", \"bytesHighWater\": " + std::to_string(monitor ? monitor->queuedBytes().highWater() : 0) +
      "},\n  \"backPressure\": {\"pauses\": " + std::to_string(pressure.pauses) +
      ", \"seconds\": " + Number(pressure.seconds) +
      "},\n  \"logSources\": " + JsonLogSources(monitor) +
      ",\n  \"refused\": " + JsonCounts(RefusedByReason(monitor)) +
      ",\n  \"suppressedLogLines\": " + std::to_string(SuppressedLogLines());
  if (const auto counts = FleetFigures(fleet)) out += ",\n  \"fleet\": " + JsonFleet(*counts);
  return out + "\n}\n";
}

}  // namespace

// Convenience form that fills a fresh snapshot. The overload below lets a caller reuse one.
MetricsSnapshot TakeMetricsSnapshot(const DaemonFigures& figures, Engine& engine,
                                    const Monitor* monitor, const Fleet* fleet) {
  MetricsSnapshot snapshot;
  TakeMetricsSnapshot(figures, engine, monitor, fleet, snapshot);
  return snapshot;
}

void TakeMetricsSnapshot(const DaemonFigures& figures, Engine& engine, const Monitor* monitor,
                         const Fleet* fleet, MetricsSnapshot& snapshot) {
  snapshot.uptime = MonotonicNow() - figures.startedAt;
  // Adding the offset turns the clock's 2001-based seconds into Unix seconds, and subtracting
  // uptime dates the start. For example, a reading of 100 with uptime 40 gives 100 + 978307200 -
  // 40.
  snapshot.startTime = Clock::System().now() + kUnixEpochSince2001 - snapshot.uptime;
  // This uses lastLoad, whereas the JSON "lastReload" comes from a separate lastReload figure.
  snapshot.lastLoadTime = figures.lastLoad.load() + kUnixEpochSince2001;
  snapshot.lastLoadSucceeded = figures.lastLoadSucceeded.load();
  snapshot.rulesLoaded = figures.rulesLoaded.load();
  snapshot.eventsBySource = EventsBySource(engine, monitor);
  const EngineStats& stats = engine.statistics();
  stats.takeRuleCounters(snapshot.rules);
  // Cleared first, so a reused snapshot does not accumulate action entries from earlier calls.
  snapshot.actions.clear();
  for (const ActionKeyword& keyword : ActionKeywords()) {
    const ActionStats& action = stats.action(static_cast<size_t>(keyword.code));
    // The table's keywords are literals, so their views end in a NUL.
    snapshot.actions.push_back({keyword.keyword.data(), action.run.load(std::memory_order_relaxed),
                                action.failed.load(std::memory_order_relaxed)});
  }
  snapshot.queueDepth = engine.queue().pending();
  snapshot.queueHighWater = engine.queue().highWater();
  const Monitor::BackPressure pressure =
      monitor ? monitor->backPressure() : Monitor::BackPressure{};
  snapshot.backPressurePauses = pressure.pauses;
  snapshot.backPressureSeconds = pressure.seconds;
  snapshot.refusedByReason = RefusedByReason(monitor);
  snapshot.suppressedLogLines = SuppressedLogLines();
  snapshot.fleet = FleetFigures(fleet);
}

std::string ControlAnswer(const std::string& request, const DaemonFigures& figures, Engine& engine,
                          const Monitor* monitor, const Fleet* fleet) {
  // Requests match exactly. Trailing spaces or other case fall through to the refusal.
  if (request == "stats") return Stats(figures, engine, monitor, fleet);
  if (request == "stats openmetrics") {
    return FormatMetrics(TakeMetricsSnapshot(figures, engine, monitor, fleet),
                         MetricsFormat::kOpenMetrics);
  }
  if (request == "status") {
    // snprintf truncates any line longer than the buffer instead of overrunning it.
    char line[256];
    std::snprintf(line, sizeof line,
                  "running for %.0f s, %zu rules loaded, %" PRIu64 " events, %zu jobs queued\n",
                  MonotonicNow() - figures.startedAt, figures.rulesLoaded.load(),
                  engine.statistics().events(), engine.queue().pending());
    return line;
  }
  // Unlike the status line, the refusal has no trailing newline.
  return "refused: unknown request (stats, stats openmetrics or status)";
}

}  // namespace tarvod
