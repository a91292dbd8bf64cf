#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/diagnostic_log.h"

extern char** environ;

namespace tarvod {
namespace {

// The child runs on a stack of its own; 64 KiB holds the child's few frames with a wide margin.
constexpr size_t kChildStackBytes = 64 * 1024;
// When close_range is missing, the sweep closes up to the open-files limit, at most this.
constexpr unsigned kMaxSweptDescriptor = 65536;
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

// Code that runs in the child is not instrumented: a sanitizer's bookkeeping would take the
// runtime's locks, which another thread of the daemon may have held at the clone.
#define TARVOD_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

// The child's steps, as ChildMessages orders their messages.
enum ChildStep : int32_t {
  kIdentityStep = 0,
  kFirstRedirectionStep = 1,  // standard input; output and error follow
  kDirectoryStep = 4,
  kExecutionStep = 5,
};

// What the child writes to the report pipe when a step fails, in one write (far below
// PIPE_BUF, so it arrives whole).
struct ChildReport {
  int32_t step;
  int32_t error;
};

struct ChildRedirection {
  int descriptor;
  const char* path;
  int flags;
  mode_t mode;
};

// Everything the child reads, prepared by the parent. The child reads its own copy of the
// memory these pointers reach, so the parent goes on (and frees it) at once.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  bool changeIdentity;
  bool identityRequired;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t groupCount;
  ChildRedirection redirections[3];
  const char* workingDirectory;  // nullptr: stay
  bool directoryRequired;        // false: a failed change of directory is ignored
  int reportFd;  // the write end of the report pipe, close-on-exec, numbered 3 or above
};

// Reports the failed step to the parent and ends the child.
[[noreturn]] TARVOD_CHILD_CODE void FailChild(const ChildPlan& plan, int32_t step, int error,
                                              int status) {
  const ChildReport report{step, error};
  while (write(plan.reportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
  _exit(status);
}

// Closes every descriptor from 3 up except the report pipe's.
TARVOD_CHILD_CODE void SweepDescriptors(int reportFd) {
  const unsigned keep = reportFd >= 3 ? static_cast<unsigned>(reportFd) : 0;
  bool swept = true;
  if (keep > 3 && close_range(3, keep - 1, 0) != 0) swept = false;
  if (swept && close_range(keep >= 3 ? keep + 1 : 3, ~0U, 0) == 0) return;
  // A kernel without close_range: every number up to the open-files limit, bounded.
  struct rlimit limit {};
  unsigned last = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    last = limit.rlim_cur < kMaxSweptDescriptor ? static_cast<unsigned>(limit.rlim_cur)
                                                : kMaxSweptDescriptor;
  }
  for (unsigned fd = 3; fd < last; ++fd) {
    if (fd != keep) close(static_cast<int>(fd));
  }
}

TARVOD_CHILD_CODE int ChildMain(void* argument) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);

  // The daemon's handlers would run on its memory: back to default actions, then unblock
  // what the parent blocked around the start.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
      sigaction(sig, &defaultAction, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A group of its own, so that a time limit ends the program with everything it started.
  setpgid(0, 0);

  // Raw system calls: the library's wrappers apply an identity change to every thread of the
  // process and would signal the daemon's threads from here.
  if (plan.changeIdentity) {
    if (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0 && plan.identityRequired) {
      FailChild(plan, kIdentityStep, errno, 1);
    }
    if (syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 && plan.identityRequired) {
      FailChild(plan, kIdentityStep, errno, 1);
    }
    if (syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0 && plan.identityRequired) {
      FailChild(plan, kIdentityStep, errno, 1);
    }
  }

  for (int target = 0; target < 3; ++target) {
    const ChildRedirection& redirection = plan.redirections[target];
    if (redirection.descriptor < 0) continue;
    const int result = redirection.descriptor == target ? fcntl(target, F_SETFD, 0)
                                                        : dup2(redirection.descriptor, target);
    if (result < 0) FailChild(plan, kFirstRedirectionStep + target, errno, 1);
  }

  SweepDescriptors(plan.reportFd);

  for (int target = 0; target < 3; ++target) {
    const ChildRedirection& redirection = plan.redirections[target];
    if (redirection.descriptor >= 0) continue;
    const int32_t step = kFirstRedirectionStep + target;
    const int fd = open(redirection.path, redirection.flags | O_CLOEXEC, redirection.mode);
    if (fd < 0) FailChild(plan, step, errno, 1);
    if ((redirection.flags & O_NONBLOCK) != 0) {
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        FailChild(plan, step, errno, 1);
      }
    }
    if (fd == target) {
      if (fcntl(fd, F_SETFD, 0) < 0) FailChild(plan, step, errno, 1);
      continue;
    }
    if (dup2(fd, target) < 0) FailChild(plan, step, errno, 1);
    if (close(fd) != 0) FailChild(plan, step, errno, 1);
  }

  if (plan.workingDirectory != nullptr && chdir(plan.workingDirectory) != 0 &&
      plan.directoryRequired) {
    const int error = errno;
    FailChild(plan, kDirectoryStep, error, error);
  }

  execve(plan.program, plan.argv, plan.envp);
  const int error = errno;
  FailChild(plan, kExecutionStep, error, error);
}

// Sends sig to the child's process group. The unreaped child keeps its group's ID from being
// reused, so the signal reaches only what it started. The leader is signalled directly as well,
// in case it ended before it made its group.
void SignalGroup(pid_t pid, int pidfd, int sig) {
  kill(-pid, sig);
  syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// The children launched and not yet reaped, so that a stop can end them rather than leave
// them behind. Each entry holds a duplicate of the child's pidfd: the owner closes its own
// when it reaps, while the stop may still be polling this one.
class RunningChildren {
 public:
  // Runs start (which clones) unless launches are refused, and records the child it made.
  Result<ChildProcess> add(const std::function<Result<ChildProcess>()>& start) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mRefusing) return Status::Error(ECANCELED, "launch while the daemon stops");
    Result<ChildProcess> child = start();
    if (child.ok()) {
      mChildren.push_back(Entry{child.value().pid, fcntl(child.value().pidfd, F_DUPFD_CLOEXEC, 3)});
    }
    return child;
  }
  // Called before the child is reaped: from then on its ID may be reused.
  void remove(pid_t pid) {
    std::lock_guard<std::mutex> lock(mLock);
    for (auto entry = mChildren.begin(); entry != mChildren.end(); ++entry) {
      if (entry->pid != pid) continue;
      if (entry->pidfd >= 0) close(entry->pidfd);
      mChildren.erase(entry);
      return;
    }
  }
  size_t refuse() {
    std::lock_guard<std::mutex> lock(mLock);
    mRefusing = true;
    return mChildren.size();
  }
  // Holds the lock throughout, so that no child is reaped (and its ID reused) meanwhile; an
  // owner about to reap waits at most graceSeconds.
  void end(double graceSeconds) {
    std::lock_guard<std::mutex> lock(mLock);
    for (const Entry& entry : mChildren) SignalGroup(entry.pid, entry.pidfd, SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(graceSeconds);
    std::vector<struct pollfd> entries;
    for (const Entry& entry : mChildren) {
      if (entry.pidfd >= 0) entries.push_back(pollfd{entry.pidfd, POLLIN, 0});
    }
    while (!entries.empty()) {
      const std::chrono::duration<double, std::milli> left = deadline - Clock::now();
      if (left.count() <= 0) break;
      const int ready =
          poll(entries.data(), entries.size(), static_cast<int>(std::ceil(left.count())));
      if (ready < 0 && errno != EINTR) break;
      std::erase_if(entries, [](const pollfd& entry) { return entry.revents != 0; });
    }
    for (const Entry& entry : mChildren) SignalGroup(entry.pid, entry.pidfd, SIGKILL);
  }

 private:
  struct Entry {
    pid_t pid;
    int pidfd;
  };
  std::mutex mLock;
  bool mRefusing = false;
  std::vector<Entry> mChildren;
};

RunningChildren& Running() {
  static RunningChildren running;
  return running;
}

// Takes the child's report of a failed step, once it has ended: logs the step's message and
// keeps it as the child's setup status. Closes the report descriptor.
void TakeReport(ChildProcess& child) {
  if (child.reportFd < 0) return;
  ChildReport report{};
  ssize_t got;
  do {
    got = read(child.reportFd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  close(child.reportFd);
  child.reportFd = -1;
  if (got != static_cast<ssize_t>(sizeof report) || report.step < 0 ||
      report.step >= static_cast<int32_t>(std::tuple_size_v<ChildMessages>)) {
    return;
  }
  static const ChildMessage kUnnamed;
  const ChildMessage& message =
      child.messages ? (*child.messages)[static_cast<size_t>(report.step)] : kUnnamed;
  const char* reason = std::strerror(report.error);
  if (message.withError) {
    LogMessage(0, "%s%d (%s)", message.text.c_str(), report.error, reason);
  } else if (!message.text.empty()) {
    LogMessage(0, "%s (%s)", message.text.c_str(), reason);
  }
  child.setup = Status::Error(report.error, message.text);
}

// The child's status once it has ended; reaps it and closes its pidfd and its report pipe.
ExitStatus Reap(ChildProcess& child) {
  siginfo_t info{};
  int result;
  // Until it has ended, the child stays one the stop can end.
  do {
    result = waitid(kPidfdIdType, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  Running().remove(child.pid);
  do {
    result = waitid(kPidfdIdType, static_cast<id_t>(child.pidfd), &info, WEXITED);
  } while (result != 0 && errno == EINTR);
  close(child.pidfd);
  child.pidfd = -1;
  TakeReport(child);
  if (result != 0) return -1;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Waits until the child has ended, without reaping it; false when seconds passed first.
// Signals to the daemon interrupt the poll; it resumes with the time that is left.
bool AwaitEnd(const ChildProcess& child, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::chrono::duration<double, std::milli> left = deadline - Clock::now();
    // Long limits are waited for an hour at a time: poll takes an int of milliseconds.
    const int milliseconds =
        left.count() <= 0 ? 0 : static_cast<int>(std::ceil(std::min(left.count(), 3.6e6)));
    struct pollfd entry {
      child.pidfd, POLLIN, 0
    };
    const int ready = poll(&entry, 1, milliseconds);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the reap that follows reports what it can
    if (ready == 0 && milliseconds == 0) return false;
  }
}

// Writes input to the pipe's write end and closes it, giving up after seconds (0: never).
// SIGPIPE is held back on this thread while it writes, and one it raised is taken before the
// mask is restored, so a program that closes its input early cannot end the daemon even where
// the signal is not ignored: the write then fails with EPIPE.
Status FeedInput(int fd, const std::string& input, double seconds, size_t* written) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  Status status = Status::Ok();
  *written = 0;
  while (*written < input.size()) {
    const ssize_t count = write(fd, input.data() + *written, input.size() - *written);
    if (count > 0) {
      *written += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN) {
      status = Status::Error(errno, "write to standard input");
      break;
    }
    int milliseconds = -1;
    if (seconds > 0) {
      const std::chrono::duration<double, std::milli> left = deadline - Clock::now();
      milliseconds =
          left.count() <= 0 ? 0 : static_cast<int>(std::ceil(std::min(left.count(), 3.6e6)));
      if (milliseconds == 0) {
        status = Status::Error(ETIMEDOUT, "write to standard input");
        break;
      }
    }
    struct pollfd entry {
      fd, POLLOUT, 0
    };
    if (poll(&entry, 1, milliseconds) < 0 && errno != EINTR) {
      status = Status::Error(errno, "poll standard input");
      break;
    }
  }
  close(fd);
  const struct timespec now {};
  while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

class RealProcessLauncher final : public ProcessLauncher {
 public:
  Result<ChildProcess> launch(const LaunchRequest& request) override {
    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 1);
    for (const std::string& argument : request.arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.environment) {
      envp.reserve(request.environment->size() + 1);
      for (const std::string& entry : *request.environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
      }
      envp.push_back(nullptr);
    }

    ChildPlan plan{};
    plan.program = request.program.c_str();
    plan.argv = argv.data();
    plan.envp = request.environment ? envp.data() : environ;
    plan.changeIdentity = request.identity.has_value();
    plan.identityRequired = geteuid() == 0;
    if (request.identity) {
      plan.uid = request.identity->uid;
      plan.gid = request.identity->gid;
      plan.groups = request.identity->groups.data();
      plan.groupCount = request.identity->groups.size();
    }
    for (size_t i = 0; i < 3; ++i) {
      const Redirection& from = request.redirections[i];
      plan.redirections[i] =
          ChildRedirection{from.descriptor, from.path.c_str(), from.flags, from.mode};
    }
    plan.workingDirectory =
        request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
    plan.directoryRequired = !request.chdirFailure.text.empty();
    auto messages = std::make_shared<ChildMessages>(ChildMessages{
        request.identityFailure, request.redirections[0].failure, request.redirections[1].failure,
        request.redirections[2].failure, request.chdirFailure, request.execFailure});
    // The report pipe: the child writes a failed step to it; a program that runs never sees it.
    // Its read end never blocks: it is read once the child has ended.
    int reportPipe[2] = {-1, -1};
    if (pipe2(reportPipe, O_CLOEXEC | O_NONBLOCK) != 0) return Status::Error(errno, "pipe");
    if (reportPipe[1] < 3) {
      // Numbers 0 to 2 are the program's streams, taken by the redirections.
      const int moved = fcntl(reportPipe[1], F_DUPFD_CLOEXEC, 3);
      const int error = errno;
      close(reportPipe[1]);
      if (moved < 0) {
        close(reportPipe[0]);
        return Status::Error(error, "pipe");
      }
      reportPipe[1] = moved;
    }
    plan.reportFd = reportPipe[1];
    int inputPipe[2] = {-1, -1};
    if (request.input) {
      if (pipe2(inputPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        close(reportPipe[0]);
        close(reportPipe[1]);
        return Status::Error(error, "pipe");
      }
      plan.redirections[0].descriptor = inputPipe[0];
    }

    // The child runs on its copy of this stack; kept per thread, it is made once.
    thread_local std::unique_ptr<char[]> stack(new char[kChildStackBytes]);
    void* stackTop = stack.get() + kChildStackBytes;

    // The child gets a copy of the memory rather than a share of it, so the parent need not
    // stay suspended until the program runs: a step of the child that blocks (an open that
    // waits on a FIFO or a hung file system) blocks the child alone, and the caller's time
    // limit, counted from here, ends it.
    Result<ChildProcess> started = Running().add([&]() -> Result<ChildProcess> {
      // No signal handler may run in the child before it has reset them; the mask it
      // inherits is its own once it runs.
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      int pidfd = -1;
      const pid_t pid = clone(ChildMain, stackTop, CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
      const int error = errno;
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      if (pid < 0) return Status::Error(error, "clone");
      ChildProcess child;
      child.pid = pid;
      child.pidfd = pidfd;
      return child;
    });
    close(reportPipe[1]);
    if (inputPipe[0] >= 0) close(inputPipe[0]);
    if (!started.ok()) {
      close(reportPipe[0]);
      if (inputPipe[1] >= 0) close(inputPipe[1]);
      return started;
    }
    ChildProcess child = started.value();
    child.reportFd = reportPipe[0];
    child.messages = std::move(messages);
    if (request.input) {
      child.input =
          FeedInput(inputPipe[1], *request.input, request.inputSeconds, &child.inputWritten);
    }
    return child;
  }

  std::optional<ExitStatus> wait(ChildProcess& child, std::optional<double> seconds) override {
    if (seconds && !AwaitEnd(child, *seconds)) return std::nullopt;
    return Reap(child);
  }

  ExitStatus terminate(ChildProcess& child, double graceSeconds) override {
    SignalGroup(child.pid, child.pidfd, SIGTERM);
    AwaitEnd(child, graceSeconds);
    SignalGroup(child.pid, child.pidfd, SIGKILL);
    return Reap(child);
  }

  size_t refuseLaunches() override { return Running().refuse(); }
  void endRunning(double graceSeconds) override { Running().end(graceSeconds); }
};

}  // namespace

ProcessLauncher& ProcessLauncher::Real() {
  static RealProcessLauncher launcher;
  return launcher;
}

ExitStatus WaitOrEnd(ProcessLauncher& launcher, ChildProcess& child, std::optional<double> wait,
                     const char* caller, const std::string& program, double limit) {
  if (std::optional<ExitStatus> status = launcher.wait(child, wait)) return *status;
  LogMessage(0,
             "%s: %s still running after %g seconds; ending its process group "
             "(SIGTERM, SIGKILL %g seconds later)",
             caller, program.c_str(), limit, kTerminationGraceSeconds);
  return launcher.terminate(child, kTerminationGraceSeconds);
}

}  // namespace tarvod
