#include "sources/log_sources.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/diagnostic_log.h"
#include "platform/event_loop.h"
#include "platform/file_follower.h"
#include "platform/files.h"
#include "platform/journal_follower.h"
#include "sources/monitor.h"

namespace tarvod {
namespace {

// Lines read per wake-up, so that a burst does not hold the input queue from the sockets, and
// so that back-pressure is looked at often.
constexpr size_t kBatch = 64;
// A cursor is a few hundred bytes, a position three numbers; anything longer is not ours.
constexpr size_t kMaxSavedBytes = 4096;
// How often a file source looks at its file without being told: a change in a directory it
// cannot watch (a rotated file moved elsewhere) is seen at the latest then.
constexpr uint64_t kFilePollMicroseconds = 2'000'000;

std::string SavedText(const std::string& path) {
  Result<std::string> saved = Files::Real().readOwnedFile(path);
  if (!saved.ok() || saved.value().size() > kMaxSavedBytes) return {};
  return saved.value();
}

// The part every source shares: the gated wake-up that carries a full batch over to the next
// turn of the loop, and the saving of the position.
class FollowingSource : public LogSource {
 protected:
  FollowingSource(const LogSourceConfig& source, Monitor& monitor, EventLoop& queue,
                  LogSourceCounters& counters, std::string positionPath)
      : mSource(source),
        mMonitor(monitor),
        mQueue(queue),
        mCounters(counters),
        mPositionPath(std::move(positionPath)),
        mSaved(SavedText(mPositionPath)) {}

  ~FollowingSource() override {
    mMoreSource.reset();
    if (mMoreFd >= 0) close(mMoreFd);
  }

  bool watchMore() {
    mMoreFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mMoreFd < 0) return false;
    mMoreSource = mQueue.addIo(mMoreFd, EPOLLIN, true, [this](uint32_t) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(mMoreFd, &count, sizeof count);
      readBatch();
    });
    return mMoreSource != nullptr;
  }
  // Reads on at the loop's next turn, or once the read gate opens again.
  void wakeAgain() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(mMoreFd, &one, sizeof one);
  }
  void handle(std::string_view line, double timestamp) {
    HandleLogLine(mSource, mCounters, mMonitor, line, timestamp);
  }
  void save(const std::string& position) {
    if (position.empty() || position == mSaved) return;
    const Status status = Files::Real().writeAtomically(mPositionPath, position);
    if (!status.ok()) {
      LogMessage(1, "Log source %s: failed to save its position in %s errno = %d",
                 mSource.name.c_str(), mPositionPath.c_str(), status.error());
      return;
    }
    mSaved = position;
  }
  virtual void readBatch() = 0;

  // Whether to read on: not while the read gate is closed, for a source as for a socket.
  bool mayRead() const { return mQueue.readGateOpen(); }

  const LogSourceConfig mSource;
  Monitor& mMonitor;
  EventLoop& mQueue;
  LogSourceCounters& mCounters;
  const std::string mPositionPath;
  std::string mSaved;
  int mMoreFd = -1;
  std::unique_ptr<IoSource> mMoreSource;
};

class JournalLogSource final : public FollowingSource {
 public:
  JournalLogSource(const LogSourceConfig& source, Monitor& monitor, EventLoop& queue,
                   LogSourceCounters& counters, std::string cursorPath)
      : FollowingSource(source, monitor, queue, counters, std::move(cursorPath)) {}
  ~JournalLogSource() override {
    mJournalSource.reset();
    save(mCursor);
  }

  Status start() {
    mCursor = mSaved;
    Result<std::unique_ptr<JournalFollower>> journal =
        JournalFollower::OpenMatching(mSource.journalMatches, mCursor);
    if (!journal.ok()) return journal.status();
    mJournal = std::move(journal.value());
    mJournalSource =
        mQueue.addIo(mJournal->descriptor(), EPOLLIN, true, [this](uint32_t) { readBatch(); });
    if (!mJournalSource || !watchMore()) {
      return Status::Error(ENOMEM, "no event source for the journal");
    }
    // Entries written between the open and now are picked up at once.
    readBatch();
    return Status::Ok();
  }

 private:
  // One entry at a time, so that an entry is never read while the gate is closed: what is
  // not read stays in the journal.
  void readBatch() override {
    size_t count = 0;
    while (count < kBatch && mayRead()) {
      const std::vector<JournalEntry> entries = mJournal->readNew(1);
      if (entries.empty()) break;
      ++count;
      const JournalEntry& entry = entries.front();
      if (!entry.cursor.empty()) mCursor = entry.cursor;
      const bool cut = entry.message.size() > kMaxLogLineBytes;
      if (cut) mCounters.cut.fetch_add(1, std::memory_order_relaxed);
      handle(std::string_view(entry.message).substr(0, kMaxLogLineBytes), entry.timestamp);
    }
    if (count == kBatch || !mayRead()) wakeAgain();
    save(mCursor);
  }

  std::unique_ptr<JournalFollower> mJournal;
  std::unique_ptr<IoSource> mJournalSource;
  std::string mCursor;
};

class FileLogSource final : public FollowingSource {
 public:
  FileLogSource(const LogSourceConfig& source, Monitor& monitor, EventLoop& queue,
                LogSourceCounters& counters, std::string positionPath)
      : FollowingSource(source, monitor, queue, counters, std::move(positionPath)) {}
  ~FileLogSource() override {
    *mAlive = false;
    mWatchSource.reset();
    if (mFile) {
      if (const auto position = mFile->position()) save(FormatFilePosition(*position));
    }
  }

  Status start() {
    Result<std::unique_ptr<FileFollower>> file =
        FileFollower::Open(mSource.path, mSource.allowedDirectories, kMaxLogLineBytes,
                           ParseFilePosition(mSaved), mSource.name);
    if (!file.ok()) return file.status();
    mFile = std::move(file.value());
    mWatchSource =
        mQueue.addIo(mFile->descriptor(), EPOLLIN, true, [this](uint32_t) { readBatch(); });
    if (!mWatchSource || !watchMore()) {
      return Status::Error(ENOMEM, "no event source for the file");
    }
    poll();
    readBatch();
    return Status::Ok();
  }

 private:
  // The timer only wakes the gated descriptor: while the read gate is closed nothing is read.
  void poll() {
    mQueue.callLater(kFilePollMicroseconds, [this, alive = mAlive] {
      if (!*alive) return;
      wakeAgain();
      poll();
    });
  }

  // One line at a time, so that a line is never read while the gate is closed: what is not
  // read stays in the file (or the follower's buffer).
  void readBatch() override {
    const double now = Clock::System().now();
    size_t count = 0;
    while (count < kBatch && mayRead()) {
      const std::vector<FileFollower::Line> lines = mFile->readLines(1);
      if (lines.empty()) break;
      ++count;
      if (lines.front().cut) mCounters.cut.fetch_add(1, std::memory_order_relaxed);
      handle(lines.front().text, now);
    }
    if (count == kBatch || !mayRead()) wakeAgain();
    if (const auto position = mFile->position()) save(FormatFilePosition(*position));
  }

  std::unique_ptr<FileFollower> mFile;
  std::unique_ptr<IoSource> mWatchSource;
  std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

}  // namespace

void HandleLogLine(const LogSourceConfig& source, LogSourceCounters& counters, Monitor& monitor,
                   std::string_view line, double timestamp) {
  counters.read.fetch_add(1, std::memory_order_relaxed);
  plist::Dictionary event;
  switch (source.patterns->apply(line, source.name, timestamp, &event)) {
    case LogPatterns::Outcome::kUnmatched:
      return;
    case LogPatterns::Outcome::kRefused:
      counters.refused.fetch_add(1, std::memory_order_relaxed);
      return;
    case LogPatterns::Outcome::kMatched:
      counters.matched.fetch_add(1, std::memory_order_relaxed);
      monitor.processHeldEvent(std::move(event), Monitor::EventSource::kLogSources);
      monitor.applyBackPressure();
      return;
  }
}

Result<std::unique_ptr<LogSource>> LogSource::Start(const LogSourceConfig& source, Monitor& monitor,
                                                    EventLoop& queue,
                                                    const std::string& stateDirectory,
                                                    LogSourceCounters& counters) {
  const std::string saved = stateDirectory + "/logsource-" + source.name;
  if (source.isJournal()) {
    auto journal =
        std::make_unique<JournalLogSource>(source, monitor, queue, counters, saved + ".cursor");
    if (Status started = journal->start(); !started.ok()) return started;
    return std::unique_ptr<LogSource>(std::move(journal));
  }
  auto file =
      std::make_unique<FileLogSource>(source, monitor, queue, counters, saved + ".position");
  if (Status started = file->start(); !started.ok()) return started;
  return std::unique_ptr<LogSource>(std::move(file));
}

}  // namespace tarvod
