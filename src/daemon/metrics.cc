#include "daemon/metrics.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "daemon/configuration.h"
#include "platform/diagnostic_log.h"
#include "plist/value.h"

namespace tarvod {
namespace {

constexpr size_t kMaxDigits = std::numeric_limits<uint64_t>::digits10 + 1;

// Appends families and samples in either format. The formats differ only in a counter's
// family name (OpenMetrics names it without "_total", the text format as its samples), in
// the UNIT lines and in the closing "# EOF".
class MetricsWriter {
 public:
  MetricsWriter(std::string& out, MetricsFormat format) : mOut(out), mFormat(format) {}

  // Starts a family; unit, when not empty, is also the end of the name.
  void family(std::string_view name, std::string_view type, std::string_view unit,
              std::string_view help) {
    mCounter = type == "counter";
    mName = name;
    const std::string_view suffix =
        mCounter && mFormat == MetricsFormat::kPrometheusText ? "_total" : "";
    mOut.append("# HELP ").append(name).append(suffix).append(" ");
    for (const char c : help) {
      if (c == '\\') {
        mOut += "\\\\";
      } else if (c == '\n') {
        mOut += "\\n";
      } else {
        mOut += c;
      }
    }
    mOut.append("\n# TYPE ").append(name).append(suffix).append(" ").append(type).append("\n");
    if (!unit.empty() && mFormat == MetricsFormat::kOpenMetrics) {
      mOut.append("# UNIT ").append(name).append(" ").append(unit).append("\n");
    }
  }

  // One sample of the current family; labels are name/value pairs.
  template <typename Value>
  void sample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              Value value) {
    mOut.append(mName);
    if (mCounter) mOut.append("_total");
    labelSet(labels);
    mOut += ' ';
    AppendNumber(value);
    mOut += '\n';
  }

  // A sample's label set, "{name="value",...}", or nothing without labels.
  void labelSet(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
    if (labels.size() == 0) return;
    char separator = '{';
    for (const auto& [name, text] : labels) {
      mOut += separator;
      mOut.append(name).append("=\"");
      AppendLabelValue(text);
      mOut += '"';
      separator = ',';
    }
    mOut += '}';
  }

  void finish() {
    if (mFormat == MetricsFormat::kOpenMetrics) mOut.append("# EOF\n");
  }

 private:
  // Backslash, double quote and line feed are escaped, as both formats require. Both also
  // require UTF-8, and a reader refuses the whole file over one bad byte: a byte that is no
  // part of a valid UTF-8 sequence becomes U+FFFD. Plain runs are copied whole.
  void AppendLabelValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      size_t plain = i;
      while (plain < text.size() && IsPlain(text[plain])) ++plain;
      mOut.append(text.substr(i, plain - i));
      i = plain;
      if (i == text.size()) break;
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\\' || c == '"') {
        mOut += '\\';
        mOut += static_cast<char>(c);
        ++i;
      } else if (c == '\n') {
        mOut += "\\n";
        ++i;
      } else if (const size_t length = plist::Utf8SequenceLength(text.substr(i))) {
        mOut.append(text.substr(i, length));
        i += length;
      } else {
        mOut += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }

  static bool IsPlain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && byte != '\\' && byte != '"' && byte != '\n';
  }

  void AppendNumber(uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    mOut.append(buffer, result.ptr);
  }
  void AppendNumber(double value) {
    if (!std::isfinite(value)) value = 0;  // a figure never is; a reader would refuse one
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    mOut.append(buffer, result.ptr);
  }

  std::string& mOut;
  const MetricsFormat mFormat;
  std::string_view mName;
  bool mCounter = false;
};

// Appends name, label set, a space, value and a line feed at at, which has room for them.
char* AppendRuleSample(char* at, std::string_view name, std::string_view labels, uint64_t value) {
  at = std::copy(name.begin(), name.end(), at);
  at = std::copy(labels.begin(), labels.end(), at);
  *at++ = ' ';
  at = std::to_chars(at, at + kMaxDigits, value).ptr;
  *at++ = '\n';
  return at;
}

}  // namespace

std::string FormatMetrics(const MetricsSnapshot& snapshot, MetricsFormat format) {
  std::string out;
  FormatMetrics(snapshot, format, out);
  return out;
}

void FormatMetrics(const MetricsSnapshot& snapshot, MetricsFormat format, std::string& out) {
  MetricsFormatter().format(snapshot, format, out);
}

void MetricsFormatter::prepare(const std::shared_ptr<const RuleNames>& names) {
  if (names == mNames) return;
  mNames = names;
  mLabels.clear();
  mSeries.clear();
  if (names == nullptr) return;
  // Escaping seldom lengthens a label; growing a megabyte string step by step costs more.
  size_t room = 0;
  for (const RuleName& rule : *names) {
    room += rule.name.size() + rule.file.size() + std::string_view("{rule=\"\",file=\"\"}").size();
  }
  mLabels.reserve(room);
  mSeries.reserve(names->size());
  MetricsWriter labels(mLabels, MetricsFormat::kOpenMetrics);
  for (size_t i = 0; i < names->size(); ++i) {
    const RuleName& rule = (*names)[i];
    // Rules that share file and name are adjacent in the list: they are one series.
    if (i != 0 && (*names)[i - 1].file == rule.file && (*names)[i - 1].name == rule.name) {
      mSeries.back().rulesEnd = i + 1;
      continue;
    }
    labels.labelSet({{"rule", rule.name}, {"file", rule.file}});
    mSeries.push_back({mLabels.size(), i + 1});
  }
}

namespace {

// The fleet's families, present only when the daemon is part of a fleet.
struct FleetFamily {
  const char* name;
  const char* type;
  const char* help;
  uint64_t MetricsSnapshot::Fleet::*count;
};
constexpr FleetFamily kFleetFamilies[] = {
    {"tarvod_fleet_messages_published", "counter",
     "Messages the publish actions put in the fleet's outgoing buffer",
     &MetricsSnapshot::Fleet::published},
    {"tarvod_fleet_messages_acknowledged", "counter",
     "Messages the stream acknowledged (without a stream: handed to the connection)",
     &MetricsSnapshot::Fleet::acknowledged},
    {"tarvod_fleet_messages_retried", "counter",
     "Messages sent again because no acknowledgement came", &MetricsSnapshot::Fleet::retried},
    {"tarvod_fleet_messages_buffered", "gauge",
     "Messages in the outgoing buffer, waiting to be sent or acknowledged",
     &MetricsSnapshot::Fleet::buffered},
    {"tarvod_fleet_messages_dropped", "counter",
     "Messages not published because the outgoing buffer was full",
     &MetricsSnapshot::Fleet::dropped},
    {"tarvod_fleet_messages_received", "counter", "Fleet messages handed to the rules as events",
     &MetricsSnapshot::Fleet::received},
    {"tarvod_fleet_duplicates_skipped", "counter",
     "Fleet messages already applied, acknowledged and skipped",
     &MetricsSnapshot::Fleet::duplicates},
    {"tarvod_fleet_messages_refused", "counter",
     "Fleet messages refused as malformed or misattributed", &MetricsSnapshot::Fleet::refused},
};

}  // namespace

void MetricsFormatter::format(const MetricsSnapshot& snapshot, MetricsFormat format,
                              std::string& out) {
  out.clear();
  MetricsWriter w(out, format);

  w.family("tarvod_events", "counter", "", "Events handed to the rules, by where they came from");
  for (const MetricsSnapshot::Count& count : snapshot.eventsBySource) {
    w.sample({{"source", count.label}}, count.value);
  }

  // A series is the sum of its rules' counters; one whose rules have not run is left out.
  prepare(snapshot.rules.names);
  const std::vector<RuleCounts>& counts = snapshot.rules.counts;
  // Names and counts come together from EngineStats; a snapshot made otherwise is taken as
  // far as both go.
  const size_t rules = std::min(counts.size(), mNames ? mNames->size() : 0);
  mSums.clear();
  size_t labelBytes = 0;
  size_t first = 0;
  size_t labelsAt = 0;
  for (const Series& series : mSeries) {
    if (series.rulesEnd > rules) break;
    Sums sums{0, 0, labelsAt, series.labelsEnd};
    for (size_t i = first; i < series.rulesEnd; ++i) {
      sums.runs += counts[i].runs;
      sums.fired += counts[i].fired;
    }
    first = series.rulesEnd;
    labelsAt = series.labelsEnd;
    if (sums.runs == 0) continue;
    mSums.push_back(sums);
    labelBytes += sums.labelsEnd - sums.labelsAt;
  }
  // The samples' names, the same in both formats.
  constexpr std::string_view kRuns = "tarvod_rule_runs_total";
  constexpr std::string_view kFires = "tarvod_rule_fires_total";
  const auto room = [&](std::string_view name) {
    return labelBytes + mSums.size() * (name.size() + kMaxDigits + 2);
  };
  // A few kilobytes for the other families.
  out.reserve(out.size() + room(kRuns) + room(kFires) + 8192);
  const std::string_view labels = mLabels;
  // The samples are written in place, into room made once: appending them piece by piece
  // costs several times as much at ten thousand rules.
  const auto samples = [&](std::string_view name, bool fired) {
    const size_t at = out.size();
    out.resize(at + room(name));
    char* end = out.data() + at;
    for (const Sums& sums : mSums) {
      end =
          AppendRuleSample(end, name, labels.substr(sums.labelsAt, sums.labelsEnd - sums.labelsAt),
                           fired ? sums.fired : sums.runs);
    }
    out.resize(static_cast<size_t>(end - out.data()));
  };
  w.family("tarvod_rule_runs", "counter", "",
           "Times a rule was evaluated, since its rules were last loaded");
  samples(kRuns, false);
  w.family("tarvod_rule_fires", "counter", "",
           "Times a rule's criteria passed and its actions ran, since its rules were last loaded");
  samples(kFires, true);

  w.family("tarvod_actions", "counter", "", "Actions run, by kind");
  for (const MetricsSnapshot::Action& action : snapshot.actions) {
    w.sample({{"kind", action.kind}}, action.run);
  }
  w.family("tarvod_action_failures", "counter", "", "Actions that reported a problem, by kind");
  for (const MetricsSnapshot::Action& action : snapshot.actions) {
    w.sample({{"kind", action.kind}}, action.failed);
  }

  w.family("tarvod_queue_jobs", "gauge", "", "Rule jobs waiting on the processing queue");
  w.sample({}, snapshot.queueDepth);
  w.family("tarvod_queue_high_water_jobs", "gauge", "",
           "The most rule jobs that ever waited on the processing queue");
  w.sample({}, snapshot.queueHighWater);
  w.family("tarvod_back_pressure_pauses", "counter", "",
           "Times the event sources stopped reading because the processing queue was full");
  w.sample({}, snapshot.backPressurePauses);
  w.family("tarvod_back_pressure_seconds", "counter", "seconds",
           "Time the event sources spent not reading because the processing queue was full");
  w.sample({}, snapshot.backPressureSeconds);

  w.family("tarvod_inputs_refused", "counter", "",
           "Connections and messages the event socket turned away, by reason");
  for (const MetricsSnapshot::Count& count : snapshot.refusedByReason) {
    w.sample({{"reason", count.label}}, count.value);
  }
  w.family("tarvod_log_lines_suppressed", "counter", "",
           "Error log lines counted instead of written because they repeated");
  w.sample({}, snapshot.suppressedLogLines);

  if (snapshot.fleet) {
    for (const FleetFamily& family : kFleetFamilies) {
      w.family(family.name, family.type, "", family.help);
      w.sample({}, (*snapshot.fleet).*family.count);
    }
  }

  w.family("tarvod_rules_loaded", "gauge", "", "Rules loaded by the last load");
  w.sample({}, snapshot.rulesLoaded);
  w.family("tarvod_last_reload_timestamp_seconds", "gauge", "seconds",
           "When the rules were last loaded (at start or by a reload), in Unix time");
  w.sample({}, snapshot.lastLoadTime);
  w.family("tarvod_last_reload_success", "gauge", "",
           "1 when the last load of the rules and configuration found no error, else 0");
  w.sample({}, uint64_t{snapshot.lastLoadSucceeded ? 1u : 0u});
  w.family("tarvod_start_time_seconds", "gauge", "seconds",
           "When the daemon started, in Unix time");
  w.sample({}, snapshot.startTime);
  w.family("tarvod_uptime_seconds", "gauge", "seconds", "Time since the daemon started");
  w.sample({}, snapshot.uptime);
  w.finish();
}

std::unique_ptr<TimerHandle> StartMetricsTextfile(const plist::Dictionary& configuration,
                                                  Timers& timers, Files& files,
                                                  std::function<void(std::string&)> text) {
  const std::string path = ConfigurationString(configuration, "metricsTextfilePath", "");
  if (path.empty()) return nullptr;
  double period = kDefaultMetricsInterval;
  if (const plist::Value* interval = configuration.find("metricsInterval")) {
    period = interval->numberValue();
    if (!(period >= 1) || !std::isfinite(period)) {
      LogMessage(0, "metricsInterval \"%s\" is not a number of seconds of at least 1; using %.0f",
                 interval->textForm().c_str(), kDefaultMetricsInterval);
      period = kDefaultMetricsInterval;
    }
  }
  auto write = [path, &files, text = std::move(text), buffer = std::string()]() mutable {
    text(buffer);
    const Status written = files.replaceContent(path, buffer, kMetricsFileMode);
    if (!written.ok()) {
      LogMessage(0, "Can't write the metrics file %s: %s: %s", path.c_str(), written.what().c_str(),
                 std::strerror(written.error()));
    }
  };
  write();
  std::unique_ptr<TimerHandle> timer = timers.repeating(period, write);
  if (!timer) LogMessage(0, "The metrics file %s is not written: no timer", path.c_str());
  return timer;
}

}  // namespace tarvod
