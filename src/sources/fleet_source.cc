/*
 * Receives fleet events from a NATS stream and hands each checked event to the dispatch hook.
 * There is one pull consumer per configured subject, each on its own thread. Each thread loops:
 * make the stream and consumer once connected, wait until the backlog and byte budget leave room,
 * fetch a batch, and handle each message. handle drops repeats by message id, turns the payload
 * into an event with FleetEvent, charges its size to mBytes and acknowledges it. The seen ids are
 * shared by all threads under mSeenMutex, loaded from seenPath at construction and written back on
 * stop.
 */
#include "sources/fleet_source.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "platform/diagnostic_log.h"
#include "sources/fleet_message.h"
#include "sources/monitor.h"

namespace tarvod {
namespace {

constexpr int kFetchBatch = 256;
constexpr int64_t kFetchTimeoutMs = 500;
// After a failure to make the consumer, the wait starts at 250 ms and doubles with each further
// failure, up to 10 s.
constexpr int64_t kRetryFirstMs = 250;
constexpr int64_t kRetryMostMs = 10'000;
// Messages out to this host at once per consumer: bounded well below the engine's limits.
constexpr int64_t kMaxAckPending = 4096;
// The keys only this source sets: a sender's own values are dropped.
constexpr std::string_view kReservedKeys[] = {"senderHost", "fleetSubject", "senderUID",
                                              "senderGID", "eventSource"};

void Sleep(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Example with prefix fleet and subject fleet.web1.ban: the prefix and dot match, afterPrefix is
// web1.ban and host is web1. fleetx.web1.ban fails on the character after the prefix, and
// fleet.web1 has no further dot, so it names no host.
std::optional<plist::Dictionary> FleetEvent(std::string_view subject, std::string_view prefix,
                                            std::string_view data, std::string* why) {
  // <prefix>.<host>.<rest>
  if (subject.size() <= prefix.size() + 1 || subject.substr(0, prefix.size()) != prefix ||
      subject[prefix.size()] != '.') {
    *why = "the subject is outside the fleet's prefix";
    return std::nullopt;
  }
  const std::string_view afterPrefix = subject.substr(prefix.size() + 1);
  const size_t dot = afterPrefix.find('.');
  const std::string_view host = afterPrefix.substr(0, dot);
  if (dot == std::string_view::npos || !IsFleetHostName(host)) {
    *why = "the subject names no host";
    return std::nullopt;
  }
  std::optional<FleetMessage> message = DecodeFleetMessage(data, why);
  if (!message) return std::nullopt;
  // The host written in the payload must equal the host token of the subject it was published
  // under.
  if (message->host != host) {
    *why = "the message says it comes from " + message->host + " but was published under " +
           std::string(host);
    return std::nullopt;
  }
  plist::Dictionary& event = message->event;
  // Reserved keys are removed at the top level here, and from the copied eventDetails below,
  // before the source sets its own values. So nothing a sender writes under them survives.
  for (std::string_view key : kReservedKeys) event.erase(key);
  plist::Dictionary details;
  // When eventDetails is missing, a new dictionary holds only the two keys the source sets.
  if (const plist::Value* given = event.find("eventDetails")) {
    if (!given->isDictionary()) {
      *why = "eventDetails is not an object";
      return std::nullopt;
    }
    details = given->dictionary();
    for (std::string_view key : kReservedKeys) details.erase(key);
  }
  details.set("senderHost", plist::Value(host));
  details.set("fleetSubject", plist::Value(subject));
  event.set("eventDetails", plist::Value(std::move(details)));
  event.set("eventSource", plist::Value(kFleetEventSource));
  return std::move(event);
}

FleetSource::FleetSource(NatsClient& client, FleetSourceSettings settings, FleetSourceHooks hooks)
    : mClient(client),
      mSettings(std::move(settings)),
      mHooks(std::move(hooks)),
      mBytes(mSettings.maxQueuedEventBytes) {
  // Loading here means ids saved at the last stop are already known when start first runs.
  loadSeen();
}

FleetSource::~FleetSource() { stop(); }

void FleetSource::start() {
  // Calling start while threads are running does nothing. Otherwise one thread is made per entry
  // in subjects, each given its index.
  if (!mThreads.empty()) return;
  mStopping = false;
  for (size_t i = 0; i < mSettings.subjects.size(); ++i) {
    mThreads.emplace_back([this, i] { consume(i); });
  }
}

void FleetSource::stop() {
  if (mThreads.empty()) return;
  mStopping = true;
  for (std::thread& thread : mThreads) thread.join();
  mThreads.clear();
  // The ids are saved only after every thread has joined, so none of them changes the seen set
  // while it is written.
  saveSeen();
  const Counts counts = this->counts();
  LogMessage(1,
             "Fleet: %" PRIu64 " events received, %" PRIu64 " repeats dropped, %" PRIu64
             " messages refused",
             counts.received, counts.duplicates, counts.refused);
}

FleetSource::Counts FleetSource::counts() const {
  return Counts{mReceived.load(), mDuplicates.load(), mRefused.load()};
}

bool FleetSource::waitForRoom() {
  // True when the backlog hook reports more than jobs queued, or mBytes is over its limit.
  auto over = [this](size_t jobs) {
    return (mHooks.backlog && mHooks.backlog() > jobs) || mBytes.overLimit();
  };
  // Below the high mark it returns at once. It returns false only when stopping, which tells
  // consume to leave its loop.
  if (!over(kBackPressureHighJobs)) return !mStopping;
  // Held until the backlog is down to the low mark, as the input queue is.
  while (!mStopping && (over(kBackPressureLowJobs) || !mBytes.backUnderLimit())) Sleep(5);
  return !mStopping;
}

void FleetSource::consume(size_t index) {
  // '*' takes the place of the host token. With prefix fleet and subject ban, the filter is
  // fleet.*.ban, and the durable name ends in index+1, so -1 for the first subject.
  const std::string filter = mSettings.subjectPrefix + ".*." + mSettings.subjects[index];
  const std::string durable = mSettings.durable + "-" + std::to_string(index + 1);
  std::unique_ptr<NatsPullConsumer> consumer;
  std::string lastFailure;
  int64_t retryMs = kRetryFirstMs;
  while (!mStopping) {
    if (!consumer) {
      if (!mClient.connected()) {
        Sleep(100);
        continue;
      }
      Status streamReady = mClient.ensureStream(mSettings.stream);
      Result<std::unique_ptr<NatsPullConsumer>> made =
          !streamReady.ok() ? Result<std::unique_ptr<NatsPullConsumer>>(streamReady)
                            : mClient.pullConsumer(mSettings.stream.name, durable, filter,
                                                   mSettings.ackWaitSeconds, kMaxAckPending);
      if (!made.ok()) {
        // A failure is logged only when its text differs from the previous one, so a long outage
        // with one cause logs once.
        if (made.status().what() != lastFailure) {
          lastFailure = made.status().what();
          LogMessage(0, "Fleet: cannot receive %s: %s; trying again", filter.c_str(),
                     lastFailure.c_str());
        }
        // The wait is taken in 50 ms steps so that a stop is noticed during it. Over repeated
        // failures it grows 250, 500, 1000 ms and so on, capped at 10000.
        for (int64_t waited = 0; waited < retryMs && !mStopping; waited += 50) Sleep(50);
        retryMs = std::min(retryMs * 2, kRetryMostMs);
        continue;
      }
      consumer = std::move(made.value());
      // A working consumer resets the backoff and the memory of the last failure.
      retryMs = kRetryFirstMs;
      lastFailure.clear();
      LogMessage(1, "Fleet: receiving %s (consumer %s)", filter.c_str(), durable.c_str());
    }
    // Room is checked before fetching, so no batch is pulled while the backlog is held.
    if (!waitForRoom()) break;
    std::vector<std::unique_ptr<NatsIncoming>> messages;
    const Status fetched = consumer->fetch(kFetchBatch, kFetchTimeoutMs, &messages);
    // Room is looked at before each message: one message can decode to many times its size.
    // What a stop leaves unhandled is not acknowledged, and comes again after the restart.
    for (std::unique_ptr<NatsIncoming>& message : messages) {
      if (!waitForRoom()) break;
      handle(*message);
    }
    if (!fetched.ok()) {
      // A lost connection or consumer: made again once the connection is back.
      if (mClient.connected()) {
        LogMessage(1, "Fleet: receiving %s: %s", filter.c_str(), fetched.what().c_str());
      }
      // Dropping the consumer sends the next pass back through the connect-and-make branch.
      consumer.reset();
      Sleep(100);
    }
  }
}

void FleetSource::handle(NatsIncoming& message) {
  // Messages without a msgId fall back to their stream sequence, written with a seq: prefix.
  const std::string id =
      message.msgId().empty() ? "seq:" + std::to_string(message.streamSequence()) : message.msgId();
  // A repeat is counted and acked without being dispatched again.
  if (alreadySeen(id)) {
    mDuplicates.fetch_add(1);
    message.ack();
    return;
  }
  std::string why;
  std::optional<plist::Dictionary> event =
      FleetEvent(message.subject(), mSettings.subjectPrefix, message.data(), &why);
  if (!event) {
    mRefused.fetch_add(1);
    LogMessage(1, "Fleet: refused a message on %s: %s", message.subject().c_str(), why.c_str());
    // A refused message is counted, logged with its reason and terminated rather than acked.
    message.terminate();
    return;
  }
  const size_t bytes = plist::HeapBytes(*event);
  // The size is measured after decoding, since the event's heap size can be many times the
  // message's length.
  if (bytes > kMaxEventHeapBytes) {
    mRefused.fetch_add(1);
    LogMessage(1, "Fleet: refused a message on %s: it decodes to %zu bytes, more than %llu",
               message.subject().c_str(), bytes,
               static_cast<unsigned long long>(kMaxEventHeapBytes));
    message.terminate();
    return;
  }
  // Only accepted events are remembered, so refused messages never enter the seen set.
  remember(id);
  if (DebugLevel() >= 3) LogMessage(3, "Event received: %s ", plist::Describe(*event).c_str());
  // The handle returned by the charge goes along with the event into dispatch.
  std::shared_ptr<const void> hold = mBytes.charge(0, bytes);
  mReceived.fetch_add(1);
  if (mHooks.dispatch) mHooks.dispatch(std::move(*event), std::move(hold));
  // The message is acked only after dispatch has been handed the event.
  message.ack();
}

bool FleetSource::alreadySeen(const std::string& id) {
  // Checking and remembering take the lock separately.
  std::lock_guard lock(mSeenMutex);
  return mSeen.count(id) != 0;
}

void FleetSource::remember(const std::string& id) {
  std::lock_guard lock(mSeenMutex);
  // An id already present keeps its place. A new id goes to the back, and the oldest are evicted
  // until at most dedupWindow remain: with a window of 3 holding a, b and c, adding d removes a.
  if (!mSeen.insert(id).second) return;
  mSeenOrder.push_back(id);
  while (mSeenOrder.size() > mSettings.dedupWindow) {
    mSeen.erase(mSeenOrder.front());
    mSeenOrder.pop_front();
  }
}

void FleetSource::loadSeen() {
  if (mSettings.seenPath.empty()) return;
  std::ifstream in(mSettings.seenPath);
  std::string line;
  while (std::getline(in, line)) {
    // Lines are read oldest first, as saveSeen writes them, so the eviction order survives a
    // restart. Empty lines and lines of 256 or more characters are skipped, and a missing file
    // leaves the set empty.
    if (!line.empty() && line.size() < 256) remember(line);
  }
}

void FleetSource::saveSeen() {
  if (mSettings.seenPath.empty()) return;
  const std::string temporary = mSettings.seenPath + ".new";
  std::lock_guard lock(mSeenMutex);
  // The 'e' mode flag asks for close-on-exec. The ids go to a .new file that is flushed, synced
  // and then renamed over seenPath, so seenPath holds either the old list or the whole new one.
  FILE* file = std::fopen(temporary.c_str(), "we");
  if (file == nullptr) {
    LogMessage(0, "Fleet: cannot save the received message ids to %s", temporary.c_str());
    return;
  }
  for (const std::string& id : mSeenOrder) std::fprintf(file, "%s\n", id.c_str());
  const bool written = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  std::fclose(file);
  if (!written || std::rename(temporary.c_str(), mSettings.seenPath.c_str()) != 0) {
    LogMessage(0, "Fleet: cannot save the received message ids to %s", mSettings.seenPath.c_str());
  }
}

}  // namespace tarvod
