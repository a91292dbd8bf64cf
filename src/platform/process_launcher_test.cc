#include "platform/process_launcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using ::testing::HasSubstr;

// The input-pipe outcomes against real programs: one that reads everything, one that closes
// its input at once, one that never reads, one that cannot be executed. SIGPIPE keeps its
// default action here, as it has in a caller that does not ignore it.
TEST(ProcessLauncher, FillsAnInputPipeWithoutBlockingPastItsLimit) {
  testing::LogCapture capture(0);
  const std::string output = capture.directory() + "/out";
  const std::string big(1 << 20, 'x');
  // The command, its input, the error of the input's status, and how the child ends.
  const std::tuple<std::vector<std::string>, std::string, int, ExitStatus> cases[] = {
      {{"/bin/sh", "-c", "cat > " + output}, big, 0, 0},
      {{"/bin/true"}, big, EPIPE, 0},
      {{"/bin/sleep", "30"}, big, ETIMEDOUT, 128 + SIGTERM},
      // More than a pipe holds: the writing outlasts the child's failed start.
      {{"/nonexistent/mail"}, big, EPIPE, ENOENT},
  };
  for (const auto& [arguments, input, error, end] : cases) {
    LaunchRequest request;
    request.program = arguments[0];
    request.arguments = arguments;
    request.input = input;
    request.inputSeconds = 0.3;
    request.execFailure = ChildMessage{"can't execute " + request.program + " errno = ", true};
    const auto started = std::chrono::steady_clock::now();
    Result<ChildProcess> child = ProcessLauncher::Real().launch(request);
    ASSERT_TRUE(child.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(child.value().input.error(), error) << request.program;
    std::optional<ExitStatus> status = ProcessLauncher::Real().wait(child.value(), 0.5);
    if (!status) status = ProcessLauncher::Real().terminate(child.value(), 0.1);
    EXPECT_EQ(*status, end) << request.program;
  }
  EXPECT_EQ(testing::ReadWholeFile(output), big);
  EXPECT_THAT(capture.text(), HasSubstr("can't execute /nonexistent/mail errno = 2 (" +
                                        std::string(std::strerror(ENOENT)) + ")\n"));
}

// Writes text to /proc/PID/name in the one write the kernel asks for.
bool WriteProcFile(pid_t pid, const char* name, const std::string& text) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Each case launches /bin/true from the root of a user namespace whose maps make exactly one
// of the three identity calls fail, so that an unchecked one would run the program with part
// of the launcher's own identity. Root only: the maps name IDs other than the caller's.
TEST(ProcessLauncher, EachFailedIdentityCallEndsTheChildBeforeTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to map other IDs into a user namespace";
  testing::LogCapture capture(0);
  const struct Case {
    const char* failing;
    const char* setgroups;
    const char* uidMap;
    const char* gidMap;
    Identity identity;
    int error;  // of the failing call; 0: every call succeeds and the program runs
  } cases[] = {
      {"nothing", "allow", "0 0 1\n99 99 1\n", "0 0 1\n99 99 1\n", {99, 99, {99}}, 0},
      {"setgroups", "deny", "0 0 1\n99 99 1\n", "0 0 1\n99 99 1\n", {99, 99, {99}}, EPERM},
      // setgroups too fails on an unmapped group: only an empty list leaves setresgid alone.
      {"setresgid", "allow", "0 0 1\n99 99 1\n", "0 0 1\n", {99, 99, {}}, EINVAL},
      {"setresuid", "allow", "0 0 1\n", "0 0 1\n99 99 1\n", {99, 99, {99}}, EINVAL},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    if (c.error)
      expected += std::string(c.failing) + " failed errno = " + std::to_string(c.error) + " (" +
                  std::strerror(c.error) + ")\n";
    int entered[2], mapped[2];
    ASSERT_EQ(pipe(entered), 0);
    ASSERT_EQ(pipe(mapped), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte = 0;
      if (unshare(CLONE_NEWUSER) != 0 || write(entered[1], "e", 1) != 1 ||
          read(mapped[0], &byte, 1) != 1) {
        _exit(100);
      }
      LaunchRequest request;
      request.program = "/bin/true";
      request.arguments = {request.program};
      request.identity = c.identity;
      request.identityFailure = ChildMessage{std::string(c.failing) + " failed errno = ", true};
      Result<ChildProcess> launched = ProcessLauncher::Real().launch(request);
      if (!launched.ok()) _exit(101);
      const std::optional<ExitStatus> status = ProcessLauncher::Real().wait(launched.value(), 10);
      _exit(status ? *status : 102);
    }
    close(entered[1]);
    close(mapped[0]);
    char byte = 0;
    ASSERT_EQ(read(entered[0], &byte, 1), 1);
    EXPECT_TRUE(WriteProcFile(child, "setgroups", c.setgroups));
    EXPECT_TRUE(WriteProcFile(child, "uid_map", c.uidMap));
    EXPECT_TRUE(WriteProcFile(child, "gid_map", c.gidMap));
    EXPECT_EQ(write(mapped[1], "m", 1), 1);
    close(entered[0]);
    close(mapped[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.error ? 1 : 0);
  }
  EXPECT_EQ(capture.text(), expected);
}

// A child's step that blocks (here an open that waits for a FIFO's other end) blocks the child
// alone: launch returns at once, a wait's limit counts from the start, and the stop ends it.
TEST(ProcessLauncher, AChildBlockedBeforeItsProgramHoldsUpNoOne) {
  testing::LogCapture capture(0);
  const std::string fifo = capture.directory() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ProcessLauncher& launcher = ProcessLauncher::Real();
  LaunchRequest request;
  request.program = "/bin/true";
  request.arguments = {"/bin/true"};
  request.redirections[1] = Redirection{-1, fifo, O_WRONLY, 0, {}};
  const auto started = std::chrono::steady_clock::now();
  Result<ChildProcess> first = launcher.launch(request);
  Result<ChildProcess> second = launcher.launch(request);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(launcher.wait(first.value(), 0.2), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(launcher.terminate(first.value(), 0.5), 128 + SIGTERM);

  // The stop: what still runs is ended, and nothing new starts.
  EXPECT_EQ(launcher.refuseLaunches(), 1u);
  EXPECT_EQ(launcher.launch(request).status().error(), ECANCELED);
  launcher.endRunning(0.5);
  EXPECT_EQ(launcher.wait(second.value(), 1.0), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarvod
