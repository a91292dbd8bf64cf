// The Monitor: the one object through which events from outside the daemon enter the rule
// engine. It owns the input queue (a thread running its own event loop) on which the event
// socket and the audit pipe deliver, and the sender filter.
// Main thread: the constructor, setEventSocketPath, setEventFilterUID, beginListening,
// stopListening, suspend, resume, processNotification, periodicEvent. Input queue:
// applyBackPressure. Input queue and main thread (the filter sets are fixed before either
// delivers): filterBySourceUID. Any thread: processEvent.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "plist/value.h"
#include "sources/log_source_config.h"
#include "sources/queued_event_bytes.h"

namespace tarvod {

class EventLoop;
class EventListener;
class IoSource;
class PeerConnections;
class SshJournalSource;
class LogSource;
struct LogSourceCounters;
class AuditReadSource;
struct Notification;

using IdSet = std::set<int64_t>;

// A filterByUID / filterByGID text: the set of its comma-separated numbers, each read as a
// property-list string is read as an integer (no digits: 0); nullopt for an absent or empty
// text. A lone comma therefore gives { 0 }.
std::optional<IdSet> ParseFilterList(std::optional<std::string_view> text);

// What the Monitor hands events to, and how it watches the rule engine's backlog. Tests
// replace them; EngineHooks (monitor_engine.h) wires them to an Engine.
struct MonitorHooks {
  // Takes the event over: the engine keeps it without a copy.
  std::function<void(plist::Dictionary&&)> dispatch;
  // The same for an event whose bytes are counted (QueuedEventBytes): the engine keeps hold
  // as long as it keeps the event. Unset: dispatch, and the count ends at once.
  std::function<void(plist::Dictionary&&, std::shared_ptr<const void> hold)> dispatchHeld;
  // Jobs waiting on the processing queue; empty: no back-pressure.
  std::function<size_t()> backlog;
  // Asks for progressDescriptor to become readable once at most the given number of jobs
  // wait. With backlog, both must be set.
  std::function<void(size_t)> signalWhenBacklogAtMost;
  int progressDescriptor = -1;
};

// While more jobs than kBackPressureHighJobs wait on the processing queue, the input queue
// reads no socket and no audit record; it reads again once at most kBackPressureLowJobs
// wait. Senders meanwhile wait in the kernel's socket buffers: nothing is dropped, and the
// events waiting inside the daemon (one job each) stay below about kBackPressureHighJobs.
// A shorter queue is also a faster one: the events waiting stay in the processor's caches.
// The bytes those events weigh have limits of their own (QueuedEventBytes): past the total,
// the input queue stops reading as here; past a user's share, only that user's connections
// are left unread.
inline constexpr size_t kBackPressureHighJobs = 1024;
inline constexpr size_t kBackPressureLowJobs = 256;

// So that no local user can take every connection to the event socket: a connection that
// sends nothing for this many seconds is closed, and each user but root may hold this many
// connections at once.
inline constexpr int64_t kDefaultConnectionIdleTimeout = 60;
inline constexpr int64_t kDefaultMaxConnectionsPerUID = 32;

// Where SSH logins come from when the configuration's authLogSource does not say.
inline constexpr const char* kDefaultAuthLogSource = "journal";

class Monitor {
 public:
  explicit Monitor(MonitorHooks hooks);
  // Stops every source and the input queue.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Where SSH logins come from (configuration key authLogSource): "journal" (sshd's lines in
  // the systemd journal, resumed from the cursor saved at journalCursorPath), "auditpipe"
  // (the BSM audit pipe) or "none". Set before beginListening; the default is
  // kDefaultAuthLogSource.
  void setAuthLogSource(std::string kind, std::string journalCursorPath) {
    mAuthLogSource = std::move(kind);
    mJournalCursorPath = std::move(journalCursorPath);
  }

  // The clock the connection idle timeout is measured by; the system's unless set. Set before
  // beginListening; it must outlive the Monitor.
  void setClock(const Clock& clock) { mClock = &clock; }
  const Clock& clock() const { return *mClock; }

  // The configured log sources (configuration key logSources), each resumed from the position
  // it saved in stateDirectory. Set before beginListening.
  void setLogSources(std::vector<LogSourceConfig> sources, std::string stateDirectory);
  // Their names, which only root may claim as an eventSource. Fixed before any source
  // delivers: any thread.
  const std::vector<std::string>& logSourceNames() const { return mLogSourceNames; }
  // Each log source's lines: read, made an event, refused by a capture's type, cut. Any thread.
  struct LogSourceLines {
    std::string name;
    uint64_t read = 0;
    uint64_t matched = 0;
    uint64_t refused = 0;
    uint64_t cut = 0;
  };
  std::vector<LogSourceLines> logSourceLines() const;

  // The event socket's path (configuration key eventSocketPath); set before beginListening.
  void setEventSocketPath(std::string path) { mEventSocketPath = std::move(path); }
  const std::string& eventSocketPath() const { return mEventSocketPath; }
  // Seconds a connection may stay silent before it is closed (connectionIdleTimeout), and
  // connections one user other than root may hold (maxConnectionsPerUID); 0 or less: no
  // limit. Set before beginListening.
  void setConnectionIdleTimeout(int64_t seconds) { mConnectionIdleTimeout = seconds; }
  int64_t connectionIdleTimeout() const { return mConnectionIdleTimeout; }
  void setMaxConnectionsPerUID(int64_t count) { mMaxConnectionsPerUID = count; }
  int64_t maxConnectionsPerUID() const { return mMaxConnectionsPerUID; }
  // The bytes the events read from the socket may weigh while the engine holds them
  // (maxQueuedEventBytes); 0 or less: no limit. Set before beginListening.
  void setMaxQueuedEventBytes(int64_t bytes) {
    mQueuedBytes = std::make_unique<QueuedEventBytes>(bytes);
  }
  const QueuedEventBytes& queuedBytes() const { return *mQueuedBytes; }

  // Starts the event socket listener on queue: 0, or -1 when it cannot be created.
  int setXPCListenerFor(EventLoop& queue);
  // Where events come from, as `tarvodctl stats` counts them.
  enum class EventSource { kSocket, kSshLogins, kNotifications, kPeriodic, kLogSources, kCount };
  void processEvent(plist::Dictionary event, EventSource source = EventSource::kSocket);
  // An event from the socket, sent by uid: its bytes count against the limits until the
  // engine lets it go. Input queue.
  void processSocketEvent(plist::Dictionary event, uint32_t uid);
  // An event from one of the daemon's own sources whose bytes count against the total limit
  // (as root's: no share applies) until the engine lets it go. Input queue.
  void processHeldEvent(plist::Dictionary event, EventSource source);
  // A notification observed for an event type (notifications.cc): its user information is
  // the event, an absent one an empty event, with the sender's senderUID and senderGID; the
  // sender filter applies as to the event socket.
  void processNotification(const Notification& notification);
  // A periodic timer fired (periodic_events.cc).
  void periodicEvent(const plist::Dictionary& event);
  bool filterBySourceUID(uint32_t uid, uint32_t gid) const;
  void resume();
  void suspend();
  // Stops the listener, every accepted connection and the audit source, then drains the
  // input queue: every event already read has been dispatched when it returns, and none
  // is read afterwards.
  void stopListening();
  void beginListening();
  void setEventFilterUID(std::optional<IdSet> uids, std::optional<IdSet> gids);

  // After each event a socket or the pipe delivered: closes the input queue's read gate
  // while the processing queue is over its limit, or the bytes held over theirs; the queue's
  // progress descriptor opens it again once the backlog is down to the low mark, the bytes'
  // wake descriptor once they are down to a quarter. An event from sender (a socket's user)
  // that leaves the user over its share stops reading that user's connections, until the
  // user's bytes are down to a quarter of the share.
  void applyBackPressure(std::optional<uint32_t> sender = std::nullopt);
  // The input queue; nullptr before the first beginListening.
  EventLoop* inputQueue() const { return mInputEvtQ.get(); }
  // How often the read gate was closed, and for how long in all (the pause under way
  // included). Any thread.
  struct BackPressure {
    uint64_t pauses = 0;
    double seconds = 0;
  };
  BackPressure backPressure() const;
  // Events handed to the engine from one source. Any thread.
  uint64_t eventsFrom(EventSource source) const {
    return mEventsFrom[static_cast<size_t>(source)].load(std::memory_order_relaxed);
  }
  // Why the event socket turned a connection or a message away: a packet that is no
  // property list or no event, an eventSource of the daemon's own from a user other than
  // root, a sender outside filterByUID/filterByGID, a user over maxConnectionsPerUID.
  enum class Refusal { kMalformed, kReservedSource, kSenderFilter, kConnectionLimit, kCount };
  // Input queue.
  void countRefusal(Refusal reason) {
    mRefusals[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  // Any thread.
  uint64_t refusals(Refusal reason) const {
    return mRefusals[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }

 private:
  void onBacklogProgress();
  // Resumes what the byte limits held once they are back under their marks; while anything
  // stays held, asks to be woken at the next release. Input queue.
  void releaseByteHolds();
  // Opens the read gate when neither limit holds it, and keeps the pause statistics.
  void updateReadGate();

  void countEvent(EventSource source) {
    mEventsFrom[static_cast<size_t>(source)].fetch_add(1, std::memory_order_relaxed);
  }

  std::array<std::atomic<uint64_t>, static_cast<size_t>(EventSource::kCount)> mEventsFrom{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> mRefusals{};
  std::atomic<uint64_t> mPauses{0};
  std::atomic<double> mPausedSeconds{0};  // of the pauses that ended
  std::atomic<double> mPausedSince{0};    // monotonic seconds; 0 while the gate is open

  std::unique_ptr<EventListener> mXPCEventConnection;
  std::unique_ptr<EventLoop> mInputEvtQ;
  int mAuditpipe = -1;
  uint64_t mEventBufferSize = 0;
  std::unique_ptr<AuditReadSource> mBSMReadSource;
  std::unique_ptr<IoSource> mProgressSource;
  std::unique_ptr<IoSource> mBytesWakeSource;
  std::unique_ptr<QueuedEventBytes> mQueuedBytes =
      std::make_unique<QueuedEventBytes>(kDefaultMaxQueuedEventBytes);
  // Why the read gate is closed; input queue only.
  bool mHeldForJobs = false;
  bool mHeldForBytes = false;
  std::unique_ptr<SshJournalSource> mSshJournal;
  std::vector<LogSourceConfig> mLogSourceConfigs;
  std::vector<std::string> mLogSourceNames;
  std::vector<std::unique_ptr<LogSourceCounters>> mLogSourceCounters;
  std::vector<std::unique_ptr<LogSource>> mLogSources;
  std::string mLogSourceStateDirectory;
  std::string mAuthLogSource = kDefaultAuthLogSource;
  std::string mJournalCursorPath;
  std::optional<IdSet> mAllowedUIDs;
  std::optional<IdSet> mAllowedGIDs;

  MonitorHooks mHooks;
  const Clock* mClock = &Clock::System();
  std::string mEventSocketPath;
  int64_t mConnectionIdleTimeout = kDefaultConnectionIdleTimeout;
  int64_t mMaxConnectionsPerUID = kDefaultMaxConnectionsPerUID;
  // Accepted connections outlive the listener: stopping it does not cancel them.
  std::unique_ptr<PeerConnections> mPeers;
};

}  // namespace tarvod
