/*
 * Turns the periodicEvents configuration into timers that raise events through the Monitor.
 * Interval entries become repeating timers. Daily entries become wall-clock timers whose next
 * deadline is recomputed from the local calendar after each firing. Invalid entries are logged by
 * their 1-based position and skipped, so the remaining entries still get timers.
 */
#include "sources/periodic_events.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

constexpr int64_t kMinutesPerDay = 24 * 60;

// A number, or a string that is one number and nothing else: "5m" is not read as 5.
bool IsWholeNumber(const plist::Value& value) {
  if (value.isNumber()) return true;
  if (!value.isString() || value.string().empty()) return false;
  // A string passes only when strtod consumes all of it. " 5" passes, since leading space is
  // skipped, while "5m" and "5 " fail.
  char* end = nullptr;
  std::strtod(value.string().c_str(), &end);
  return *end == '\0';
}

}  // namespace

double FirstDailyFiring(double now, int32_t startTime) { return LocalDayTime(now, 1, startTime); }

double NextDailyFiring(double fired, double now, int32_t startTime) {
  // This folds startTime into 0..1439. For example, -60 gives ((-60 % 1440) + 1440) % 1440 = 1380,
  // which is 23:00.
  const int64_t minutes = ((startTime % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
  // Starting from the later of fired and now lets a timer that fell behind skip its missed days
  // instead of firing for each one.
  const double after = std::max(fired, now);
  double next = LocalDayTime(after, 0, minutes);
  // Never twice on one calendar day, even when a clock change repeats the hour.
  if (next <= after || LocalDayTime(next, 0, 0) <= LocalDayTime(fired, 0, 0)) {
    next = LocalDayTime(after, 1, minutes);
  }
  return next;
}

RunningTimers CreatePeriodicEvents(const plist::Dictionary& configuration, Monitor& monitor,
                                   Timers& timers, const Clock& clock) {
  RunningTimers running;
  const plist::Value* entries = configuration.find("periodicEvents");
  if (entries == nullptr) {
    LogMessage(3, "No Periodic Events configured");
    return running;
  }
  if (!entries->isArray()) {
    LogMessage(0, "CreatePeriodicEvents: periodicEvents is not an array; no timer created");
    return running;
  }
  // The index is raised before any skip, so every message names the entry's position in the array.
  size_t index = 0;
  for (const plist::Value& item : entries->array()) {
    ++index;
    const plist::Dictionary* entry = item.asDictionary();
    if (entry == nullptr) {
      LogMessage(0, "CreatePeriodicEvents: entry %zu is not a dictionary; no timer created", index);
      continue;
    }
    const plist::Value* type = entry->find("eventType");
    const std::string typeText = type ? type->textForm() : "(null)";
    LogMessage(4, "\nCreatePeriodicEvents: creating timer for %s\n", typeText.c_str());
    plist::Dictionary event;
    // Without an eventType, the event is an empty dictionary.
    if (type) event.set("eventType", *type);

    std::unique_ptr<TimerHandle> timer;
    if (const plist::Value* interval = entry->find("startInterval")) {
      double period = interval->numberValue();
      // The negated comparison also rejects NaN, and isfinite rejects infinity.
      if (!IsWholeNumber(*interval) || !(period > 0) || !std::isfinite(period)) {
        LogMessage(0,
                   "CreatePeriodicEvents: entry %zu (%s) has startInterval %s, not a positive "
                   "number of seconds; no timer created",
                   index, typeText.c_str(), interval->textForm().c_str());
        continue;
      }
      // For example, 0.05 is raised to 0.1 and logged at level 1.
      if (period < kMinimumPeriodicInterval) {
        LogMessage(1, "CreatePeriodicEvents: entry %zu (%s): startInterval %g raised to %g", index,
                   typeText.c_str(), period, kMinimumPeriodicInterval);
        period = kMinimumPeriodicInterval;
      }
      // Each timer keeps its own copy of the event; the Monitor is referenced.
      timer = timers.repeating(period, [&monitor, event] { monitor.periodicEvent(event); });
    } else {
      const plist::Value* time = entry->find("startTime");
      // Further than a day from midnight, the first firing would fall before now: at once.
      if (time != nullptr && (!IsWholeNumber(*time) || time->numberValue() < -kMinutesPerDay ||
                              time->numberValue() > kMinutesPerDay)) {
        LogMessage(0,
                   "CreatePeriodicEvents: entry %zu (%s) has startTime %s, not a number of "
                   "minutes from -1440 to 1440; no timer created",
                   index, typeText.c_str(), time->textForm().c_str());
        continue;
      }
      const auto startTime = static_cast<int32_t>(
          std::clamp<int64_t>(time ? time->integerValue() : 0, INT32_MIN, INT32_MAX));
      // An absent startTime counts as 0: local midnight.
      const double first = FirstDailyFiring(clock.now(), startTime);
      timer =
          timers.wallClock(first, [&monitor, &clock, event, startTime, fired = first]() mutable {
            monitor.periodicEvent(event);
            fired = NextDailyFiring(fired, clock.now(), startTime);
            return fired;
          });
    }
    // A timer that cannot be created is logged and left out, so `running` may hold fewer timers
    // than there are entries.
    if (!timer) {
      LogMessage(0, "CreatePeriodicEvents: entry %zu (%s): the timer cannot be created", index,
                 typeText.c_str());
      continue;
    }
    running.push_back(std::move(timer));
  }
  LogMessage(3, "%d Periodic Events configured", static_cast<int>(running.size()));
  return running;
}

// Clearing the vector destroys each handle, which cancels its timer.
void CancelPeriodicEvents(RunningTimers& timers) { timers.clear(); }

}  // namespace tarvod
