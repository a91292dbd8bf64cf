/*
 * Resolves a publish action into a subject and an encoded fleet message, and runs the
 * FleetPublisher that sends such messages from its own thread. resolve refuses events already
 * kMaxEventHops deep, validates the rule's subject through fullSubject, stamps the next hop count
 * and rejects oversized payloads. perform then hands the result to enqueue. The publisher thread
 * takes batches of up to kBatchMessages under mMutex, sends them with the lock released, and puts
 * what was not sent back at the front in order. mBufferedBytes counts each message from enqueue
 * until sendBatch reports it sent, so the bound also covers the batch in flight.
 */
#include "actions/publish_action.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "actions/post_notification.h"
#include "platform/diagnostic_log.h"
#include "sources/fleet_message.h"

namespace tarvod {
namespace {

// Messages sent together, and how long the thread waits before it tries again after a batch
// that came back entirely unacknowledged (doubling up to the most).
constexpr size_t kBatchMessages = 512;
// Backoff after batches that sent nothing: 100, 200, 400, 800, 1600, 3200, then 5000 ms (6400
// capped) from then on.
constexpr int64_t kFirstRetryMs = 100;
constexpr int64_t kMaxRetryMs = 5000;
// What one buffered message costs beside its bytes: the deque's node and the strings.
constexpr uint64_t kMessageOverhead = 128;

// enqueue adds and sendBatch subtracts this same weight, so mBufferedBytes returns to zero. For
// example, subject "fleet.web1.ban" (14) + a 500-byte payload + id "web1-<16 hex>-1" (23) + 128 =
// 665, so a 4096-byte buffer takes six such messages.
uint64_t Weight(const NatsOutgoing& message) {
  return message.subject.size() + message.payload.size() + message.msgId.size() + kMessageOverhead;
}

// Gives 64 random bits as 16 lowercase hex digits (17 bytes with the terminator); a failed or
// short getrandom falls back to the steady clock's tick count.
std::string RandomHex() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != sizeof random) {
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, random);
  return text;
}

// An empty token, and any character outside ASCII letters, digits and - _ : = @, refuses the
// token, which shuts out the wildcards '*' and '>' and blanks.
bool IsSubjectToken(std::string_view token) {
  if (token.empty()) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '=' || c == '@';
  });
}

// Seconds since the Unix epoch, fraction included.
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// mIdPrefix reads mSettings, which is declared and so initialised before it. Ids are the prefix
// plus a counter, so two processes on one host differ by their random part.
FleetPublisher::FleetPublisher(NatsClient& client, FleetPublisherSettings settings)
    : mClient(client),
      mSettings(std::move(settings)),
      mIdPrefix(mSettings.hostName + "-" + RandomHex() + "-") {
  mThread = std::thread([this] { run(); });
}

FleetPublisher::~FleetPublisher() {
  {
    std::lock_guard lock(mMutex);
    // Set under the mutex so that run's wait predicate cannot miss it.
    mStopping = true;
  }
  mChanged.notify_all();
  // run keeps sending until the buffer is empty or the flush deadline passes; whatever is left is
  // only reported below.
  mThread.join();
  std::lock_guard lock(mMutex);
  if (!mBuffer.empty()) {
    LogMessage(0, "Fleet: %zu messages were not sent before the stop", mBuffer.size());
  }
}

std::optional<std::string> FleetPublisher::fullSubject(std::string_view subject) const {
  size_t start = 0;
  for (;;) {
    const size_t dot = subject.find('.', start);
    // On the last token dot is npos, and substr clamps npos - start to the rest. So "ssh.ban"
    // checks "ssh" and "ban", while "ban." ends with an empty token and "" fails at once.
    if (!IsSubjectToken(subject.substr(start, dot - start))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return mSettings.subjectPrefix + "." + mSettings.hostName + "." + std::string(subject);
}

bool FleetPublisher::enqueue(std::string subject, std::string payload) {
  // The id is taken from an atomic counter outside the lock, so ids are unique across threads,
  // though buffer order may differ from id order.
  NatsOutgoing message{std::move(subject), mIdPrefix + std::to_string(mNextId.fetch_add(1)),
                       std::move(payload)};
  const uint64_t weight = Weight(message);
  {
    std::lock_guard lock(mMutex);
    // A message heavier than bufferBytes on its own is never accepted. Every refusal is counted,
    // but only the first after mFull was cleared is logged.
    if (mBufferedBytes + weight > mSettings.bufferBytes) {
      const uint64_t dropped = mDropped.fetch_add(1) + 1;
      if (!mFull) {
        mFull = true;
        LogMessage(0,
                   "Fleet: the publish buffer is full (%" PRIu64
                   " bytes waiting for the servers); messages are dropped (%" PRIu64 " so far)",
                   mBufferedBytes, dropped);
      }
      return false;
    }
    mBufferedBytes += weight;
    mBuffer.push_back(std::move(message));
    mPublished.fetch_add(1);
  }
  mChanged.notify_all();
  return true;
}

FleetPublisher::Counts FleetPublisher::counts() const {
  // Sent before published: a message is counted sent only after it was counted published, so
  // the difference read in this order is never negative.
  const uint64_t sent = mSent.load();
  const uint64_t published = mPublished.load();
  return Counts{published, sent, published - sent, mRetried.load(), mDropped.load()};
}

void FleetPublisher::run() {
  int64_t retryMs = kFirstRetryMs;
  // A zero time point means no stop deadline has been set yet; it is set once, on the first pass
  // that sees mStopping.
  std::chrono::steady_clock::time_point stopBy{};
  std::unique_lock lock(mMutex);
  for (;;) {
    mChanged.wait(lock, [this] { return mStopping || !mBuffer.empty(); });
    if (mStopping) {
      if (stopBy == std::chrono::steady_clock::time_point{}) {
        // With the default 2 s the deadline is 2000 ms away; setFlushSeconds(0) puts it at now, so
        // the thread returns at the next check even with messages left.
        stopBy = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<int64_t>(mFlushSeconds * 1000));
      }
      if (mBuffer.empty() || std::chrono::steady_clock::now() >= stopBy) return;
    }
    std::deque<NatsOutgoing> batch;
    // The moved messages keep their weight in mBufferedBytes, so enqueue still counts the batch
    // against the bound.
    while (!mBuffer.empty() && batch.size() < kBatchMessages) {
      batch.push_back(std::move(mBuffer.front()));
      mBuffer.pop_front();
    }
    // At a stop, no wait for acknowledgements outlasts the time left to send.
    int64_t timeoutMs = mSettings.ackTimeoutMs;
    if (mStopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          stopBy - std::chrono::steady_clock::now());
      // Clamped to between 50 ms and the acknowledgement timeout. With 1200 ms left and 5000
      // configured the wait is 1200; once the deadline has passed it is 50.
      timeoutMs = std::clamp<int64_t>(left.count(), 50, timeoutMs);
    }
    // Sending happens with the lock released, so enqueue from other threads is never held up by
    // the network.
    lock.unlock();
    const size_t before = batch.size();
    sendBatch(batch, timeoutMs);  // leaves what was not sent
    const size_t done = before - batch.size();
    lock.lock();
    // Reinserting from the back keeps order: unsent [a, b] become the front a, b, ahead of
    // anything enqueued meanwhile.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      mBuffer.push_front(std::move(*it));
    }
    // Every message put back counts, whether it went unacknowledged or was never tried.
    mRetried.fetch_add(batch.size());
    // The bytes of what left the buffer for good.
    if (done > 0) {
      // Cleared so that the next time the buffer fills, it is logged again.
      mFull = false;
      retryMs = kFirstRetryMs;
    } else {
      // Nothing went: the servers are away. Wait before the next try, or for the stop.
      mChanged.wait_for(lock, std::chrono::milliseconds(retryMs), [this] { return mStopping; });
      retryMs = std::min(retryMs * 2, kMaxRetryMs);
    }
  }
}

// Moves the batch into a vector with one done flag per message, then refills batch with the unsent
// ones in their order.
void FleetPublisher::sendBatch(std::deque<NatsOutgoing>& batch, int64_t timeoutMs) {
  uint64_t sentBytes = 0;
  std::vector<NatsOutgoing> outgoing(std::make_move_iterator(batch.begin()),
                                     std::make_move_iterator(batch.end()));
  batch.clear();
  std::vector<bool> done(outgoing.size(), false);
  // Not connected: every flag stays false, so the whole batch goes back to the buffer.
  if (!mClient.connected()) {
    // Kept here rather than in the library's reconnect buffer, whose bound is its own.
  } else if (mSettings.stream) {
    // The stream is ensured once and the success remembered until a publish fails.
    if (!mStreamReady) {
      const Status made = mClient.ensureStream(*mSettings.stream);
      mStreamReady = made.ok();
      if (!made.ok()) LogMessage(1, "Fleet: %s", made.what().c_str());
    }
    // A copy of the messages is passed; the done flags are read afterwards message by message.
    const Status status = mClient.publishAcknowledged(
        std::vector<NatsOutgoing>(outgoing.begin(), outgoing.end()), timeoutMs, &done);
    if (!status.ok()) {
      LogMessage(1, "Fleet: publishing: %s", status.what().c_str());
      mStreamReady = false;  // looked up again: it may have been removed
    }
  } else {
    // Stopping at the first failure leaves every later message unsent, so none gets ahead of an
    // earlier one.
    for (size_t i = 0; i < outgoing.size(); ++i) {
      const Status status = mClient.publish(outgoing[i]);
      done[i] = status.ok();
      if (!status.ok()) {
        LogMessage(1, "Fleet: publishing: %s", status.what().c_str());
        break;
      }
    }
  }
  for (size_t i = 0; i < outgoing.size(); ++i) {
    if (done[i]) {
      sentBytes += Weight(outgoing[i]);
      // mSent rises before the bytes leave mBufferedBytes under the lock below.
      mSent.fetch_add(1);
    } else {
      batch.push_back(std::move(outgoing[i]));
    }
  }
  std::lock_guard lock(mMutex);
  mBufferedBytes -= sentBytes;
}

std::optional<PublishAction::Resolved> PublishAction::resolve(const plist::Dictionary& action,
                                                              const FiredRule& rule,
                                                              Context& context,
                                                              FleetPublisher& publisher) {
  // The hop limit is checked before anything is resolved, so a looping event costs no
  // substitution.
  const int64_t hops = EventHops(context.event());
  if (hops >= kMaxEventHops) {
    LogMessage(0,
               "DoPublishAction: nothing published: the event was raised by %lld actions in a "
               "row (eventHops), the most allowed",
               static_cast<long long>(hops));
    return std::nullopt;
  }
  const Result<std::optional<std::string>> resolvedSubject =
      ResolveActionText(action, "subject", rule, context);
  if (!resolvedSubject.ok()) return std::nullopt;
  const std::optional<std::string>& subject = resolvedSubject.value();
  if (!subject) {
    LogMessage(0, "DoPublishAction: the action has no subject; nothing published");
    return std::nullopt;
  }
  std::optional<std::string> full = publisher.fullSubject(*subject);
  if (!full) {
    LogMessage(0,
               "DoPublishAction: \"%s\" is not a subject (dot-separated words of letters, digits, "
               "'-', '_', ':', '=' and '@'); nothing published",
               subject->c_str());
    return std::nullopt;
  }
  plist::Dictionary event;
  // A rule-built event must be a dictionary before substitution and carry an eventType after it. A
  // resolved value that is not a dictionary leaves event empty, and the eventType check then
  // refuses it.
  if (const plist::Value* built = action.find("event")) {
    if (!built->isDictionary()) {
      LogMessage(0, "DoPublishAction: event is not a dictionary; nothing published");
      return std::nullopt;
    }
    Result<std::optional<plist::Value>> resolved =
        ResolveActionValue(action, "event", rule, context);
    if (!resolved.ok()) return std::nullopt;
    std::optional<plist::Value>& value = resolved.value();
    if (value && value->isDictionary()) event = std::move(value->dictionary());
    if (event.findString("eventType") == nullptr) {
      LogMessage(0, "DoPublishAction: the event has no eventType; nothing published");
      return std::nullopt;
    }
  } else if (context.event() != nullptr) {
    // Without an event key the current event is copied; with no current event, the message carries
    // only the hop count set below.
    event = *context.event();
  }
  // Overwrites any eventHops the rule's own dictionary carried, so a rule cannot reset the count;
  // an event at 3 hops is sent at 4.
  event.set(kEventHopsKey, plist::Value::Integer(hops + 1));
  Resolved resolved{std::move(*full),
                    EncodeFleetMessage(event, publisher.settings().hostName, UnixNow())};
  // The size is known only after encoding, so the check follows it.
  if (resolved.payload.size() > kMaxFleetMessageBytes) {
    LogMessage(0, "DoPublishAction: the message would be %zu bytes, more than %zu; not published",
               resolved.payload.size(), kMaxFleetMessageBytes);
    return std::nullopt;
  }
  return resolved;
}

ActionOutcome PublishAction::perform(const plist::Dictionary& action, const FiredRule& rule,
                                     Context& context) {
  // Read from the slot on every call; it is null in a dry run, with no fleet, or before the fleet
  // fills it.
  FleetPublisher* publisher = this->publisher();
  if (publisher == nullptr) {
    LogMessage(0, "DoPublishAction: no fleet is configured; nothing published");
    return ActionOutcome::kFailed;
  }
  std::optional<Resolved> resolved = resolve(action, rule, context, *publisher);
  if (!resolved) return ActionOutcome::kFailed;
  // The size only: the message may carry keychain values that a log line must not show.
  LogMessage(3, "DoPublishAction: subject = %s (%zu bytes)", resolved->subject.c_str(),
             resolved->payload.size());
  // A full buffer has already counted and, if needed, logged the refusal; the action just fails.
  if (!publisher->enqueue(std::move(resolved->subject), std::move(resolved->payload))) {
    return ActionOutcome::kFailed;
  }
  return ActionOutcome::kDone;
}

std::optional<std::string> PublishAction::describe(const plist::Dictionary& action,
                                                   const FiredRule& rule, Context& context) {
  FleetPublisher* publisher = this->publisher();
  // A text is still returned without a publisher; nullopt only when resolve failed and logged why.
  if (publisher == nullptr) return std::string("would publish nothing: no fleet is configured");
  std::optional<Resolved> resolved = resolve(action, rule, context, *publisher);
  if (!resolved) return std::nullopt;
  return "would publish " + std::to_string(resolved->payload.size()) + " bytes on " +
         resolved->subject;
}

}  // namespace tarvod
