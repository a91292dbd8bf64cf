// The "publish" action: sends the event being processed, or a dictionary the rule builds, to
// the fleet as a fleet message (sources/fleet_message.h) on the subject
// <subjectPrefix>.<hostName>.<subject>. The action only hands the message to the
// FleetPublisher's bounded buffer, so it never holds up the processing queue; the publisher's
// own thread sends it, through JetStream with acknowledgement and retries when a stream is
// configured.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "actions/action.h"
#include "platform/nats_client.h"

namespace tarvod {

struct FleetPublisherSettings {
  std::string hostName;
  std::string subjectPrefix;
  // Acknowledged publishing into this stream (made when it does not exist); none: plain
  // publishing without acknowledgement.
  std::optional<NatsStreamSettings> stream;
  uint64_t bufferBytes = 16 << 20;  // messages waiting to be sent or acknowledged
  int64_t ackTimeoutMs = 5000;
};

// The outgoing buffer and the thread that empties it. Any thread may enqueue.
class FleetPublisher {
 public:
  // client must outlive the publisher.
  FleetPublisher(NatsClient& client, FleetPublisherSettings settings);
  // Sends what is buffered for up to flushSeconds more, then reports what is left unsent.
  ~FleetPublisher();
  FleetPublisher(const FleetPublisher&) = delete;
  FleetPublisher& operator=(const FleetPublisher&) = delete;

  const FleetPublisherSettings& settings() const { return mSettings; }
  // The full subject of a rule's subject; nullopt when the rule's subject is not one (empty
  // tokens, blanks, wildcards).
  std::optional<std::string> fullSubject(std::string_view subject) const;
  // Takes the message into the buffer; false (counted, and logged once while the buffer stays
  // full) when the buffer has no room for it.
  bool enqueue(std::string subject, std::string payload);

  struct Counts {
    uint64_t published = 0;  // taken into the buffer
    uint64_t sent = 0;       // acknowledged by the stream, or handed to the connection
    uint64_t buffered = 0;   // taken and not yet sent: waiting, or waiting for acknowledgement
    uint64_t retried = 0;    // sent again after no acknowledgement came
    uint64_t dropped = 0;    // refused because the buffer was full
  };
  Counts counts() const;
  void setFlushSeconds(double seconds) { mFlushSeconds.store(seconds); }

 private:
  void run();
  void sendBatch(std::deque<NatsOutgoing>& batch, int64_t timeoutMs);

  NatsClient& mClient;
  const FleetPublisherSettings mSettings;
  const std::string mIdPrefix;  // this process's message ids: host, a random number, a count
  std::atomic<uint64_t> mNextId{1};
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<NatsOutgoing> mBuffer;  // guarded by mMutex
  uint64_t mBufferedBytes = 0;       // guarded by mMutex; the batch in flight included
  bool mFull = false;                // guarded by mMutex: logged that the buffer is full
  bool mStopping = false;            // guarded by mMutex
  std::atomic<uint64_t> mPublished{0};
  std::atomic<uint64_t> mSent{0};
  std::atomic<uint64_t> mRetried{0};
  std::atomic<uint64_t> mDropped{0};
  bool mStreamReady = false;  // publisher thread only
  std::atomic<double> mFlushSeconds{2};
  std::thread mThread;
};

// Where a publish action finds the fleet's publisher: the daemon owns it, the fleet fills it
// while it runs. Empty (a dry run, no fleet configured): nothing is published.
struct FleetPublisherSlot {
  std::atomic<FleetPublisher*> publisher{nullptr};
};

class PublishAction final : public Action {
 public:
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "subject", "event"};

  // slot may be nullptr (no fleet); otherwise it must outlive the action.
  explicit PublishAction(const FleetPublisherSlot* slot) : mSlot(slot) {}
  ActionOutcome perform(const plist::Dictionary& action, const FiredRule& rule,
                        Context& context) override;
  std::optional<std::string> describe(const plist::Dictionary& action, const FiredRule& rule,
                                      Context& context) override;

 private:
  struct Resolved {
    std::string subject;
    std::string payload;
  };
  std::optional<Resolved> resolve(const plist::Dictionary& action, const FiredRule& rule,
                                  Context& context, FleetPublisher& publisher);

  FleetPublisher* publisher() const { return mSlot ? mSlot->publisher.load() : nullptr; }

  const FleetPublisherSlot* const mSlot;
};

}  // namespace tarvod
