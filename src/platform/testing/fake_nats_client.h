// A NatsClient without servers: pull consumers serve the messages a test queued, publishes are
// recorded and acknowledged as the test says. Thread-safe; the fleet's threads call it.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/nats_client.h"

namespace tarvod {

class FakeNatsClient final : public NatsClient {
 public:
  // One queued message, as a test hands it to queueIncoming.
  struct Delivered {
    std::string subject;
    std::string msgId;
    std::string data;
  };
  // What happened to each message a consumer handed out, by its msgId.
  enum class Outcome { kPending, kAcked, kTerminated };

  // Queued messages are served first in, first out, to any consumer.
  void queueIncoming(Delivered message) {
    std::lock_guard lock(mMutex);
    mIncoming.push_back(std::move(message));
  }
  size_t incomingLeft() {
    std::lock_guard lock(mMutex);
    return mIncoming.size();
  }
  // Messages not yet fetched, or fetched and neither acknowledged nor terminated.
  size_t unsettled() {
    std::lock_guard lock(mMutex);
    return mIncoming.size() + std::count_if(mOutcomes.begin(), mOutcomes.end(),
                                            [](auto& o) { return o.second == Outcome::kPending; });
  }
  // One entry per fetched message, in fetch order. A repeated msgId shows up as separate entries.
  std::vector<std::pair<std::string, Outcome>> outcomes() {
    std::lock_guard lock(mMutex);
    return mOutcomes;
  }
  // Decides whether a JetStream publish is acknowledged; unset: always.
  void setAcknowledge(std::function<bool(const NatsOutgoing&)> acknowledge) {
    std::lock_guard lock(mMutex);
    mAcknowledge = std::move(acknowledge);
  }
  std::vector<NatsOutgoing> stored() {
    std::lock_guard lock(mMutex);
    return mStored;
  }
  void setConnected(bool connected) {
    std::lock_guard lock(mMutex);
    mConnected = connected;
  }

  bool connected() const override {
    std::lock_guard lock(mMutex);
    return mConnected;
  }
  // The timeout is ignored; the current state is returned at once.
  bool waitConnected(int64_t) override { return connected(); }
  Status publish(const NatsOutgoing& message) override {
    std::lock_guard lock(mMutex);
    mStored.push_back(message);
    return Status::Ok();
  }
  // The acknowledged vector is cleared and refilled with one flag per message, in batch order.
  // Only acknowledged messages are stored, and the status is Ok even when none are.
  Status publishAcknowledged(const std::vector<NatsOutgoing>& batch, int64_t,
                             std::vector<bool>* acknowledged) override {
    std::lock_guard lock(mMutex);
    acknowledged->clear();
    for (const NatsOutgoing& message : batch) {
      const bool ok = !mAcknowledge || mAcknowledge(message);
      acknowledged->push_back(ok);
      if (ok) mStored.push_back(message);
    }
    return Status::Ok();
  }
  Status ensureStream(const NatsStreamSettings&) override { return Status::Ok(); }
  // The arguments are ignored. Every consumer draws from the client's single queue, so two
  // consumers split the messages between them.
  Result<std::unique_ptr<NatsPullConsumer>> pullConsumer(const std::string&, const std::string&,
                                                         const std::string&, double,
                                                         int64_t) override {
    return std::unique_ptr<NatsPullConsumer>(std::make_unique<Consumer>(*this));
  }
  void flush(int64_t) override {}

 private:
  class Incoming final : public NatsIncoming {
   public:
    // Holds a reference to the client, so it must not outlive it. The index is its slot in
    // mOutcomes.
    Incoming(FakeNatsClient& client, Delivered message, size_t index)
        : mClient(client), mMessage(std::move(message)), mIndex(index) {}
    const std::string& subject() const override { return mMessage.subject; }
    const std::string& msgId() const override { return mMessage.msgId; }
    std::string_view data() const override { return mMessage.data; }
    // The sequence is the slot plus one, so sequences start at 1 and follow fetch order across all
    // consumers.
    uint64_t streamSequence() const override { return mIndex + 1; }
    void ack() override { mClient.settle(mIndex, Outcome::kAcked); }
    void terminate() override { mClient.settle(mIndex, Outcome::kTerminated); }

   private:
    FakeNatsClient& mClient;
    Delivered mMessage;
    size_t mIndex;
  };

  class Consumer final : public NatsPullConsumer {
   public:
    explicit Consumer(FakeNatsClient& client) : mClient(client) {}
    // Takes at most batch messages and never waits. On an empty queue it returns Ok with nothing
    // added. A pending outcome is recorded before each message is handed out, so its index is the
    // last slot.
    Status fetch(int batch, int64_t, std::vector<std::unique_ptr<NatsIncoming>>* out) override {
      std::lock_guard lock(mClient.mMutex);
      while (batch-- > 0 && !mClient.mIncoming.empty()) {
        mClient.mOutcomes.emplace_back(mClient.mIncoming.front().msgId, Outcome::kPending);
        out->push_back(std::make_unique<Incoming>(mClient, std::move(mClient.mIncoming.front()),
                                                  mClient.mOutcomes.size() - 1));
        mClient.mIncoming.pop_front();
      }
      return Status::Ok();
    }

   private:
    FakeNatsClient& mClient;
  };

  // The latest call wins, so an ack after a terminate leaves kAcked.
  void settle(size_t index, Outcome outcome) {
    std::lock_guard lock(mMutex);
    mOutcomes[index].second = outcome;
  }

  // Mutable so that the const connected() can lock it.
  mutable std::mutex mMutex;
  bool mConnected = true;
  std::deque<Delivered> mIncoming;
  std::vector<std::pair<std::string, Outcome>> mOutcomes;
  std::function<bool(const NatsOutgoing&)> mAcknowledge;
  std::vector<NatsOutgoing> mStored;
};

}  // namespace tarvod
