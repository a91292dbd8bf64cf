/*
 * Implements SerialQueue around one worker thread. Its run loop pops a job under mLock, waits
 * while runExclusive holds the gate, runs the job unlocked, then lowers mPending and wakes
 * waiters. A job counts in mPending from async until it and any idle handler have finished, so
 * drainFor, waitUntilPendingAtMost and the eventfd signal all treat a running job as pending. The
 * gate is the pair mJobActive and mExclusive under mLock: run sets mJobActive around each job,
 * BlockingSection clears and restores it, and runExclusive waits until both are false.
 */
#include "platform/serial_queue.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/worker_thread.h"

namespace tarvod {
namespace {

// Set only on a queue's worker thread. On every other thread it is null, which makes
// BlockingSection a no-op there.
thread_local SerialQueue* tCurrentQueue = nullptr;

void Signal(int fd) {
  const uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable. If the counter is already non-zero, it just
  // grows until the reader empties it.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : mLabel(std::move(label)) {
  // If eventfd fails, the descriptor stays -1 and the destructor skips closing it.
  mProgressFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  mThread = StartWorkerThread([this] {
    tCurrentQueue = this;
    run();
  });
  // Thread names are limited to 15 bytes; the tail of the label is the telling part.
  std::string name = mLabel.size() > 15 ? mLabel.substr(mLabel.size() - 15) : mLabel;
  pthread_setname_np(mThread.native_handle(), name.c_str());
}

// run keeps taking jobs until mJobs is empty, so every job queued before this point still runs
// before join returns.
SerialQueue::~SerialQueue() {
  {
    MutexLock lock(mLock);
    mStopping = true;
  }
  mWorkAvailable.notifyAll();
  if (mThread.joinable()) mThread.join();
  if (mProgressFd >= 0) close(mProgressFd);
}

void SerialQueue::async(std::function<void()> job) {
  {
    MutexLock lock(mLock);
    // After abandon, new jobs are dropped without notice.
    if (mAbandoned) return;
    mJobs.push_back(std::move(job));
    if (++mPending > mHighWater) mHighWater = mPending;
  }
  mWorkAvailable.notifyOne();
}

void SerialQueue::sync(const std::function<void()>& job) {
  // Running the job inline avoids a deadlock: queuing it from the worker thread would wait on a
  // job behind the current one.
  if (isCurrentThread()) {
    job();
    return;
  }
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  {
    MutexLock lock(mLock);
    if (mAbandoned) return;
  }
  async([&] {
    job();
    // The idle handler runs inside the job, so it has finished before the waiter wakes.
    if (mIdleHandler) mIdleHandler();
    std::lock_guard<std::mutex> lock(doneLock);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock<std::mutex> lock(doneLock);
  doneSignal.wait(lock, [&] { return done; });
}

bool SerialQueue::syncFor(const std::function<void()>& job, double seconds,
                          const std::function<bool()>& giveUp) {
  if (isCurrentThread()) {
    job();
    return true;
  }
  {
    MutexLock lock(mLock);
    if (mAbandoned) return false;
  }
  // Shared with the queued job, which may outlive this call when it gave up.
  struct Call {
    std::mutex lock;
    std::condition_variable changed;
    enum { kQueued, kRunning, kDone, kCancelled } state = kQueued;
  };
  auto call = std::make_shared<Call>();
  const std::function<void()>* work = &job;  // reached only while this call waits
  async([this, call, work] {
    {
      std::lock_guard<std::mutex> lock(call->lock);
      // A cancelled job returns without touching work, whose target lives in a caller frame that
      // has already returned.
      if (call->state == Call::kCancelled) return;
      call->state = Call::kRunning;
    }
    (*work)();
    if (mIdleHandler) mIdleHandler();
    std::lock_guard<std::mutex> lock(call->lock);
    call->state = Call::kDone;
    call->changed.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock<std::mutex> lock(call->lock);
  for (;;) {
    // Wakes every 50 ms to check the deadline and giveUp. Cancelling happens only while the job is
    // still queued; once it reaches kRunning, the loop waits for kDone whatever the deadline. For
    // example, with seconds = 2, a job that starts at 1.9 s and runs for 5 s returns true after
    // about 6.9 s.
    if (call->changed.wait_for(lock, std::chrono::milliseconds(50),
                               [&] { return call->state == Call::kDone; })) {
      return true;
    }
    if (call->state == Call::kQueued &&
        (std::chrono::steady_clock::now() >= deadline || (giveUp && giveUp()))) {
      call->state = Call::kCancelled;
      return false;
    }
  }
}

bool SerialQueue::drainFor(double seconds) {
  const auto deadline = DeadlineAfter(seconds);
  MutexLock lock(mLock);
  while (mPending != 0) {
    // A false from waitUntil means the deadline passed. The final check still reports a queue that
    // emptied at that moment.
    if (!mProgress.waitUntil(mLock, deadline)) return mPending == 0;
  }
  return true;
}

size_t SerialQueue::highWater() const {
  MutexLock lock(mLock);
  return mHighWater;
}

size_t SerialQueue::pending() const {
  MutexLock lock(mLock);
  return mPending;
}

void SerialQueue::waitUntilPendingAtMost(size_t limit) {
  MutexLock lock(mLock);
  while (mPending > limit) mProgress.wait(mLock);
}

void SerialQueue::signalWhenPendingAtMost(size_t limit) {
  MutexLock lock(mLock);
  if (mPending <= limit) {
    Signal(mProgressFd);
    return;
  }
  // Only one limit is armed at a time, and a later call replaces it. When the count is already low
  // enough, it signals at once instead.
  mSignalLimit = limit;
  mSignalArmed = true;
}

bool SerialQueue::runExclusive(const std::function<void()>& work, double seconds) {
  if (isCurrentThread()) {
    work();
    return true;
  }
  {
    const auto deadline = DeadlineAfter(seconds);
    MutexLock lock(mLock);
    while (mJobActive || mExclusive) {
      // On timeout it gives up only if the gate is still busy. A wake at the deadline that finds
      // the gate free goes ahead.
      if (!mJobGate.waitUntil(mLock, deadline) && (mJobActive || mExclusive)) return false;
    }
    mExclusive = true;
    mExclusiveThread = std::this_thread::get_id();
  }
  work();
  {
    MutexLock lock(mLock);
    mExclusive = false;
    mExclusiveThread = std::thread::id();
  }
  // Wakes the worker in run, a BlockingSection destructor waiting to take the gate back, and other
  // runExclusive callers.
  mJobGate.notifyAll();
  return true;
}

void SerialQueue::assertRunningJob() const {
  if (isCurrentThread()) return;
  MutexLock lock(mLock);
  // Work inside runExclusive counts as a job only on the thread that holds the gate.
  if (mExclusive && mExclusiveThread == std::this_thread::get_id()) return;
  std::abort();
}

size_t SerialQueue::abandon() {
  MutexLock lock(mLock);
  const size_t dropped = mJobs.size();
  mJobs.clear();
  // The dropped jobs never ran, so they leave mPending here. A running job stays counted until run
  // finishes it.
  mPending -= dropped;
  mAbandoned = true;
  mProgress.notifyAll();
  return dropped;
}

bool SerialQueue::abandoned() const {
  MutexLock lock(mLock);
  return mAbandoned;
}

SerialQueue::BlockingSection::BlockingSection() : mQueue(tCurrentQueue) {
  if (!mQueue) return;
  {
    MutexLock lock(mQueue->mLock);
    // Frees the gate while the job blocks, so runExclusive callers can proceed.
    mQueue->mJobActive = false;
  }
  mQueue->mJobGate.notifyAll();
}

SerialQueue::BlockingSection::~BlockingSection() {
  if (!mQueue) return;
  MutexLock lock(mQueue->mLock);
  while (mQueue->mExclusive) mQueue->mJobGate.wait(mQueue->mLock);
  mQueue->mJobActive = true;
}

void SerialQueue::run() {
  MutexLock lock(mLock);
  for (;;) {
    while (!mStopping && mJobs.empty()) mWorkAvailable.wait(mLock);
    if (mJobs.empty()) return;  // stopping, and everything submitted has run
    std::function<void()> job = std::move(mJobs.front());
    mJobs.pop_front();
    while (mExclusive) mJobGate.wait(mLock);
    mJobActive = true;
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before reporting progress
    lock.lock();
    // The idle handler runs with the gate still held and this job still counted, so waiters see
    // its work done.
    if (mJobs.empty() && mIdleHandler) {
      lock.unlock();
      mIdleHandler();
      lock.lock();
    }
    mJobActive = false;
    mJobGate.notifyAll();
    --mPending;
    // The signal is one-shot: it is disarmed before signalling, so each signalWhenPendingAtMost
    // call produces at most one signal.
    if (mSignalArmed && mPending <= mSignalLimit) {
      mSignalArmed = false;
      Signal(mProgressFd);
    }
    mProgress.notifyAll();
  }
}

}  // namespace tarvod
