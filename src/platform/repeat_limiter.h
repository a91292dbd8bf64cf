// Keeps floods of log lines from filling the disk. RepeatLimiter folds a line that repeats one
// text; LogBudget bounds what all lines together may write, whatever their texts.
//
// RepeatLimiter: the first line with a given text is
// written, the same text again within the interval after it is only counted, and when the
// interval ends one summary line reports the count. Lines of different texts are never counted
// together. Not thread-safe: the owner serialises every call (the error log holds its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace tarvod {

inline constexpr double kDefaultLogRepeatInterval = 10.0;
// Texts followed at once. When a new text comes and all are in use, the oldest window ends
// early (with its summary), so memory stays bounded whatever the daemon logs.
inline constexpr size_t kMaxRepeatKeys = 1024;

class RepeatLimiter {
 public:
  // clock must outlive the limiter. An interval of 0 or less turns the limit off.
  RepeatLimiter(const Clock& clock, double intervalSeconds, size_t maxKeys = kMaxRepeatKeys);
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Applies to the windows already open as well.
  void setInterval(double seconds) { mInterval = seconds; }
  double interval() const { return mInterval; }

  // True when a line with this text is to be written; false when it repeats a text written less
  // than the interval ago and was counted instead. Summary lines of the windows that had ended
  // are appended to summaries first; they belong in the log before this text.
  bool admit(std::string_view text, std::vector<std::string>& summaries);
  // Appends the summary lines of the windows that have ended, and forgets their texts.
  void collectEnded(std::vector<std::string>& summaries);
  // Ends every window now (the log is closing): appends their summary lines.
  void collectAll(std::vector<std::string>& summaries);
  // When the earliest open window ends, in the clock's seconds; nullopt when none is open.
  std::optional<double> nextEnd() const;

 private:
  struct Window {
    std::string text;
    double start = 0;
    uint64_t repeats = 0;
  };
  // Removes the oldest window, appending its summary when it counted repeats.
  void close(std::vector<std::string>& summaries);
  void collectEndedAt(double now, std::vector<std::string>& summaries);

  const Clock& mClock;
  double mInterval;
  const size_t mMaxKeys;
  // Open windows in the order they opened, which is also the order in which they end.
  std::list<Window> mWindows;
  // Each open window by its text; the key views the text held in the list node.
  std::unordered_map<std::string_view, std::list<Window>::iterator> mByText;
};

// Defaults of the total budget (configuration keys logRateLimitInterval, logRateLimitBurst,
// logRateLimitBytes): at most 1000 lines and 256 KiB in 30 seconds, about 0.5 MiB a minute.
inline constexpr double kDefaultLogRateLimitInterval = 30.0;
inline constexpr uint64_t kDefaultLogRateLimitBurst = 1000;
inline constexpr uint64_t kDefaultLogRateLimitBytes = 256 * 1024;
// Kinds of message counted apart while lines are suppressed; the rest are counted together.
inline constexpr size_t kMaxSuppressedFormats = 64;

// Within each interval (which opens with the first line after the last one ended) at most
// `lines` lines and `bytes` bytes are written; past either, lines are suppressed and counted
// by the format they were written with, not by their text (texts that differ in one character
// are still one kind of message), and when the interval ends one line per format follows:
// "Suppressed N messages like \"FORMAT\" in the last S s". Not thread-safe, as RepeatLimiter.
class LogBudget {
 public:
  // An interval of 0 or less, or a burst of 0 lines, turns the budget off; 0 bytes: no bound
  // on bytes.
  LogBudget(const Clock& clock, double intervalSeconds, uint64_t lines, uint64_t bytes);
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // The interval under way ends first, with its summaries.
  void configure(double intervalSeconds, uint64_t lines, uint64_t bytes,
                 std::vector<std::string>& summaries);

  // True when a line of `bytes` bytes (its newline included) written with format may be
  // written; false when it is suppressed and counted. The summaries of an interval that had
  // ended are appended first.
  bool admit(const char* format, size_t bytes, std::vector<std::string>& summaries);
  void collectEnded(std::vector<std::string>& summaries);
  void collectAll(std::vector<std::string>& summaries);
  // When the interval under way ends, if it suppressed anything (only then is there a summary
  // to write); nullopt otherwise.
  std::optional<double> nextEnd() const;

 private:
  bool enabled() const { return mInterval > 0 && mLines > 0; }
  void close(std::vector<std::string>& summaries);

  const Clock& mClock;
  double mInterval;
  uint64_t mLines;
  uint64_t mBytes;
  bool mOpen = false;  // an interval is under way
  double mStart = 0;
  uint64_t mLinesWritten = 0;
  uint64_t mBytesWritten = 0;
  // The formats suppressed in this interval, in the order first seen, with their counts.
  std::vector<std::pair<std::string, uint64_t>> mSuppressed;
  std::unordered_map<std::string, size_t> mByFormat;
  uint64_t mOthers = 0;  // suppressed beyond kMaxSuppressedFormats formats
};

}  // namespace tarvod
