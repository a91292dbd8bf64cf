// What the events read from the event socket weigh while the rule engine holds them (queued
// or being processed), in all and per sending user, so that the input queue can stop reading
// before they exhaust memory. A count of events alone bounds nothing: one packet of 1 MiB can
// decode to many megabytes. Any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace tarvod {

// Default limit of the bytes held (configuration key maxQueuedEventBytes).
inline constexpr int64_t kDefaultMaxQueuedEventBytes = 64 * 1024 * 1024;
// Each user but root may hold at most this fraction of the limit, so that this many senders
// at once still share it and no one of them can take it all.
inline constexpr uint64_t kQueuedEventShares = 4;
// The largest value one event packet may decode to (plist::HeapBytes); larger ones are
// malformed messages. Below the default share, so that one event never fills a share alone.
inline constexpr uint64_t kMaxEventHeapBytes = 16 * 1024 * 1024;

class QueuedEventBytes {
 public:
  // limit 0 or less: no limit (nothing is ever over it).
  explicit QueuedEventBytes(int64_t limit);
  ~QueuedEventBytes();
  QueuedEventBytes(const QueuedEventBytes&) = delete;
  QueuedEventBytes& operator=(const QueuedEventBytes&) = delete;

  // Counts bytes of an event sent by uid until the returned hold is destroyed, on any thread
  // (the hold may outlive this object).
  std::shared_ptr<const void> charge(uint32_t uid, uint64_t bytes);

  uint64_t limit() const;
  uint64_t share() const;
  uint64_t total() const;
  uint64_t heldBy(uint32_t uid) const;
  // The most bytes ever held at once.
  uint64_t highWater() const;
  // Whether the total is over the limit; whether uid, unless root, holds more than its share.
  bool overLimit() const;
  bool overShare(uint32_t uid) const;
  // Where reading resumes: a quarter of the limit, of the share.
  bool backUnderLimit() const;
  bool backUnderShare(uint32_t uid) const;

  // A non-blocking eventfd that becomes readable when an event is released after
  // wakeOnRelease() asked for it (once per call). The reader empties it.
  int wakeDescriptor() const;
  void wakeOnRelease();

 private:
  struct State;
  std::shared_ptr<State> mState;
};

}  // namespace tarvod
