#include "platform/output_pipe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process_launcher.h"

namespace tarvod {
namespace {

// A shell child whose standard error is the pipe.
ChildProcess Start(OutputPipe& pipe, const std::string& script) {
  LaunchRequest request;
  request.program = "/bin/sh";
  request.arguments = {"sh", "-c", script};
  request.redirections[2].descriptor = pipe.writeEnd();
  Result<ChildProcess> child = ProcessLauncher::Real().launch(request);
  pipe.closeWriteEnd();
  EXPECT_TRUE(child.ok());
  return child.value();
}

TEST(OutputPipe, KeepsTheFirstBytesWhileTheChildWritesOnUntilItEnds) {
  OutputPipe pipe(100);
  ASSERT_TRUE(pipe.ok());
  // Far more than a pipe holds: the child would block if the rest were not read and dropped.
  ChildProcess child = Start(pipe, "printf start; head -c 1000000 /dev/zero >&2; exit 3");
  pipe.readWhileRunning(child.pidfd, 20.0);
  EXPECT_EQ(ProcessLauncher::Real().wait(child, 5.0), 3);
  pipe.readRest();
  EXPECT_EQ(pipe.text().size(), 100u);
}

TEST(OutputPipe, ReturnsWhenTheChildEndsOrTheTimeIsUp) {
  OutputPipe ended(100);
  ChildProcess quick = Start(ended, "echo 'relay said no' >&2; exit 1");
  ended.readWhileRunning(quick.pidfd, std::nullopt);
  EXPECT_EQ(ProcessLauncher::Real().wait(quick, 5.0), 1);
  ended.readRest();
  EXPECT_EQ(ended.text(), "relay said no\n");

  // A child that keeps its stream open and hangs: the reading ends at the time limit.
  OutputPipe silent(100);
  ChildProcess slow = Start(silent, "sleep 30");
  const auto before = std::chrono::steady_clock::now();
  silent.readWhileRunning(slow.pidfd, 0.3);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - before;
  EXPECT_GE(spent.count(), 0.25);
  EXPECT_LT(spent.count(), 10.0);
  ProcessLauncher::Real().terminate(slow, 1.0);
  EXPECT_EQ(silent.text(), "");
}

}  // namespace
}  // namespace tarvod
