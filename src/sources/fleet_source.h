// The fleet source: events other hosts published, read from a JetStream stream through one
// durable pull consumer per subscribed subject, so that what was published while this host was
// away arrives once it is back. Each message is applied once: its message id is remembered
// (and saved across restarts) and a repeat is acknowledged without being dispatched. Reading
// pauses while the rule engine's backlog or the bytes it holds are over their limits, as the
// event socket does. One thread per consumer; start and stop on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/nats_client.h"
#include "plist/value.h"
#include "sources/queued_event_bytes.h"

namespace tarvod {

// The eventSource of every event the fleet source makes; no local sender may claim it.
inline constexpr const char* kFleetEventSource = "Fleet";
inline constexpr size_t kDefaultFleetDedupWindow = 200'000;

struct FleetSourceSettings {
  std::string subjectPrefix;
  NatsStreamSettings stream;          // made when it does not exist
  std::string durable;                // consumer names are durable-1, durable-2 ...
  std::vector<std::string> subjects;  // after the host token: "ban" reads <prefix>.*.ban
  std::string seenPath;               // the remembered message ids; empty: not saved
  size_t dedupWindow = kDefaultFleetDedupWindow;
  double ackWaitSeconds = 30;
  int64_t maxQueuedEventBytes = kDefaultMaxQueuedEventBytes;
};

struct FleetSourceHooks {
  // Takes the event over; the engine keeps hold while it keeps the event.
  std::function<void(plist::Dictionary&&, std::shared_ptr<const void> hold)> dispatch;
  // Jobs waiting on the processing queue; unset: no back-pressure on it.
  std::function<size_t()> backlog;
};

// The event a fleet message on subject becomes, or nullopt with *why: not a fleet message, a
// subject outside <prefix>.<host>.<...>, or a message whose host is not the subject's host
// (which the servers' permissions bind to the publisher's credentials). eventSource becomes
// "Fleet"; eventDetails gains senderHost (the subject's host) and fleetSubject; what a sender
// wrote under those keys, senderUID, senderGID or a nested eventSource is removed.
std::optional<plist::Dictionary> FleetEvent(std::string_view subject, std::string_view prefix,
                                            std::string_view data, std::string* why);

class FleetSource {
 public:
  // client must outlive the source. Loads the remembered ids; starts nothing yet.
  FleetSource(NatsClient& client, FleetSourceSettings settings, FleetSourceHooks hooks);
  // Stops, then saves the remembered ids.
  ~FleetSource();
  FleetSource(const FleetSource&) = delete;
  FleetSource& operator=(const FleetSource&) = delete;

  void start();
  // Joins the consumer threads: no event is dispatched once it returns. Saves the ids.
  void stop();

  struct Counts {
    uint64_t received = 0;    // dispatched to the engine
    uint64_t duplicates = 0;  // already applied: acknowledged and dropped
    uint64_t refused = 0;     // malformed or misattributed
  };
  Counts counts() const;

 private:
  void consume(size_t index);
  void handle(NatsIncoming& message);
  // Waits while the engine is over its limits; false when stopping.
  bool waitForRoom();
  bool alreadySeen(const std::string& id);
  void remember(const std::string& id);
  void loadSeen();
  void saveSeen();

  NatsClient& mClient;
  const FleetSourceSettings mSettings;
  FleetSourceHooks mHooks;
  QueuedEventBytes mBytes;
  std::atomic<bool> mStopping{false};
  std::vector<std::thread> mThreads;
  std::mutex mSeenMutex;
  std::deque<std::string> mSeenOrder;     // guarded by mSeenMutex, oldest first
  std::unordered_set<std::string> mSeen;  // guarded by mSeenMutex
  std::atomic<uint64_t> mReceived{0};
  std::atomic<uint64_t> mDuplicates{0};
  std::atomic<uint64_t> mRefused{0};
};

}  // namespace tarvod
