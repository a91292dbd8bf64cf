// A process launcher for tests of the code that prepares children: it records every request
// and starts nothing. A launch can be made to fail, and a child to outlive every wait, and the
// standard error a launch is given can be written to as a child would.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace tarvod {

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  std::vector<LaunchRequest> requests;
  std::vector<std::optional<double>> waits;  // the limit of each wait, in order
  int terminations = 0;
  bool failLaunch = false;
  int failError = EAGAIN;    // the error of a failed launch
  bool runsForever = false;  // every wait with a limit times out
  ExitStatus status = 0;
  std::string complaint;  // written to the standard error of every launch that succeeds
  // Called inside every launch and every wait, while the caller is in them.
  std::function<void()> duringLaunch;
  std::function<void()> duringWait;

  Result<ChildProcess> launch(const LaunchRequest& request) override {
    if (duringLaunch) duringLaunch();
    if (failLaunch) {
      return Status::Error(failError,
                           failError == ECANCELED ? "launch while the daemon stops" : "clone");
    }
    if (const int error = request.redirections[2].descriptor; error >= 0 && !complaint.empty()) {
      if (write(error, complaint.data(), complaint.size()) < 0)
        return Status::Error(errno, "write");
    }
    requests.push_back(request);
    ChildProcess child;
    child.pid = static_cast<pid_t>(1000 + requests.size());
    return child;
  }
  std::optional<ExitStatus> wait(ChildProcess&, std::optional<double> seconds) override {
    if (duringWait) duringWait();
    waits.push_back(seconds);
    if (runsForever && seconds) return std::nullopt;
    return status;
  }
  ExitStatus terminate(ChildProcess&, double) override {
    ++terminations;
    return 128 + 9;
  }
  size_t refuseLaunches() override { return 0; }
  void endRunning(double) override {}
};

}  // namespace tarvod
