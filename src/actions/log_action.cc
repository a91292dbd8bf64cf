#include "actions/log_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/diagnostic_log.h"
#include "platform/serial_queue.h"
#include "platform/structured_log.h"

namespace tarvod {
namespace {

constexpr int kNoticeSeverity = 5;

// The severity a logLevel value names. A name outside the table is treated like a value that
// is no string at all (the complaint, then notice): reading a missing entry as 0 would turn a
// misspelt "warnig" into an emergency.
int Severity(const plist::Value* logLevel) {
  if (logLevel != nullptr && logLevel->isString()) {
    const std::string name = plist::LowerCase(logLevel->string());
    for (size_t severity = 0; severity < kLogLevelNames.size(); ++severity) {
      if (kLogLevelNames[severity] == name) return static_cast<int>(severity);
    }
  }
  std::string valid;
  for (const std::string_view levelName : kLogLevelNames) {
    if (!valid.empty()) valid += ", ";
    valid += levelName;
  }
  LogMessage(0,
             "The value for %s is not a valid level string. Using notice level. Valid strings "
             "are:\n%s",
             "logLevel", valid.c_str());
  return kNoticeSeverity;
}

// False when the record was not sent (logged).
bool LogToStructuredLog(const plist::Dictionary& action, const std::string& logType,
                        const std::string& message, const FiredRule& rule, Context& context) {
  LogAttributes attributes;
  if (const plist::Value* facility = action.find("facility")) {
    attributes.emplace_back("Facility", facility->textForm());
  }
  if (logType == "kvlog") {
    if (const plist::Value* details = action.find("details")) {
      if (!details->isDictionary()) {
        LogMessage(0, "The value for %s is not a dictionary. Aborting log action.", "details");
        return false;
      }
      // The details' keychain values are written masked, like the message's.
      SecretMarks marks;
      const Result<std::optional<plist::Value>> resolved =
          ResolveActionValue(action, "details", rule, context, &marks);
      if (!resolved.ok()) return false;
      const std::optional<plist::Value>& value = resolved.value();
      if (value && value->isDictionary()) {
        // The details' keys are unique, so only the facility can share a name with one: the
        // later value replaces it in place, as in event records.
        const bool hasFacility = !attributes.empty();
        for (const auto& [key, member] : value->dictionary()) {
          const SecretMarks::Member* marked = marks.empty() ? nullptr : marks.entry(key);
          std::string shown = marked ? ShownValue(member, marked->value) : member.textForm();
          if (hasFacility && key == attributes.front().first) {
            attributes.front().second = std::move(shown);
          } else {
            attributes.emplace_back(marked ? marked->keySpans.mask(key) : key, std::move(shown));
          }
        }
      }
    }
  }
  const int severity = Severity(action.find("logLevel"));
  // The message travels as data, never as a format: "%" in it reaches the log unchanged.
  bool sent;
  {
    SerialQueue::BlockingSection blocking;
    sent = DefaultStructuredLog().send(severity, message, attributes);
  }
  if (!sent) {
    LogMessage(0, "DoLogAction: Cannot send message to the structured log");
  }
  return sent;
}

// Seeks to the end of fd (unless it was opened to append) and writes the message and one
// newline with one call (so that no other writer's bytes can come between them); a short write
// is reported as the two writes of the line would have reported it, and the newline is still
// attempted. False when any of the line is missing.
bool WriteLine(int fd, const std::string& path, const std::string& message, bool seek = true) {
  if (seek) lseek(fd, 0, SEEK_END);
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()},
                    {const_cast<char*>("\n"), 1}};
  errno = 0;
  const ssize_t written = writev(fd, parts, 2);
  const size_t done = written < 0 ? 0 : static_cast<size_t>(written);
  if (done == message.size() + 1) return true;
  if (done < message.size()) {
    LogMessage(0, "LOG: Cannot write to %s errno = %d (%s)", path.c_str(), errno,
               std::strerror(errno));
  }
  errno = 0;
  if (write(fd, "\n", 1) != 1) {
    LogMessage(0, "LOG: Cannot write to %s errno = %d (%s)", path.c_str(), errno,
               std::strerror(errno));
  }
  return false;
}

// shownPath is the path as messages show it, keychain values masked. False when the line was
// not written whole (logged).
bool LogToFile(const std::string& path, const std::string& shownPath, const std::string& message) {
  // Neither truncated nor appending: the seek to the end is what places the line.
  const Result<UniqueFd> opened = OpenLogDestination(path.c_str(), O_CREAT, 0644);
  if (!opened.ok()) {
    LogMessage(0, "LOG: Cannot open %s errno = %d (%s)", shownPath.c_str(), opened.status().error(),
               opened.status().what().c_str());
    return false;
  }
  return WriteLine(opened.value().get(), shownPath, message);
}

// ---- kept files (keepLogFilesOpen) ----

std::atomic<uint64_t> gReopenGeneration{0};
std::atomic<uint64_t> gBatch{0};

struct KeptFile {
  std::string path;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t checkedInBatch = 0;
  uint64_t lastUse = 0;
};

}  // namespace

// The open files of one handler; actions run on the processing queue, the lock only keeps the
// table sound should another thread ever write a line.
class KeptLogFiles {
 public:
  KeptLogFiles() = default;
  ~KeptLogFiles() { closeAll(); }
  KeptLogFiles(const KeptLogFiles&) = delete;
  KeptLogFiles& operator=(const KeptLogFiles&) = delete;

  // The descriptor for path (the table's own), opened when needed.
  Result<int> get(const std::string& path) {
    const uint64_t generation = gReopenGeneration.load(std::memory_order_relaxed);
    if (generation != mGeneration) {
      closeAll();
      mGeneration = generation;
    }
    const uint64_t batch = gBatch.load(std::memory_order_relaxed);
    ++mUses;
    for (size_t i = 0; i < mFiles.size(); ++i) {
      KeptFile& file = mFiles[i];
      if (file.path != path) continue;
      if (file.checkedInBatch != batch) {
        // Rotated (renamed, removed, replaced) since the last batch: write to what the path
        // names now.
        struct stat named {};
        if (stat(path.c_str(), &named) != 0 || named.st_dev != file.device ||
            named.st_ino != file.inode) {
          drop(i);
          break;
        }
        file.checkedInBatch = batch;
      }
      file.lastUse = mUses;
      return file.fd;
    }
    // Appending: every line lands at the end without a seek of its own, even after another
    // writer has added to the file.
    Result<UniqueFd> file = OpenLogDestination(path.c_str(), O_CREAT | O_APPEND, 0644);
    if (!file.ok()) return file.status();
    struct stat opened {};
    if (fstat(file.value().get(), &opened) != 0) {
      const int error = errno;
      return Status::Error(error, std::strerror(error));
    }
    if (mFiles.size() >= kMaxKeptLogFiles) {
      size_t oldest = 0;
      for (size_t i = 1; i < mFiles.size(); ++i) {
        if (mFiles[i].lastUse < mFiles[oldest].lastUse) oldest = i;
      }
      drop(oldest);
    }
    const int fd = file.value().release();
    mFiles.push_back(KeptFile{path, fd, opened.st_dev, opened.st_ino, batch, mUses});
    return fd;
  }

  // After a failed write: the next line opens the path again.
  void forget(int fd) {
    for (size_t i = 0; i < mFiles.size(); ++i) {
      if (mFiles[i].fd == fd) {
        drop(i);
        return;
      }
    }
  }

  std::mutex& lock() { return mLock; }

 private:
  void drop(size_t i) {
    close(mFiles[i].fd);
    mFiles[i] = std::move(mFiles.back());
    mFiles.pop_back();
  }
  void closeAll() {
    for (const KeptFile& file : mFiles) close(file.fd);
    mFiles.clear();
  }

  std::mutex mLock;
  std::vector<KeptFile> mFiles;
  uint64_t mGeneration = 0;
  uint64_t mUses = 0;
};

namespace {

// The same bytes as LogToFile, into a kept file opened to append.
bool LogToKeptFile(KeptLogFiles& kept, const std::string& path, const std::string& shownPath,
                   const std::string& message) {
  std::lock_guard<std::mutex> guard(kept.lock());
  const Result<int> opened = kept.get(path);
  if (!opened.ok()) {
    LogMessage(0, "LOG: Cannot open %s errno = %d (%s)", shownPath.c_str(), opened.status().error(),
               opened.status().what().c_str());
    return false;
  }
  const int fd = opened.value();
  if (WriteLine(fd, shownPath, message, false)) return true;
  kept.forget(fd);
  return false;
}

}  // namespace

LogAction::LogAction(bool keepFilesOpen)
    : mKept(keepFilesOpen ? std::make_unique<KeptLogFiles>() : nullptr) {}

LogAction::~LogAction() = default;

void ReopenKeptLogFiles() { gReopenGeneration.fetch_add(1); }

void EndLogBatch() { gBatch.fetch_add(1, std::memory_order_relaxed); }

namespace {

// What a log action writes: the message (empty: nothing), the lower-cased logType, the path
// and the path as messages show it.
struct LogLine {
  std::string message;
  std::string type;
  std::optional<std::string> path;
  std::string shownPath;
};

// nullopt when a substitution failed (logged): the action ends.
std::optional<LogLine> ResolveLogLine(const plist::Dictionary& action, const FiredRule& rule,
                                      Context& context) {
  LogLine line;
  SecretSpans spans;
  const auto resolvedMessage = ResolveActionText(action, "message", rule, context, &spans);
  if (!resolvedMessage.ok()) return std::nullopt;
  const std::optional<std::string>& text = resolvedMessage.value();
  if (!text || text->empty()) return line;
  // A log line is no place for a secret: the parts that came from the keychain are written as
  // the placeholder, and nothing else is (event text equal to a password included).
  const std::string unescaped = UnescapeColonsInString(*text, &spans);
  line.message = spans.mask(unescaped);
  if (line.message.empty()) return line;

  const auto logType = ResolveActionText(action, "logType", rule, context);
  if (!logType.ok()) return std::nullopt;
  line.type = logType.value() ? plist::LowerCase(*logType.value()) : std::string();

  // Resolved even for the structured log: an error in it ends the action either way.
  SecretSpans pathSpans;
  const auto logPath = ResolveActionText(action, "logPath", rule, context, &pathSpans);
  if (!logPath.ok()) return std::nullopt;
  line.path = logPath.value();
  if (line.path) line.shownPath = pathSpans.mask(*line.path);
  return line;
}

}  // namespace

ActionOutcome LogAction::perform(const plist::Dictionary& action, const FiredRule& rule,
                                 Context& context) {
  const std::optional<LogLine> line = ResolveLogLine(action, rule, context);
  if (!line) return ActionOutcome::kFailed;
  if (line->message.empty()) return ActionOutcome::kDone;
  const std::string& message = line->message;
  const std::string& type = line->type;

  LogMessage(3, "DoLogAction: logMessage is [%s]", message.c_str());

  bool written = true;
  if (type == "syslog" || type == "kvlog") {
    written = LogToStructuredLog(action, type, message, rule, context);
  } else if (line->path) {
    // A slow or stuck file must not keep shutdown from saving the store.
    SerialQueue::BlockingSection blocking;
    written = mKept ? LogToKeptFile(*mKept, *line->path, line->shownPath, message)
                    : LogToFile(*line->path, line->shownPath, message);
  }
  return written ? ActionOutcome::kDone : ActionOutcome::kFailed;
}

std::optional<std::string> LogAction::describe(const plist::Dictionary& action,
                                               const FiredRule& rule, Context& context) {
  const std::optional<LogLine> line = ResolveLogLine(action, rule, context);
  if (!line) return std::nullopt;
  if (line->message.empty()) return std::string("would log nothing: the message is empty");
  if (line->type == "syslog" || line->type == "kvlog") {
    const plist::Value* level = action.find("logLevel");
    return "would send to the structured log (" + line->type + ", level " +
           (level ? level->textForm() : std::string("notice")) + "): " + line->message;
  }
  if (!line->path) return std::string("would log nothing: no logPath");
  return "would append to " + line->shownPath + ": " + line->message;
}

}  // namespace tarvod
