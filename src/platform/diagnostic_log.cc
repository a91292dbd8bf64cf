#include "platform/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/repeat_limiter.h"
#include "platform/worker_thread.h"

namespace tarvod {
namespace {

std::atomic<int64_t> gDebugLevel{0};

// Level-0 lines are written at every debug level, so a failure that recurs on every event
// floods the log with them; they go through the repeat limiter. The higher levels are traces
// the operator asks for, whose every line is needed to follow a rule, and are never limited.
constexpr int64_t kHighestLimitedLevel = 0;

// The error log. mLock guards the descriptor (-1 while no error log is attached), the repeat
// limiter, the budget and the state of the summary writer; it is never held across a write,
// so that a log file that is slow to take a line holds up only the thread writing it. Lines
// are formatted before the lock is taken and written after it is released, each with one
// write() to a descriptor opened O_APPEND, which the kernel keeps whole for regular files.
struct ErrorLog {
  ~ErrorLog();

  Mutex mLock;
  int mFd GUARDED_BY(mLock) = -1;
  // Writers that took mFd under the lock and are writing to it without: CloseLogs closes the
  // descriptor only once they are done, so that no line lands in a file opened later under
  // the same number.
  std::atomic<int> mWriters{0};
  const Clock& mClock = Clock::System();
  RepeatLimiter mRepeats GUARDED_BY(mLock){mClock, kDefaultLogRepeatInterval};
  LogBudget mBudget GUARDED_BY(mLock){mClock, kDefaultLogRateLimitInterval,
                                      kDefaultLogRateLimitBurst, kDefaultLogRateLimitBytes};
  // The limiter's summary lines, waiting to be written.
  std::vector<std::string> mSummaries GUARDED_BY(mLock);
  // Writes a window's summary when the window ends and no further line comes to do it.
  // Started at the first repeat that is counted; stopped by CloseLogs.
  std::thread mSummaryWriter GUARDED_BY(mLock);
  CondVar mWindowsChanged;
  bool mWriterIdle GUARDED_BY(mLock) = false;  // the writer waits for a window to open
  bool mStopWriter GUARDED_BY(mLock) = false;
};

ErrorLog gErrorLog;

std::atomic<int> gEventLogFd{-1};
std::atomic<uint64_t> gSuppressedLines{0};

// Writes all of the bytes, retrying short writes and interruptions. A failing log file
// (disk full, device error) must never stop the daemon, so errors are dropped here.
void WriteFully(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// What one writer takes out under the lock to write after releasing it: the summary lines
// handed out so far and the descriptor, borrowed (see ErrorLog::mWriters). No descriptor
// while no error log is attached; the summaries are then dropped.
struct Borrowed {
  int fd = -1;
  std::vector<std::string> summaries;
};

Borrowed Borrow(ErrorLog& log) REQUIRES(log.mLock) {
  Borrowed borrowed;
  if (log.mFd < 0) {
    log.mSummaries.clear();
    return borrowed;
  }
  borrowed.fd = log.mFd;
  borrowed.summaries.swap(log.mSummaries);
  log.mWriters.fetch_add(1);
  return borrowed;
}

// Writes the borrowed summaries, then line (length bytes, its newline included), and gives
// the descriptor back. Called without the lock.
void WriteBorrowed(ErrorLog& log, Borrowed& borrowed, const char* line = nullptr,
                   size_t length = 0) {
  if (borrowed.fd < 0) return;
  for (std::string& summary : borrowed.summaries) {
    summary += '\n';
    WriteFully(borrowed.fd, summary.data(), summary.size());
  }
  if (line != nullptr) WriteFully(borrowed.fd, line, length);
  if (log.mWriters.fetch_sub(1) == 1) log.mWriters.notify_all();
}

// Waits until no writer holds a descriptor borrowed before mFd changed.
void WaitForWriters(ErrorLog& log) {
  for (int writers = log.mWriters.load(); writers != 0; writers = log.mWriters.load()) {
    log.mWriters.wait(writers);
  }
}

void RunSummaryWriter(ErrorLog& log) {
  MutexLock lock(log.mLock);
  while (!log.mStopWriter) {
    std::optional<double> end = log.mRepeats.nextEnd();
    if (const std::optional<double> budgetEnd = log.mBudget.nextEnd()) {
      end = end ? std::min(*end, *budgetEnd) : *budgetEnd;
    }
    if (!end) {
      log.mWriterIdle = true;
      log.mWindowsChanged.wait(log.mLock);
      log.mWriterIdle = false;
      continue;
    }
    const double wait = *end - log.mClock.monotonic();
    if (wait > 0) {
      log.mWindowsChanged.waitUntil(log.mLock, DeadlineAfter(wait));
      continue;
    }
    log.mRepeats.collectEnded(log.mSummaries);
    log.mBudget.collectEnded(log.mSummaries);
    Borrowed borrowed = Borrow(log);
    lock.unlock();
    WriteBorrowed(log, borrowed);
    lock.lock();
  }
}

// Stops the summary writer and waits for it. Called without mLock.
void StopSummaryWriter(ErrorLog& log) {
  std::thread writer;
  {
    MutexLock lock(log.mLock);
    log.mStopWriter = true;
    writer = std::move(log.mSummaryWriter);
  }
  log.mWindowsChanged.notifyAll();
  if (writer.joinable()) writer.join();
  MutexLock lock(log.mLock);
  log.mStopWriter = false;
}

ErrorLog::~ErrorLog() { StopSummaryWriter(*this); }

constexpr int kLogOpenFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A failed open as its error number and that number's text.
Status ErrnoStatus(int error) { return Status::Error(error, std::strerror(error)); }

bool IsLogDestination(const struct stat& file) {
  if (S_ISREG(file.st_mode)) return true;
  struct stat null {};
  return S_ISCHR(file.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         file.st_rdev == null.st_rdev;
}

}  // namespace

void SetDebugLevel(int64_t level) { gDebugLevel.store(level, std::memory_order_relaxed); }
int64_t DebugLevel() { return gDebugLevel.load(std::memory_order_relaxed); }

namespace {

// The rule this thread is running, while a RuleMessageScope is open.
thread_local const std::string* tRuleName = nullptr;
thread_local const std::string* tRuleFile = nullptr;
thread_local uint64_t tRuleProblems = 0;

// Problems raised while a rule runs are written at these levels; traces use the higher ones.
constexpr int64_t kHighestRuleProblemLevel = 1;

}  // namespace

RuleMessageScope::RuleMessageScope(const std::string& name, const std::string& file)
    : mName(tRuleName), mFile(tRuleFile) {
  tRuleName = &name;
  tRuleFile = &file;
}

RuleMessageScope::~RuleMessageScope() {
  tRuleName = mName;
  tRuleFile = mFile;
}

uint64_t RuleProblemCount() { return tRuleProblems; }

namespace {

// Level-0 lines, the ones written at every debug level, are limited twice: by their text
// (RepeatLimiter) and all together (LogBudget); milestone lines by neither.
void WriteLogLine(int64_t level, bool milestone, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

void WriteLogLine(int64_t level, bool milestone, const char* format, va_list args) {
  if (tRuleName != nullptr && level <= kHighestRuleProblemLevel) ++tRuleProblems;
  if (level > gDebugLevel.load(std::memory_order_relaxed)) return;
  ErrorLog& log = gErrorLog;
  // The text, then its newline, formatted on this thread's stack without the lock.
  char line[kMaxLogMessageBytes + 2];
  const int n = std::vsnprintf(line, kMaxLogMessageBytes + 1, format, args);
  size_t length = 0;
  if (n > 0) length = std::min(static_cast<size_t>(n), kMaxLogMessageBytes);
  if (tRuleName != nullptr && level <= kHighestRuleProblemLevel) {
    // The message text stays first; the rule follows, cutting the text rather than itself.
    const std::string rule = " (rule \"" + *tRuleName + "\" in " + *tRuleFile + ")";
    const size_t kept = std::min(rule.size(), kMaxLogMessageBytes);
    length = std::min(length, kMaxLogMessageBytes - kept);
    std::memcpy(line + length, rule.data(), kept);
    length += kept;
  }
  bool write = true;
  Borrowed borrowed;
  {
    MutexLock lock(log.mLock);
    if (log.mFd < 0) return;
    if (level <= kHighestLimitedLevel && !milestone) {
      write = log.mRepeats.admit(std::string_view(line, length), log.mSummaries);
      if (write) {
        write = log.mBudget.admit(format, length + 1, log.mSummaries);
      } else {
        log.mBudget.collectEnded(log.mSummaries);
      }
      if (!write) gSuppressedLines.fetch_add(1, std::memory_order_relaxed);
      if (!write && !log.mSummaryWriter.joinable()) {
        log.mSummaryWriter = StartWorkerThread([] { RunSummaryWriter(gErrorLog); });
      } else if (log.mWriterIdle) {
        log.mWindowsChanged.notifyOne();  // a window opened: the writer waits for its end
      }
    } else {
      log.mRepeats.collectEnded(log.mSummaries);
      log.mBudget.collectEnded(log.mSummaries);
    }
    borrowed = Borrow(log);
  }
  line[length] = '\n';
  WriteBorrowed(log, borrowed, write ? line : nullptr, length + 1);
}

}  // namespace

uint64_t SuppressedLogLines() { return gSuppressedLines.load(std::memory_order_relaxed); }

void LogMessage(int64_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLine(level, false, format, args);
  va_end(args);
}

void LogMilestone(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLine(0, true, format, args);
  va_end(args);
}

void SetLogRateLimit(double intervalSeconds, uint64_t lines, uint64_t bytes) {
  ErrorLog& log = gErrorLog;
  Borrowed borrowed;
  {
    MutexLock lock(log.mLock);
    log.mBudget.configure(intervalSeconds, lines, bytes, log.mSummaries);
    borrowed = Borrow(log);
  }
  WriteBorrowed(log, borrowed);
}

void SetLogRepeatInterval(double seconds) {
  ErrorLog& log = gErrorLog;
  Borrowed borrowed;
  {
    MutexLock lock(log.mLock);
    log.mRepeats.collectAll(log.mSummaries);
    log.mRepeats.setInterval(seconds);
    borrowed = Borrow(log);
  }
  WriteBorrowed(log, borrowed);
}

void WriteOpenLogCounts() {
  ErrorLog& log = gErrorLog;
  Borrowed borrowed;
  {
    MutexLock lock(log.mLock);
    log.mRepeats.collectAll(log.mSummaries);
    log.mBudget.collectAll(log.mSummaries);
    borrowed = Borrow(log);
  }
  WriteBorrowed(log, borrowed);
}

void ConsoleMessage(const char* format, ...) {
  char buffer[kMaxLogMessageBytes + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string line(buffer, n > 0 ? std::min(static_cast<size_t>(n), kMaxLogMessageBytes) : 0);
  line += '\n';
  WriteFully(STDERR_FILENO, line.data(), line.size());
}

Result<UniqueFd> OpenLogDestination(const char* path, int flags, mode_t mode) {
  UniqueFd fd(open(path, flags | kLogOpenFlags, mode));
  if (fd.get() < 0) return ErrnoStatus(errno);
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0 || !IsLogDestination(opened)) return ErrnoStatus(EINVAL);
  return fd;
}

Result<UniqueFd> SafeOpen(const char* path, mode_t mode, int flags) {
  struct stat before {};
  if (lstat(path, &before) != 0) {
    if (errno != ENOENT) return ErrnoStatus(errno);
    UniqueFd created(open(path, flags | kLogOpenFlags | O_CREAT | O_EXCL, mode));
    if (created.get() < 0) return ErrnoStatus(errno);
    return created;
  }
  // Checked before the open too, since opening a device can have effects of its own; a link
  // is refused below, as a swapped file.
  if (!S_ISLNK(before.st_mode) && !IsLogDestination(before)) return ErrnoStatus(EINVAL);
  UniqueFd fd(open(path, flags | kLogOpenFlags, mode));
  if (fd.get() < 0) return ErrnoStatus(errno);
  struct stat after {};
  if (fstat(fd.get(), &after) != 0 || after.st_mode != before.st_mode ||
      after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
    return ErrnoStatus(EACCES);
  }
  return fd;
}

void AttachErrorLog(int fd) {
  lseek(fd, 0, SEEK_END);
  ErrorLog& log = gErrorLog;
  int replaced = -1;
  {
    MutexLock lock(log.mLock);
    // A reopen moves the new file onto the number writers may have borrowed, in one step: a
    // line under way lands in the old file or the new one, never in a stranger's.
    if (log.mFd >= 0 && dup3(fd, log.mFd, O_CLOEXEC) >= 0) {
      close(fd);
      return;
    }
    replaced = log.mFd;
    log.mFd = fd;
  }
  if (replaced >= 0) {
    WaitForWriters(log);
    close(replaced);
  }
}

void AttachEventLog(int fd) {
  lseek(fd, 0, SEEK_END);
  // Writers read the descriptor without a lock: a reopen moves the new file onto the number
  // already in use, in one step, so that a writer never meets a closed or reused number.
  const int current = gEventLogFd.load();
  if (current >= 0 && dup3(fd, current, O_CLOEXEC) >= 0) {
    close(fd);
    return;
  }
  const int old = gEventLogFd.exchange(fd);
  if (old >= 0) close(old);
}

int DuplicateErrorLog() {
  ErrorLog& log = gErrorLog;
  MutexLock lock(log.mLock);
  return log.mFd < 0 ? -1 : fcntl(log.mFd, F_DUPFD_CLOEXEC, 3);
}

void LogEvent(const plist::Dictionary& event) {
  const int fd = gEventLogFd.load();
  if (fd < 0) return;
  std::string text = plist::Describe(event);
  text += '\n';
  // One write keeps the records of concurrent dispatches from interleaving.
  WriteFully(fd, text.data(), text.size());
}

void CloseLogs() {
  const int eventFd = gEventLogFd.exchange(-1);
  if (eventFd >= 0) {
    fsync(eventFd);
    close(eventFd);
  }
  ErrorLog& log = gErrorLog;
  Borrowed borrowed;
  int fd = -1;
  {
    MutexLock lock(log.mLock);
    // The counts of the windows still open are written before the log closes.
    log.mRepeats.collectAll(log.mSummaries);
    log.mBudget.collectAll(log.mSummaries);
    borrowed = Borrow(log);
    fd = std::exchange(log.mFd, -1);
  }
  WriteBorrowed(log, borrowed);
  if (fd >= 0) {
    WaitForWriters(log);
    fsync(fd);
    close(fd);
  }
  StopSummaryWriter(log);
}

}  // namespace tarvod
