/*
 * Opens the daemon's error and event logs named in the configuration and sets the error log's
 * repeat and rate limits. SetUpLogs can refuse the start with -1. ReopenLogs attaches freshly
 * opened descriptors and leaves the earlier ones attached when an open fails.
 */
#include "daemon/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/configuration.h"
#include "platform/diagnostic_log.h"
#include "platform/repeat_limiter.h"

namespace tarvod {
namespace {

// Makes sure the fixed log directory exists as a real directory (a link to one is refused).
bool EnsureVelkinDirectory() {
  // lstat rather than stat, so a symbolic link is seen as itself and then fails the S_ISDIR test
  // below.
  struct stat st {};
  if (lstat(kVelkinLogDirectory, &st) != 0) {
    // Only absence leads to creating the directory; any other error is reported and refuses it.
    if (errno != ENOENT) {
      ConsoleMessage("failed to find %s errno = %d (%s)", kVelkinLogDirectory, errno,
                     std::strerror(errno));
      return false;
    }
    // mkdir makes only the last component, and the umask applies to the 0775.
    if (mkdir(kVelkinLogDirectory, 0775) != 0) {
      ConsoleMessage("failed to create %s errno = %d (%s)", kVelkinLogDirectory, errno,
                     std::strerror(errno));
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    ConsoleMessage("%s is not a directory", kVelkinLogDirectory);
    return false;
  }
  return true;
}

// The descriptor, or -1 once the failure is on the console.
int OpenLog(const std::string& path) {
  ConsoleMessage("SetUpLogs: opening %s", path.c_str());
  // Writes are appended at the end of the file; 0600 is the mode passed to SafeOpen.
  Result<UniqueFd> opened = SafeOpen(path.c_str(), 0600, O_WRONLY | O_APPEND);
  if (!opened.ok()) {
    ConsoleMessage("failed to open %s errno = %d (%s)", path.c_str(), opened.status().error(),
                   opened.status().what().c_str());
    return -1;
  }
  // release hands the descriptor to the caller, so UniqueFd no longer closes it.
  return opened.value().release();
}

}  // namespace

// Returns 0, or -1 when a named log cannot be opened or its directory cannot be made sure of.
int SetUpLogs(const plist::Dictionary& configuration) {
  ConsoleMessage("SetUpLogs: uid = %ld gid = %ld", static_cast<long>(getuid()),
                 static_cast<long>(getgid()));
  SetLogRepeatInterval(
      configuration.contains("logRepeatInterval")
          ? static_cast<double>(ConfigurationInteger(configuration, "logRepeatInterval"))
          : kDefaultLogRepeatInterval);
  // A configured integer, or the fallback converted to int64_t.
  const auto setting = [&](const char* key, auto fallback) {
    return configuration.contains(key) ? ConfigurationInteger(configuration, key)
                                       : static_cast<int64_t>(fallback);
  };
  // Negative burst and byte limits are clamped to 0 before the unsigned conversion: -5 becomes 0
  // rather than a huge count.
  SetLogRateLimit(
      static_cast<double>(setting("logRateLimitInterval", kDefaultLogRateLimitInterval)),
      static_cast<uint64_t>(
          std::max<int64_t>(0, setting("logRateLimitBurst", kDefaultLogRateLimitBurst))),
      static_cast<uint64_t>(
          std::max<int64_t>(0, setting("logRateLimitBytes", kDefaultLogRateLimitBytes))));
  if (const std::string* errorLogPath = configuration.findString("errorLogPath")) {
    // rfind at position 0 is a prefix test: the fixed directory is ensured only for paths inside
    // it.
    if (errorLogPath->rfind(kVelkinLogDirectory, 0) == 0 && !EnsureVelkinDirectory()) return -1;
    const int fd = OpenLog(*errorLogPath);
    if (fd < 0) return -1;
    AttachErrorLog(fd);
  } else {
    // Without one every message of the daemon is lost; standard error reaches the journal
    // under systemd.
    ConsoleMessage(
        "SetUpLogs: no errorLogPath in the configuration; the daemon's messages are "
        "not written anywhere");
  }
  // The event log is opened only when logEvents is nonzero and eventLogPath is given; otherwise
  // setup still succeeds.
  if (ConfigurationInteger(configuration, "logEvents") == 0) return 0;
  const std::string* eventLogPath = configuration.findString("eventLogPath");
  if (!eventLogPath) return 0;
  const int fd = OpenLog(*eventLogPath);
  if (fd < 0) return -1;
  AttachEventLog(fd);
  return 0;
}

void ReopenLogs(const plist::Dictionary& configuration) {
  // An absent path is skipped. On a failed open attach is not called, so the log keeps its earlier
  // descriptor.
  const auto reopen = [](const std::string* path, void (*attach)(int)) {
    if (path == nullptr) return;
    Result<UniqueFd> opened = SafeOpen(path->c_str(), 0600, O_WRONLY | O_APPEND);
    if (!opened.ok()) {
      LogMessage(0, "Cannot reopen %s (errno = %d, %s); still writing to the file open before",
                 path->c_str(), opened.status().error(), opened.status().what().c_str());
      return;
    }
    attach(opened.value().release());
  };
  reopen(configuration.findString("errorLogPath"), AttachErrorLog);
  // The event log is reopened only while logEvents is nonzero, as in SetUpLogs.
  if (ConfigurationInteger(configuration, "logEvents") != 0) {
    reopen(configuration.findString("eventLogPath"), AttachEventLog);
  }
}

}  // namespace tarvod
