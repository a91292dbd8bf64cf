// The error log's writes happen outside its lock: one held up in write() (a slow disk, a
// stalled network file system) holds up no other thread's lines. Defines write() to hold the
// lines that begin "slow" until the test lets them go: a binary of its own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/diagnostic_log.h"
#include "platform/testing/log_capture.h"

namespace {

std::mutex gHoldLock;
std::condition_variable gHoldChanged;
bool gHolding = false;
bool gReleased = false;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (size >= 4 && std::memcmp(data, "slow", 4) == 0) {
    std::unique_lock<std::mutex> lock(gHoldLock);
    gHolding = true;
    gHoldChanged.notify_all();
    gHoldChanged.wait(lock, [] { return gReleased; });
  }
  return syscall(SYS_write, fd, data, size);
}

namespace tarvod {
namespace {

TEST(LogMessage, AWriteThatHangsHoldsUpNoOtherThreadsLines) {
  testing::LogCapture capture(0);
  std::thread slow([] { LogMessage(0, "slow line"); });
  {
    std::unique_lock<std::mutex> lock(gHoldLock);
    gHoldChanged.wait(lock, [] { return gHolding; });
  }
  auto other = std::async(std::launch::async, [] { LogMessage(0, "other line"); });
  const bool finished = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(gHoldLock);
    gReleased = true;
  }
  gHoldChanged.notify_all();
  slow.join();
  other.wait();
  EXPECT_TRUE(finished);
  CloseLogs();
  EXPECT_EQ(capture.text(), "other line\nslow line\n");
}

}  // namespace
}  // namespace tarvod
