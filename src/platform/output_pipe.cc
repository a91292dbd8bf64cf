/*
 * Collects a child's stream through a pipe whose read end never blocks, keeping at most mLimit
 * bytes. The caller gives writeEnd() to the child, closes its own copy, waits with
 * readWhileRunning, then calls readRest.
 */
#include "platform/output_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace tarvod {

OutputPipe::OutputPipe(size_t limit) : mLimit(limit) {
  int ends[2];
  // On failure both ends stay -1, so ok() is false and the readers return at once.
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  // Only the reading end waits for nothing; the child's end stays blocking.
  if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    close(ends[0]);
    close(ends[1]);
    return;
  }
  mRead = ends[0];
  mWrite = ends[1];
}

OutputPipe::~OutputPipe() {
  closeWriteEnd();
  if (mRead >= 0) close(mRead);
}

void OutputPipe::closeWriteEnd() {
  if (mWrite >= 0) close(mWrite);
  mWrite = -1;
}

bool OutputPipe::readAvailable() {
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(mRead, buffer, sizeof buffer);
    if (count > 0) {
      // With limit 100 and 90 kept, a 4096-byte read keeps 10 and drops the rest.
      const size_t room = mLimit - std::min(mLimit, mText.size());
      mText.append(buffer, std::min(room, static_cast<size_t>(count)));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // True only for an empty pipe that is still open; end of stream or another error stops the
    // reading.
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void OutputPipe::readWhileRunning(int pidfd, std::optional<double> seconds) {
  if (mRead < 0 || pidfd < 0) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = seconds ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(*seconds))
                                : Clock::time_point::max();
  bool open = true;
  while (open) {
    int timeout = -1;
    if (seconds) {
      const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now());
      if (left.count() <= 0) return;
      // Rounded up, so less than a millisecond left does not spin at zero; capped because poll
      // takes an int.
      timeout = static_cast<int>(std::min(std::ceil(left.count()), 3600000.0));
    }
    pollfd fds[2] = {{mRead, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) open = readAvailable();
    // Output that is ready along with the exit is read before returning.
    if (fds[1].revents != 0) return;
  }
}

void OutputPipe::readRest() {
  if (mRead >= 0) readAvailable();
}

}  // namespace tarvod
