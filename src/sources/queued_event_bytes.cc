/*
 * Keeps the bytes of held events, in total and per user, in a State shared by the counter and
 * every hold that charge returns. Each hold is a shared_ptr to null whose deleter subtracts its
 * bytes again when the last copy goes away, on whatever thread. The limit and share checks read
 * the counts under one mutex. wakeOnRelease arms a one-shot flag, which the next release clears by
 * writing to the eventfd.
 */
#include "sources/queued_event_bytes.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace tarvod {

struct QueuedEventBytes::State {
  // Any limit of 0 or less is stored as 0, meaning no limit.
  explicit State(int64_t limitBytes)
      : limit(limitBytes > 0 ? static_cast<uint64_t>(limitBytes) : 0),
        wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~State() {
    if (wakeFd >= 0) close(wakeFd);
  }

  void release(uint32_t uid, uint64_t bytes) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Each release subtracts exactly what its own charge added, so total and perUID stay equal
      // to the sum of the live holds.
      total -= bytes;
      const auto found = perUID.find(uid);
      // Removing a user's entry at zero keeps perUID to the users holding bytes; heldBy reports 0
      // for users that are absent.
      if (found != perUID.end() && (found->second -= bytes) == 0) perUID.erase(found);
      // Reading and clearing the flag in one step gives one wake per wakeOnRelease call, even when
      // many releases race.
      wake = std::exchange(wakeWanted, false);
    }
    // The eventfd write happens after the lock is released.
    if (wake && wakeFd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }
  }

  const uint64_t limit;  // 0: none
  const int wakeFd;
  mutable std::mutex mutex;
  uint64_t total = 0;                   // guarded by mutex
  uint64_t highWater = 0;               // guarded by mutex
  std::map<uint32_t, uint64_t> perUID;  // guarded by mutex; users holding nothing are absent
  bool wakeWanted = false;              // guarded by mutex
};

QueuedEventBytes::QueuedEventBytes(int64_t limit) : mState(std::make_shared<State>(limit)) {}

QueuedEventBytes::~QueuedEventBytes() = default;

std::shared_ptr<const void> QueuedEventBytes::charge(uint32_t uid, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->total += bytes;
    // operator[] creates a user's entry at 0 on that user's first charge.
    mState->perUID[uid] += bytes;
    mState->highWater = std::max(mState->highWater, mState->total);
  }
  // The hold keeps the state alive: the engine may drop an event after the sources are gone.
  return std::shared_ptr<const void>(
      nullptr, [state = mState, uid, bytes](const void*) { state->release(uid, bytes); });
}

uint64_t QueuedEventBytes::limit() const { return mState->limit; }

// Integer division: a limit of 4000 gives a share of 1000, and no limit gives a share of 0.
// overShare tests limit() first, so that 0 never makes a user over.
uint64_t QueuedEventBytes::share() const { return mState->limit / kQueuedEventShares; }

uint64_t QueuedEventBytes::total() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->total;
}

uint64_t QueuedEventBytes::heldBy(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  const auto found = mState->perUID.find(uid);
  return found == mState->perUID.end() ? 0 : found->second;
}

uint64_t QueuedEventBytes::highWater() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->highWater;
}

bool QueuedEventBytes::overLimit() const { return limit() > 0 && total() > limit(); }

bool QueuedEventBytes::overShare(uint32_t uid) const {
  return limit() > 0 && uid != 0 && heldBy(uid) > share();
}

// A limit of 4000 resumes reading at a total of 1000 or less. With no limit, this holds only once
// nothing is held.
bool QueuedEventBytes::backUnderLimit() const { return total() <= limit() / 4; }

// A share of 1000 resumes reading for that user at 250 bytes or less.
bool QueuedEventBytes::backUnderShare(uint32_t uid) const { return heldBy(uid) <= share() / 4; }

int QueuedEventBytes::wakeDescriptor() const { return mState->wakeFd; }

void QueuedEventBytes::wakeOnRelease() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->wakeWanted = true;
}

}  // namespace tarvod
