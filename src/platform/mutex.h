// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis can
// follow (libstdc++'s std::mutex carries no annotations). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace tarvod {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mMutex.lock(); }
  void unlock() RELEASE() { mMutex.unlock(); }

 private:
  friend class CondVar;
  std::mutex mMutex;
};

// Holds a Mutex from construction to destruction; unlock and lock let go of it in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
  ~MutexLock() RELEASE() {
    if (mHeld) mMutex.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mMutex.unlock();
    mHeld = false;
  }
  void lock() ACQUIRE() {
    mMutex.lock();
    mHeld = true;
  }

 private:
  Mutex& mMutex;
  bool mHeld = true;
};

// Waits release the mutex while they wait and hold it again when they return. Spurious
// wake-ups happen: callers wait in a loop over their condition, written in the caller so that
// the analysis sees the guarded state read under the mutex.
class CondVar {
 public:
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    mCondition.wait(lock);
    lock.release();
  }
  // False when the deadline (steady clock) passed.
  bool waitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    const bool notified = mCondition.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void notifyOne() { mCondition.notify_one(); }
  void notifyAll() { mCondition.notify_all(); }

 private:
  std::condition_variable mCondition;
};

// The steady-clock instant seconds from now, saturated so that a huge limit means no limit.
inline std::chrono::steady_clock::time_point DeadlineAfter(double seconds) {
  const auto now = std::chrono::steady_clock::now();
  if (!(seconds < 1e9)) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
}

}  // namespace tarvod
