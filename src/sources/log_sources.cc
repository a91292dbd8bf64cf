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
  FollowingSource(const LogSourceConfig& source, Monitor& monitor, LogSourceCounters& counters,
                  std::string positionPath)
      : mSource(source),
        mMonitor(monitor),
        mCounters(counters),
        mPositionPath(std::move(positionPath)),
        mSaved(SavedText(mPositionPath)) {}

  ~FollowingSource() override {
    mMoreSource.reset();
    if (mMoreFd >= 0) close(mMoreFd);
  }

  bool watchMore(EventLoop& queue) {
    mMoreFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mMoreFd < 0) return false;
    mMoreSource = queue.addIo(mMoreFd, EPOLLIN, true, [this](uint32_t) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(mMoreFd, &count, sizeof count);
      readBatch();
    });
    return mMoreSource != nullptr;
  }
  // Reads on at the loop's next turn, unless the read gate is closed by then.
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

  const LogSourceConfig mSource;
  Monitor& mMonitor;
  LogSourceCounters& mCounters;
  const std::string mPositionPath;
  std::string mSaved;
  int mMoreFd = -1;
  std::unique_ptr<IoSource> mMoreSource;
};

class JournalLogSource final : public FollowingSource {
 public:
  JournalLogSource(const LogSourceConfig& source, Monitor& monitor, LogSourceCounters& counters,
                   std::string cursorPath)
      : FollowingSource(source, monitor, counters, std::move(cursorPath)) {}
  ~JournalLogSource() override {
    mJournalSource.reset();
    save(mCursor);
  }

  Status start(EventLoop& queue) {
    mCursor = mSaved;
    Result<std::unique_ptr<JournalFollower>> journal =
        JournalFollower::OpenMatching(mSource.journalMatches, mCursor);
    if (!journal.ok()) return journal.status();
    mJournal = std::move(journal.value());
    mJournalSource =
        queue.addIo(mJournal->descriptor(), EPOLLIN, true, [this](uint32_t) { readBatch(); });
    if (!mJournalSource || !watchMore(queue)) {
      return Status::Error(ENOMEM, "no event source for the journal");
    }
    // Entries written between the open and now are picked up at once.
    readBatch();
    return Status::Ok();
  }

 private:
  void readBatch() override {
    const std::vector<JournalEntry> entries = mJournal->readNew(kBatch);
    for (const JournalEntry& entry : entries) {
      if (!entry.cursor.empty()) mCursor = entry.cursor;
      handle(entry.message.size() > kMaxLogLineBytes
                 ? std::string_view(entry.message).substr(0, kMaxLogLineBytes)
                 : std::string_view(entry.message),
             entry.timestamp);
      if (entry.message.size() > kMaxLogLineBytes) {
        mCounters.cut.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (entries.size() == kBatch) wakeAgain();
    save(mCursor);
  }

  std::unique_ptr<JournalFollower> mJournal;
  std::unique_ptr<IoSource> mJournalSource;
  std::string mCursor;
};

class FileLogSource final : public FollowingSource {
 public:
  FileLogSource(const LogSourceConfig& source, Monitor& monitor, LogSourceCounters& counters,
                std::string positionPath)
      : FollowingSource(source, monitor, counters, std::move(positionPath)) {}
  ~FileLogSource() override {
    *mAlive = false;
    mWatchSource.reset();
    if (mFile) {
      if (const auto position = mFile->position()) save(FormatFilePosition(*position));
    }
  }

  Status start(EventLoop& queue) {
    Result<std::unique_ptr<FileFollower>> file =
        FileFollower::Open(mSource.path, mSource.allowedDirectories, kMaxLogLineBytes,
                           ParseFilePosition(mSaved), mSource.name);
    if (!file.ok()) return file.status();
    mFile = std::move(file.value());
    mWatchSource =
        queue.addIo(mFile->descriptor(), EPOLLIN, true, [this](uint32_t) { readBatch(); });
    if (!mWatchSource || !watchMore(queue)) {
      return Status::Error(ENOMEM, "no event source for the file");
    }
    poll(queue);
    readBatch();
    return Status::Ok();
  }

 private:
  // The timer only wakes the gated descriptor: while the read gate is closed nothing is read.
  void poll(EventLoop& queue) {
    queue.callLater(kFilePollMicroseconds, [this, &queue, alive = mAlive] {
      if (!*alive) return;
      wakeAgain();
      poll(queue);
    });
  }

  void readBatch() override {
    const std::vector<FileFollower::Line> lines = mFile->readLines(kBatch);
    const double now = Clock::System().now();
    for (const FileFollower::Line& line : lines) {
      if (line.cut) mCounters.cut.fetch_add(1, std::memory_order_relaxed);
      handle(line.text, now);
    }
    if (lines.size() == kBatch) wakeAgain();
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
      monitor.processEvent(std::move(event), Monitor::EventSource::kLogSources);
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
    auto journal = std::make_unique<JournalLogSource>(source, monitor, counters, saved + ".cursor");
    if (Status started = journal->start(queue); !started.ok()) return started;
    return std::unique_ptr<LogSource>(std::move(journal));
  }
  auto file = std::make_unique<FileLogSource>(source, monitor, counters, saved + ".position");
  if (Status started = file->start(queue); !started.ok()) return started;
  return std::unique_ptr<LogSource>(std::move(file));
}

}  // namespace tarvod
