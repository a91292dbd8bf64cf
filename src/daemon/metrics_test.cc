// The metrics text: both formats' differences, label escaping, one series per rule, and the
// metrics file written on the timers (in memory, with FakeTimers and FakeFiles). The text is
// parsed with a real OpenMetrics parser against a running daemon in tests/admin_test.cc.
#include "daemon/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "daemon/configuration.h"
#include "engine/keyword_tables.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_files.h"
#include "platform/testing/fake_timers.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Counters as EngineStats gives them for rules (in its order).
RuleCounters Counters(const std::vector<RuleStats>& rules) {
  RuleCounters counters;
  auto names = std::make_shared<RuleNames>();
  for (const RuleStats& rule : rules) {
    names->push_back(rule);
    counters.counts.push_back(rule);
  }
  counters.names = std::move(names);
  return counters;
}

const std::vector<RuleStats> kRules = {{{"ban", "/r/a.plist"}, {4, 2}},
                                       {{"count", "/r/a.plist"}, {1, 1}}};

MetricsSnapshot Snapshot() {
  MetricsSnapshot snapshot;
  snapshot.uptime = 12.5;
  snapshot.eventsBySource = {{"socket", 3}, {"daemon", 1}};
  snapshot.rules = Counters(kRules);
  snapshot.actions = {{"log", 5, 2}};
  snapshot.refusedByReason = {{"malformed", 7}};
  snapshot.backPressureSeconds = 0.25;
  return snapshot;
}

TEST(Metrics, OpenMetricsNamesCounterFamiliesWithoutTotalAndEndsWithEof) {
  const std::string text = FormatMetrics(Snapshot(), MetricsFormat::kOpenMetrics);
  EXPECT_THAT(text, HasSubstr("# TYPE tarvod_events counter\n"
                              "tarvod_events_total{source=\"socket\"} 3\n"
                              "tarvod_events_total{source=\"daemon\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE tarvod_back_pressure_seconds counter\n"
                              "# UNIT tarvod_back_pressure_seconds seconds\n"
                              "tarvod_back_pressure_seconds_total 0.25\n"));
  EXPECT_THAT(text, HasSubstr("tarvod_rule_fires_total{rule=\"ban\",file=\"/r/a.plist\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE tarvod_uptime_seconds gauge\n"
                              "# UNIT tarvod_uptime_seconds seconds\n"
                              "tarvod_uptime_seconds 12.5\n"));
  EXPECT_THAT(text, EndsWith("\n# EOF\n"));
  // The fleet's families only in a fleet.
  EXPECT_THAT(text, Not(HasSubstr("tarvod_fleet")));
  MetricsSnapshot inFleet = Snapshot();
  inFleet.fleet = MetricsSnapshot::Fleet{9, 5, 2, 4, 1, 8, 3, 6};
  const std::string fleet = FormatMetrics(inFleet, MetricsFormat::kOpenMetrics);
  for (const char* sample :
       {"tarvod_fleet_messages_published_total 9\n", "tarvod_fleet_messages_acknowledged_total 5\n",
        "tarvod_fleet_messages_retried_total 2\n",
        "# TYPE tarvod_fleet_messages_buffered gauge\ntarvod_fleet_messages_buffered 4\n",
        "tarvod_fleet_messages_dropped_total 1\n", "tarvod_fleet_messages_received_total 8\n",
        "tarvod_fleet_duplicates_skipped_total 3\n", "tarvod_fleet_messages_refused_total 6\n"}) {
    EXPECT_THAT(fleet, HasSubstr(sample));
  }
}

// node_exporter's textfile collector reads the 0.0.4 text format, in which a counter's
// family has its samples' name, and a UNIT line is only a comment.
TEST(Metrics, TextFormatNamesCounterFamiliesAsTheirSamples) {
  const std::string text = FormatMetrics(Snapshot(), MetricsFormat::kPrometheusText);
  EXPECT_THAT(text, HasSubstr("# HELP tarvod_events_total Events"));
  EXPECT_THAT(text, HasSubstr("# TYPE tarvod_events_total counter\n"
                              "tarvod_events_total{source=\"socket\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE tarvod_uptime_seconds gauge\ntarvod_uptime_seconds 12.5\n"));
  EXPECT_THAT(text, Not(HasSubstr("# UNIT")));
  EXPECT_THAT(text, Not(HasSubstr("# EOF")));
  // The metrics file's writer formats into the buffer of its last text: nothing of it stays.
  std::string reused = text + text;
  FormatMetrics(Snapshot(), MetricsFormat::kPrometheusText, reused);
  EXPECT_EQ(reused, text);
}

// In both formats every sample follows the HELP and TYPE of its own family, and no family or
// series appears twice.
TEST(Metrics, EverySeriesAppearsOnceUnderItsFamily) {
  MetricsSnapshot snapshot = Snapshot();
  snapshot.fleet = MetricsSnapshot::Fleet{};
  // Two rules of one file with one name (or none: "(null)") would be one series twice.
  std::vector<RuleStats> rules = kRules;
  rules.push_back({{"count", "/r/a.plist"}, {2, 0}});
  std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    return a.file != b.file ? a.file < b.file : a.name < b.name;
  });
  snapshot.rules = Counters(rules);
  for (const MetricsFormat format : {MetricsFormat::kOpenMetrics, MetricsFormat::kPrometheusText}) {
    const std::string text = FormatMetrics(snapshot, format);
    EXPECT_THAT(text, HasSubstr("tarvod_rule_runs_total{rule=\"count\",file=\"/r/a.plist\"} 3\n"));
    std::set<std::string> families;
    std::set<std::string> series;
    std::string family;
    bool typed = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("# HELP ")) {
        family = line.substr(7, line.find(' ', 7) - 7);
        EXPECT_TRUE(families.insert(family).second) << family;
        typed = false;
      } else if (line.starts_with("# TYPE ")) {
        EXPECT_TRUE(line.starts_with("# TYPE " + family + " ")) << line;
        typed = true;
      } else if (!line.starts_with("#")) {
        EXPECT_TRUE(typed) << line;
        EXPECT_TRUE(line.starts_with(family)) << line << " under " << family;
        const std::string key = line.substr(0, line.rfind(' '));
        EXPECT_TRUE(series.insert(key).second) << key;
      }
    }
    EXPECT_EQ(families.size(), 16u + 8u);  // the fleet's eight included
  }
}

TEST(Metrics, LabelValuesAreEscapedAndValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"stray \x80\xBF", "stray \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong3 \xE0\x80\xAF", "overlong3 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"too high \xF4\x90\x80\x80", "too high \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [name, label] : cases) {
    MetricsSnapshot snapshot;
    snapshot.rules = Counters({{{name, "f\"\\\n"}, {1, 1}}});
    const std::string text = FormatMetrics(snapshot, MetricsFormat::kOpenMetrics);
    EXPECT_THAT(
        text, HasSubstr("tarvod_rule_runs_total{rule=\"" + label + "\",file=\"f\\\"\\\\\\n\"} 1\n"))
        << name;
  }
}

// The metrics file's writer keeps one formatter: counts that change under the same rules,
// and then another list of rules, give the text a fresh one gives. A series whose rules have
// not run is left out.
TEST(Metrics, AFormatterUsedAgainWritesWhatAFreshOneWrites) {
  MetricsFormatter formatter;
  std::string text;
  MetricsSnapshot snapshot = Snapshot();
  const auto check = [&](const char* step) {
    for (const MetricsFormat format :
         {MetricsFormat::kPrometheusText, MetricsFormat::kOpenMetrics}) {
      formatter.format(snapshot, format, text);
      EXPECT_EQ(text, FormatMetrics(snapshot, format)) << step;
      EXPECT_THAT(text, Not(HasSubstr("idle"))) << step;
    }
  };
  check("first");
  snapshot.rules.counts = {{9, 3}, {2, 2}};
  check("counted since");
  snapshot.rules = Counters({{{"new", "/r/b.plist"}, {1, 0}}, {{"idle", "/r/b.plist"}, {}}});
  check("reloaded");
  EXPECT_THAT(text, HasSubstr("tarvod_rule_runs_total{rule=\"new\",file=\"/r/b.plist\"} 1\n"));
}

// The merge above relies on the counters coming out by file, then name, whatever order the
// rules were listed and ran in, a rule of a replaced rulebase (run, but not listed) included.
// A rule listed under two types is one rule; one that has not run has no counters to show;
// a reload forgets them.
TEST(Metrics, RuleCountersComeOutByFileThenName) {
  const auto rule = [](const char* name, const char* file) {
    return std::make_shared<const Rule>(
        Rule{{"name", plist::Value(name)}, {"filePath", plist::Value(file)}});
  };
  const RulePtr rules[] = {rule("b", "/2"), rule("a", "/2"), rule("z", "/1"), rule("a", "/2"),
                           rule("idle", "/1")};
  const RulePtr replaced = rule("old", "/1");
  Rulebase rulebase;
  rulebase["x"].rules = {rules[0], rules[1], rules[4]};
  rulebase["x.y"].rules = {rules[2], rules[3], rules[0]};
  EngineStats stats(ActionCodeLimit());
  stats.setRules(&rulebase);
  for (const int i : {0, 1, 2, 3}) stats.ruleRan(*rules[i], true, 0);
  stats.ruleRan(*rules[0], false, 0);
  stats.ruleRan(*replaced, true, 0);
  std::vector<std::string> order;
  for (const RuleStats& each : stats.rules()) {
    order.push_back(each.file + " " + each.name + " " + std::to_string(each.runs));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/1 old 1", "/1 z 1", "/2 a 1", "/2 a 1", "/2 b 2"}));
  RuleCounters counters;
  stats.takeRuleCounters(counters);
  EXPECT_EQ(counters.names->size(), 6u);
  EXPECT_EQ(counters.counts.size(), 6u);
  stats.setRules(nullptr);
  EXPECT_TRUE(stats.rules().empty());
}

class MetricsFileTest : public ::testing::Test {
 protected:
  FakeClock clock{1000};
  FakeTimers timers{clock};
  FakeFiles files;
  testing::LogCapture log{0};
  int calls = 0;

  std::unique_ptr<TimerHandle> start(plist::Dictionary configuration) {
    return StartMetricsTextfile(configuration, timers, files, [this](std::string& text) {
      text = "text " + std::to_string(++calls) + "\n";
    });
  }
};

TEST_F(MetricsFileTest, IsWrittenAtStartThenEveryIntervalReadableByAll) {
  const auto timer = start(
      {{"metricsTextfilePath", "/m/tarvod.prom"}, {"metricsInterval", plist::Value::Integer(15)}});
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(files.files["/m/tarvod.prom"], "text 1\n");
  EXPECT_EQ(files.modes["/m/tarvod.prom"], 0644u);
  timers.advance(14);
  EXPECT_EQ(calls, 1);
  timers.advance(1);
  EXPECT_EQ(files.files["/m/tarvod.prom"], "text 2\n");
  timers.advance(30);
  EXPECT_EQ(files.files["/m/tarvod.prom"], "text 4\n");
}

TEST_F(MetricsFileTest, IsOffWithoutAPathAndDefaultsToAMinute) {
  EXPECT_EQ(start({{"metricsInterval", plist::Value::Integer(5)}}), nullptr);
  EXPECT_TRUE(files.files.empty());

  const std::optional<plist::Value> intervals[] = {std::nullopt, plist::Value(""),
                                                   plist::Value::Integer(0), plist::Value("0.5"),
                                                   plist::Value::Integer(-60)};
  for (const std::optional<plist::Value>& interval : intervals) {
    calls = 0;
    plist::Dictionary configuration{{"metricsTextfilePath", "/m/tarvod.prom"}};
    if (interval) configuration.set("metricsInterval", *interval);
    const auto timer = start(configuration);
    if (interval) {
      EXPECT_THAT(log.text(), HasSubstr("metricsInterval \"" + interval->textForm() +
                                        "\" is not a number of seconds of at least 1; using 60\n"));
    }
    timers.advance(59);
    EXPECT_EQ(calls, 1);
    timers.advance(1);
    EXPECT_EQ(calls, 2);
  }
}

// tarvodctl check refuses what StartMetricsTextfile refuses.
TEST_F(MetricsFileTest, CheckKnowsTheKeysAndRefusesAnIntervalBelowOneSecond) {
  const std::string path = log.directory() + "/tarvod.plist";
  std::ofstream(path) << "{ config = { metricsTextfilePath = \"/m/t.prom\"; metricsInterval = "
                         "\"0.5\"; metricsIntervl = 5; }; }";
  std::vector<Problem> problems;
  CheckConfiguration(path, problems);
  std::vector<std::string> found;
  for (const Problem& problem : problems) found.push_back(problem.keyPath + ": " + problem.message);
  EXPECT_EQ(found, (std::vector<std::string>{
                       "config.metricsInterval: must be at least 1 second; 60 is used",
                       "config.metricsIntervl: unknown key, ignored (did you mean "
                       "\"metricsInterval\"?)"}));
}

// A failed write is logged at level 0 and tried again at the next interval.
TEST_F(MetricsFileTest, AFailedWriteIsLoggedAndRetried) {
  files.failOn("write", "/m/tarvod.prom", ENOSPC);
  const auto timer = start({{"metricsTextfilePath", "/m/tarvod.prom"}});
  EXPECT_THAT(log.text(), HasSubstr("Can't write the metrics file /m/tarvod.prom: write "
                                    "/m/tarvod.prom: No space left on device"));
  EXPECT_FALSE(files.files.contains("/m/tarvod.prom"));
  files = FakeFiles();
  timers.advance(60);
  EXPECT_EQ(files.files["/m/tarvod.prom"], "text 2\n");
}

}  // namespace
}  // namespace tarvod
