/*
 * Isolates tests in a private mount namespace with empty tmpfs journal directories, runs a private
 * systemd-journald there, and writes journal entries under a chosen process name and user.
 * EnterPrivateJournalNamespace sets up the namespace once per process and caches the result;
 * PrivateJournald then starts journald and waits for its two sockets. LogEntriesAs forks a writer
 * that sends the messages; with untilStored a watcher keeps the writer alive on a pipe until
 * StoredEntriesOf counts them all, so journald can still read the writer's name from /proc.
 */
#include "private_journal.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <filesystem>

namespace tarvod::testing {

std::string MountEmptyJournalDirectories() {
  std::error_code ignored;
  std::filesystem::create_directories("/run/systemd/journal", ignored);
  std::filesystem::create_directories("/run/log/journal", ignored);
  // The two /run directories are created first so they can be mounted over; /var/log/journal is
  // mounted only if it already exists.
  for (const char* dir : {"/run/systemd/journal", "/run/log/journal", "/var/log/journal"}) {
    if (access(dir, F_OK) == 0 && mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      return std::string("cannot mount tmpfs on ") + dir;
    }
  }
  return "";
}

bool EnterPrivateJournalNamespace(std::string& why, int more) {
  // The static initializer runs only on the first call, so later calls return the same result and
  // never unshare again, whatever more they pass.
  static const std::string failure = [more]() -> std::string {
    if (geteuid() != 0) return "needs root";
    if (access(kJournald, X_OK) != 0) return "no systemd-journald";
    if (unshare(CLONE_NEWNS | more) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      return "no private namespaces";
    }
    return MountEmptyJournalDirectories();
  }();
  why = failure;
  return failure.empty();
}

namespace {

// How many entries of process pid the journal holds.
size_t StoredEntriesOf(pid_t pid) {
  sd_journal* journal = nullptr;
  // A journal that cannot be opened counts as 0 entries, so the watcher keeps polling until its
  // limit.
  if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) return 0;
  const std::string match = "_PID=" + std::to_string(pid);
  size_t count = 0;
  if (sd_journal_add_match(journal, match.data(), match.size()) >= 0) {
    while (sd_journal_next(journal) > 0) ++count;
  }
  sd_journal_close(journal);
  return count;
}

}  // namespace

pid_t LogEntriesAs(const char* comm, uid_t uid, const std::vector<std::string>& messages,
                   const char* identifier, bool untilStored) {
  // The writer, named comm, stays until journald has stored its entries, and with them its
  // name, which journald reads from /proc as it stores each one: a watcher that can read the
  // journal (the writer may not) tells it when.
  const pid_t watcher = untilStored ? fork() : 0;
  // With untilStored the caller gets the watcher's pid at once and the rest runs in the watcher,
  // which ends in _exit; otherwise the caller forks the writer itself and gets the writer's pid.
  if (watcher != 0) return watcher;
  int release[2] = {-1, -1};
  if (untilStored && pipe(release) != 0) _exit(4);
  const pid_t writer = fork();
  if (writer == 0) {
    prctl(PR_SET_NAME, comm);
    // The uid doubles as the gid, and setgid must come before setuid, which drops the right to
    // change groups.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
    for (const std::string& message : messages) {
      sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s", identifier, nullptr);
    }
    if (untilStored) {
      char byte;
      close(release[1]);
      // The writer closes its own copy of the write end first; otherwise this read would never see
      // end of file when the watcher closes its copy.
      [[maybe_unused]] const ssize_t ignored = read(release[0], &byte, 1);
    }
    _exit(0);
  }
  if (!untilStored) return writer;
  close(release[0]);
  // Up to 500 checks 20 ms apart, about 10 s, after which the writer is released whether or not
  // every entry was counted.
  for (int i = 0; i < 500 && StoredEntriesOf(writer) < messages.size(); ++i) usleep(20'000);
  close(release[1]);
  waitpid(writer, nullptr, 0);
  _exit(0);
}

void LogAs(const char* comm, uid_t uid, const std::string& message, const char* identifier,
           bool untilStored) {
  waitpid(LogEntriesAs(comm, uid, {message}, identifier, untilStored), nullptr, 0);
}

PrivateJournald::PrivateJournald() {
  mPid = fork();
  if (mPid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(kJournald, kJournald, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Up to 100 checks 50 ms apart, about 5 s; the constructor returns even when journald is not
  // ready, so callers check ready().
  for (int i = 0; i < 100 && !ready(); ++i) usleep(50000);
}

PrivateJournald::~PrivateJournald() {
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
  }
  // Removing the sockets keeps a later PrivateJournald's ready() from seeing files left by this
  // one.
  unlink(kJournalSocket);
  unlink(kJournalStdoutSocket);
}

bool PrivateJournald::ready() const {
  return mPid > 0 && access(kJournalSocket, F_OK) == 0 && access(kJournalStdoutSocket, F_OK) == 0;
}

void PrivateJournald::rotate() const { kill(mPid, SIGUSR2); }

}  // namespace tarvod::testing
