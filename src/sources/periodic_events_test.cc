/*
 * Tests CreatePeriodicEvents against a fake clock and fake timers. Each test builds a
 * "periodicEvents" configuration, moves the fake timers forward, and compares what the monitor
 * dispatched and when. The fixture's dispatch hook records every event together with the fake
 * clock's time in fired_, so a test reads back both. The daily test switches the process time zone
 * with ZoneScope and compares instants as local text with their offsets. The second test finds
 * refused entries by the log lines they leave, counts firings over ten minutes, and checks that
 * cancelling stops all firings.
 */
#include "sources/periodic_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/testing/fake_timers.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using plist::Dictionary;
using plist::Value;

// An instant written with its zone offset, so that each expectation states the local time
// and the offset in force.
double At(const char* text) { return plist::ParseDate(text).value().secondsSince2001; }

// Fired and expected instants both pass through here, so they compare in one text form and a
// mismatch prints readable local times rather than second counts.
std::string Local(double instant) { return plist::FormatDate(plist::Date{instant}, true); }

// TZ is set for one loop iteration, and tzset is called so the C library's local-time conversions
// see the new zone; the destructor unsets TZ and calls tzset again, returning to the system's
// zone.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    unsetenv("TZ");
    tzset();
  }
};

struct Fired {
  double at;
  Dictionary event;
};

class PeriodicEventsTest : public ::testing::Test {
 protected:
  // The hook keeps the fixture pointer and reads clock_ only when an event is dispatched, so the
  // time recorded for each event is the fake clock's time at that moment.
  static MonitorHooks Record(PeriodicEventsTest* test) {
    MonitorHooks hooks;
    hooks.dispatch = [test](const Dictionary& event) {
      test->fired_.push_back({test->clock_.now(), event});
    };
    return hooks;
  }

  RunningTimers Create(const Value& entries) {
    return CreatePeriodicEvents(Dictionary{{"periodicEvents", entries}}, monitor_, timers_, clock_);
  }

  testing::LogCapture capture_{4};
  FakeClock clock_;
  // timers_ is built from clock_, so clock_ must stay declared above it.
  FakeTimers timers_{clock_};
  Monitor monitor_{Record(this)};
  std::vector<Fired> fired_;
};

TEST_F(PeriodicEventsTest, DailyTimersKeepTheirLocalHourAcrossClockChanges) {
  // startTime is in minutes after local midnight: 90 is 01:30, 150 is 02:30, 180 is 03:00, 240 is
  // 04:00, and 0 is midnight.
  const std::tuple<const char*, const char*, int, std::vector<const char*>> cases[] = {
      // The first firing is always on the following day.
      {"Europe/Berlin", "2026-06-10 23:00:00 +0200", 90, {"2026-06-11 01:30:00 +0200"}},
      {"Europe/Berlin", "2026-06-11 00:30:00 +0200", 90, {"2026-06-12 01:30:00 +0200"}},
      {"Europe/Berlin", "2026-06-11 00:30:00 +0200", 0, {"2026-06-12 00:00:00 +0200"}},
      // Spring forward on 29 March, fall back on 25 October.
      {"Europe/Berlin",
       "2026-03-27 12:00:00 +0100",
       180,
       {"2026-03-28 03:00:00 +0100", "2026-03-29 03:00:00 +0200", "2026-03-30 03:00:00 +0200"}},
      {"Europe/Berlin", "2026-03-29 12:00:00 +0200", 0, {"2026-03-30 00:00:00 +0200"}},
      {"Europe/Berlin",
       "2026-10-24 12:00:00 +0200",
       180,
       {"2026-10-25 03:00:00 +0100", "2026-10-26 03:00:00 +0100"}},
      // 02:30 comes twice on 25 October; the timer fires once that day.
      {"Europe/Berlin",
       "2026-10-23 12:00:00 +0200",
       150,
       {"2026-10-24 02:30:00 +0200", "2026-10-25 02:30:00 +0200", "2026-10-26 02:30:00 +0100"}},
      {"America/New_York",
       "2026-03-07 12:00:00 -0500",
       90,
       {"2026-03-08 01:30:00 -0500", "2026-03-09 01:30:00 -0400"}},
      {"America/New_York",
       "2026-10-31 12:00:00 -0400",
       240,
       {"2026-11-01 04:00:00 -0500", "2026-11-02 04:00:00 -0500"}},
  };
  for (const auto& [zone, created, startTime, firings] : cases) {
    const ZoneScope scope(zone);
    // Moves the fake clock to the creation instant by its difference from now; the cases are not
    // in date order, so this difference can be negative.
    clock_.advance(At(created) - clock_.now());
    fired_.clear();
    RunningTimers timers = Create(Value(plist::Array{
        Value(Dictionary{{"eventType", "daily"}, {"startTime", Value::Integer(startTime)}})}));
    // Runs one second past the last expected firing, so that firing is included and the next one,
    // a day later, is not. For example, created at 23:00 with the last firing at 01:30, this
    // advances 2.5 hours and 1 second.
    timers_.advance(At(firings.back()) - clock_.now() + 1);
    std::vector<std::string> got;
    for (const Fired& f : fired_) got.push_back(Local(f.at));
    std::vector<std::string> want;
    // Expected times go through At and Local like the recorded ones, so only the instants are
    // compared, not how their text was written.
    for (const char* f : firings) want.push_back(Local(At(f)));
    EXPECT_EQ(got, want) << zone << " created " << created;
  }
}

TEST_F(PeriodicEventsTest, EntriesBecomeTimersOrAreRefusedByName) {
  // A configuration without the periodicEvents key and one with an empty array both give no
  // timers, but each leaves a different log line.
  EXPECT_TRUE(CreatePeriodicEvents(Dictionary(), monitor_, timers_, clock_).empty());
  EXPECT_TRUE(Create(Value(plist::Array())).empty());
  EXPECT_TRUE(testing::LinesInOrder(
      capture_.text(), {"No Periodic Events configured", "0 Periodic Events configured"}));
  // Only the first three entries are accepted. interval.wins has both keys, and its 60-second
  // startInterval is what counts. The entry with no eventType is still accepted. Log messages
  // number entries from 1.
  RunningTimers timers = Create(Value(plist::Array{
      Value(Dictionary{{"eventType", "every.300"}, {"startInterval", Value::Integer(300)}}),
      Value(Dictionary{{"eventType", "interval.wins"},
                       {"startInterval", Value::Integer(60)},
                       {"startTime", Value::Integer(120)}}),
      Value(Dictionary{{"startInterval", Value::Integer(300)}}),  // no eventType
      Value(Dictionary{{"eventType", "zero"}, {"startInterval", Value::Integer(0)}}),
      Value(Dictionary{{"eventType", "negative"}, {"startInterval", Value::Real(-5)}}),
      Value(Dictionary{{"eventType", "words"}, {"startInterval", "often"}}),
      Value("not a dictionary"),
      // Not read as 5 seconds, nor as a first firing before now.
      Value(Dictionary{{"eventType", "unit"}, {"startInterval", "5m"}}),
      Value(Dictionary{{"eventType", "late"}, {"startTime", Value::Integer(1441)}}),
      Value(Dictionary{{"eventType", "early"}, {"startTime", Value::Integer(-1441)}}),
      Value(Dictionary{{"eventType", "clock"}, {"startTime", "10:30"}}),
  }));
  EXPECT_EQ(timers.size(), 3u);
  const std::string log = capture_.text();
  for (const char* refused :
       {"entry 4 (zero) has startInterval 0", "entry 5 (negative)",
        "entry 6 (words) has startInterval often", "entry 7 is not a",
        "entry 8 (unit) has startInterval 5m", "entry 9 (late) has startTime 1441, not a number",
        "entry 10 (early) has startTime -1441", "entry 11 (clock) has startTime 10:30"}) {
    EXPECT_NE(log.find(refused), std::string::npos) << refused;
  }
  EXPECT_NE(log.find("3 Periodic Events configured"), std::string::npos);

  // The clock starts at 0 here. The 60-second timer fires at 60 through 600, which is 10 times.
  // Each 300-second timer fires at 300 and 600, which is 2 times each. That makes 14 in all. Each
  // dispatched dictionary holds only the eventType, and the untyped entry dispatches an empty one.
  timers_.advance(600);
  std::vector<std::pair<double, Dictionary>> got;
  for (const Fired& f : fired_) got.emplace_back(f.at, f.event);
  const Dictionary every{{"eventType", "every.300"}};
  const Dictionary wins{{"eventType", "interval.wins"}};
  // ASSERT rather than EXPECT, so the counts below never run on a list of the wrong length.
  ASSERT_EQ(got.size(), 14u);  // 10 of interval.wins, 2 of every.300, 2 without a type
  EXPECT_EQ(std::count(got.begin(), got.end(), std::make_pair(300.0, every)), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::make_pair(600.0, every)), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::make_pair(60.0, wins)), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::make_pair(300.0, Dictionary())), 1);

  // After cancelling, an hour of fake time must fire nothing.
  CancelPeriodicEvents(timers);
  fired_.clear();
  timers_.advance(3600);
  EXPECT_TRUE(fired_.empty());
}

}  // namespace
}  // namespace tarvod
