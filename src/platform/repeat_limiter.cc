/*
 * Two limiters for log lines, each handing its summary lines back through a caller's vector.
 * RepeatLimiter lets the first line of each text through and counts later identical ones until
 * that text's window, mInterval seconds from its first line, ends; windows sit in opening order,
 * so the front is the oldest, and mByText finds a text's window. LogBudget admits lines up to a
 * line and byte budget per interval, then counts suppressed ones by format. Callers use nextEnd to
 * learn when collectEnded next has something to close.
 */
#include "platform/repeat_limiter.h"

#include <cstdio>
#include <string_view>

namespace tarvod {

RepeatLimiter::RepeatLimiter(const Clock& clock, double intervalSeconds, size_t maxKeys)
    : mClock(clock), mInterval(intervalSeconds), mMaxKeys(maxKeys > 0 ? maxKeys : 1) {}

void RepeatLimiter::close(std::vector<std::string>& summaries) {
  // Callers ensure at least one window is open.
  const Window& oldest = mWindows.front();
  if (oldest.repeats > 0) {
    char tail[96];
    std::snprintf(tail, sizeof tail, " repeated %llu times in the last %g s",
                  static_cast<unsigned long long>(oldest.repeats), mInterval);
    summaries.push_back(oldest.text + tail);
  }
  // The map entry goes before the window it points to.
  mByText.erase(oldest.text);
  mWindows.pop_front();
}

void RepeatLimiter::collectEnded(std::vector<std::string>& summaries) {
  if (!mWindows.empty()) collectEndedAt(mClock.monotonic(), summaries);
}

void RepeatLimiter::collectEndedAt(double now, std::vector<std::string>& summaries) {
  // The same sum as nextEnd, so that a wait until nextEnd always finds its window ended.
  while (!mWindows.empty() && now >= mWindows.front().start + mInterval) close(summaries);
}

void RepeatLimiter::collectAll(std::vector<std::string>& summaries) {
  while (!mWindows.empty()) close(summaries);
}

bool RepeatLimiter::admit(std::string_view text, std::vector<std::string>& summaries) {
  if (mInterval <= 0) {
    collectAll(summaries);  // windows opened before the limit was turned off
    return true;
  }
  const double now = mClock.monotonic();
  collectEndedAt(now, summaries);
  // A text already in a window is counted, not written.
  if (const auto found = mByText.find(text); found != mByText.end()) {
    ++found->second->repeats;
    return false;
  }
  // At capacity the oldest window closes early, so its summary may cover less than the interval.
  if (mWindows.size() >= mMaxKeys) close(summaries);
  mWindows.push_back(Window{std::string(text), now, 0});
  mByText.emplace(mWindows.back().text, std::prev(mWindows.end()));
  return true;
}

std::optional<double> RepeatLimiter::nextEnd() const {
  if (mWindows.empty()) return std::nullopt;
  return mWindows.front().start + mInterval;
}

namespace {

// A format as a summary quotes it: on one line, its quotes and backslashes escaped, and cut
// (formats are the daemon's own, but a line must stay a line).
std::string QuotedFormat(std::string_view format) {
  constexpr size_t kMaxShown = 200;
  std::string out;
  // Example: a 250-character format shows its first 200 characters, then "...".
  for (const char c : format.substr(0, kMaxShown)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (format.size() > kMaxShown) out += "...";
  return out;
}

}  // namespace

LogBudget::LogBudget(const Clock& clock, double intervalSeconds, uint64_t lines, uint64_t bytes)
    : mClock(clock), mInterval(intervalSeconds), mLines(lines), mBytes(bytes) {}

void LogBudget::configure(double intervalSeconds, uint64_t lines, uint64_t bytes,
                          std::vector<std::string>& summaries) {
  collectAll(summaries);
  mInterval = intervalSeconds;
  mLines = lines;
  mBytes = bytes;
}

void LogBudget::close(std::vector<std::string>& summaries) {
  char tail[64];
  // The tail closes the quote opened before the format.
  std::snprintf(tail, sizeof tail, "\" in the last %g s", mInterval);
  for (const auto& [format, count] : mSuppressed) {
    summaries.push_back("Suppressed " + std::to_string(count) + " messages like \"" +
                        QuotedFormat(format) + tail);
  }
  if (mOthers > 0) {
    std::snprintf(tail, sizeof tail, " in the last %g s", mInterval);
    summaries.push_back("Suppressed " + std::to_string(mOthers) + " other messages" + tail);
  }
  mSuppressed.clear();
  mByFormat.clear();
  mOthers = 0;
  mOpen = false;
  mLinesWritten = 0;
  mBytesWritten = 0;
}

void LogBudget::collectEnded(std::vector<std::string>& summaries) {
  // One window covers every line and opens at the first admit after a close.
  if (mOpen && mClock.monotonic() >= mStart + mInterval) close(summaries);
}

void LogBudget::collectAll(std::vector<std::string>& summaries) {
  if (mOpen) close(summaries);
}

bool LogBudget::admit(const char* format, size_t bytes, std::vector<std::string>& summaries) {
  if (!enabled()) {
    collectAll(summaries);
    return true;
  }
  collectEnded(summaries);
  if (!mOpen) {
    mOpen = true;
    mStart = mClock.monotonic();
  }
  // A byte budget of 0 means no byte limit. Example: with 100 lines, the 101st line of a window is
  // suppressed.
  if (mLinesWritten < mLines && (mBytes == 0 || mBytesWritten + bytes <= mBytes)) {
    ++mLinesWritten;
    mBytesWritten += bytes;
    return true;
  }
  const std::string key(format);
  if (const auto found = mByFormat.find(key); found != mByFormat.end()) {
    ++mSuppressed[found->second].second;
  } else if (mSuppressed.size() < kMaxSuppressedFormats) {
    // The map stores an index into mSuppressed, so summaries keep first-seen order.
    mByFormat.emplace(key, mSuppressed.size());
    mSuppressed.emplace_back(key, 1);
  } else {
    ++mOthers;
  }
  return false;
}

std::optional<double> LogBudget::nextEnd() const {
  // A window that suppressed nothing has no end to wait for; its counters are only reset whenever
  // a later collect closes it.
  if (!mOpen || (mSuppressed.empty() && mOthers == 0)) return std::nullopt;
  return mStart + mInterval;
}

}  // namespace tarvod
