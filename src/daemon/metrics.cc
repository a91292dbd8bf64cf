#include "daemon/metrics.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "daemon/configuration.h"
#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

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

  // Where a sample's label set ("{...}") lies in the text, to be used again.
  struct LabelSpan {
    size_t at = 0;
    size_t length = 0;
  };

  // One sample of the current family; labels are name/value pairs.
  template <typename Value>
  LabelSpan sample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                   Value value) {
    mOut.append(mName);
    if (mCounter) mOut.append("_total");
    LabelSpan span{mOut.size(), 0};
    if (labels.size() != 0) {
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
    span.length = mOut.size() - span.at;
    mOut += ' ';
    AppendNumber(value);
    mOut += '\n';
    return span;
  }

  // One sample of the current family with the label set of an earlier sample: escaping a
  // rule's name and file once serves both of its families.
  void sample(LabelSpan labels, uint64_t value) {
    mOut.append(mName);
    if (mCounter) mOut.append("_total");
    // Appending part of the string to itself is safe: a growing string copies from its old
    // buffer before releasing it.
    mOut.append(mOut, labels.at, labels.length);
    mOut += ' ';
    AppendNumber(value);
    mOut += '\n';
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
      } else if (const size_t length = Utf8SequenceLength(text.substr(i))) {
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

  // The length of the well-formed UTF-8 sequence at the start of text (RFC 3629: no
  // overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is none.
  static size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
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

// One series per file and name: rules that share both (adjacent in the sorted list) are
// added into the first of them.
struct RuleSeries {
  const RuleStats* rule;
  uint64_t runs;
  uint64_t fired;
};

std::vector<RuleSeries> MergedRules(const std::vector<RuleStats>& rules) {
  std::vector<RuleSeries> merged;
  merged.reserve(rules.size());
  for (const RuleStats& rule : rules) {
    if (!merged.empty() && merged.back().rule->file == rule.file &&
        merged.back().rule->name == rule.name) {
      merged.back().runs += rule.runs;
      merged.back().fired += rule.fired;
      continue;
    }
    merged.push_back({&rule, rule.runs, rule.fired});
  }
  return merged;
}

}  // namespace

std::string FormatMetrics(const MetricsSnapshot& snapshot, MetricsFormat format) {
  std::string out;
  FormatMetrics(snapshot, format, out);
  return out;
}

void FormatMetrics(const MetricsSnapshot& snapshot, MetricsFormat format, std::string& out) {
  out.clear();
  // About 100 bytes per rule series, a few kilobytes for the rest.
  out.reserve(4096 + snapshot.rules.size() * 2 * 128);
  MetricsWriter w(out, format);

  w.family("tarvod_events", "counter", "", "Events handed to the rules, by where they came from");
  for (const MetricsSnapshot::Count& count : snapshot.eventsBySource) {
    w.sample({{"source", count.label}}, count.value);
  }

  const std::vector<RuleSeries> rules = MergedRules(snapshot.rules);
  std::vector<MetricsWriter::LabelSpan> ruleLabels;
  ruleLabels.reserve(rules.size());
  w.family("tarvod_rule_runs", "counter", "",
           "Times a rule was evaluated, since its rules were last loaded");
  for (const RuleSeries& series : rules) {
    ruleLabels.push_back(
        w.sample({{"rule", series.rule->name}, {"file", series.rule->file}}, series.runs));
  }
  w.family("tarvod_rule_fires", "counter", "",
           "Times a rule's criteria passed and its actions ran, since its rules were last loaded");
  for (size_t i = 0; i < rules.size(); ++i) w.sample(ruleLabels[i], rules[i].fired);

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
    const MetricsSnapshot::Fleet& fleet = *snapshot.fleet;
    w.family("tarvod_fleet_messages_published", "counter", "",
             "Messages the publish actions put in the fleet's outgoing buffer");
    w.sample({}, fleet.published);
    w.family("tarvod_fleet_messages_acknowledged", "counter", "",
             "Messages the stream acknowledged (without a stream: handed to the connection)");
    w.sample({}, fleet.acknowledged);
    w.family("tarvod_fleet_messages_retried", "counter", "",
             "Messages sent again because no acknowledgement came");
    w.sample({}, fleet.retried);
    w.family("tarvod_fleet_messages_buffered", "gauge", "",
             "Messages in the outgoing buffer, waiting to be sent or acknowledged");
    w.sample({}, fleet.buffered);
    w.family("tarvod_fleet_messages_dropped", "counter", "",
             "Messages not published because the outgoing buffer was full");
    w.sample({}, fleet.dropped);
    w.family("tarvod_fleet_messages_received", "counter", "",
             "Fleet messages handed to the rules as events");
    w.sample({}, fleet.received);
    w.family("tarvod_fleet_duplicates_skipped", "counter", "",
             "Fleet messages already applied, acknowledged and skipped");
    w.sample({}, fleet.duplicates);
    w.family("tarvod_fleet_messages_refused", "counter", "",
             "Fleet messages refused as malformed or misattributed");
    w.sample({}, fleet.refused);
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
      LogMessage(0, "Can't write the metrics file %s: %s", path.c_str(), written.what().c_str());
    }
  };
  write();
  std::unique_ptr<TimerHandle> timer = timers.repeating(period, write);
  if (!timer) LogMessage(0, "The metrics file %s is not written: no timer", path.c_str());
  return timer;
}

}  // namespace tarvod
