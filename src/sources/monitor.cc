/*
 * Takes events from the event socket listener, notifications, periodic timers, log sources, the
 * SSH journal and the audit pipe, counts each by source and hands it to the dispatch hooks. All
 * sources live on one input queue and are created and destroyed on its thread. Held dispatch
 * charges an event's heap bytes to a user before handing it on. Two holds feed one read gate: the
 * job backlog above its high mark, and the bytes held over their limit. The gate reopens when the
 * backlog progress descriptor or the byte wake descriptor fires and the holds are checked again.
 */
#include "sources/monitor.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/diagnostic_log.h"
#include "platform/event_loop.h"
#include "sources/audit_pipe.h"
#include "sources/event_listener.h"
#include "sources/log_sources.h"
#include "sources/notifications.h"
#include "sources/provenance.h"
#include "sources/ssh_journal.h"

namespace tarvod {
namespace {

// Steady time is used so a change of wall clock cannot distort pause lengths; mPausedSince treats
// zero as "not paused".
double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace
namespace {

constexpr const char* kInputQueueLabel = "com.quenta.tarvod.inputq";

}  // namespace

// Example: "501,20" gives {501, 20}. An absent or empty text gives nullopt, which means no filter.
std::optional<IdSet> ParseFilterList(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  IdSet ids;
  size_t start = 0;
  for (;;) {
    const size_t comma = text->find(',', start);
    // On the last piece comma is npos, so the length wraps to a huge value and substr takes the
    // rest of the text.
    ids.insert(plist::LeadingInteger(text->substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

Monitor::Monitor(MonitorHooks hooks)
    : mHooks(std::move(hooks)), mEventSocketPath(kDefaultEventSocketPath) {}

Monitor::~Monitor() {
  if (!mInputEvtQ) return;
  // Sources live on the input queue's thread and are destroyed there, before the queue.
  mInputEvtQ->sync([this] {
    mXPCEventConnection.reset();
    mBSMReadSource.reset();
    mPeers.reset();
    mSshJournal.reset();
    mLogSources.clear();
    mProgressSource.reset();
    mBytesWakeSource.reset();
  });
  mInputEvtQ.reset();
}

// Names and counters are rebuilt in config order, so index i of each vector belongs to config i.
// Each counter sits on the heap, so a running source can keep a reference to it.
void Monitor::setLogSources(std::vector<LogSourceConfig> sources, std::string stateDirectory) {
  mLogSourceConfigs = std::move(sources);
  mLogSourceStateDirectory = std::move(stateDirectory);
  mLogSourceNames.clear();
  mLogSourceCounters.clear();
  for (const LogSourceConfig& source : mLogSourceConfigs) {
    mLogSourceNames.push_back(source.name);
    mLogSourceCounters.push_back(std::make_unique<LogSourceCounters>());
  }
}

// Loads are relaxed and separate, so the four numbers of a source need not come from the same
// instant.
std::vector<Monitor::LogSourceLines> Monitor::logSourceLines() const {
  std::vector<LogSourceLines> lines;
  for (size_t i = 0; i < mLogSourceNames.size(); ++i) {
    const LogSourceCounters& counters = *mLogSourceCounters[i];
    lines.push_back({mLogSourceNames[i], counters.read.load(std::memory_order_relaxed),
                     counters.matched.load(std::memory_order_relaxed),
                     counters.refused.load(std::memory_order_relaxed),
                     counters.cut.load(std::memory_order_relaxed)});
  }
  return lines;
}

void Monitor::setEventFilterUID(std::optional<IdSet> uids, std::optional<IdSet> gids) {
  mAllowedUIDs = std::move(uids);
  mAllowedGIDs = std::move(gids);
}

bool Monitor::filterBySourceUID(uint32_t uid, uint32_t gid) const {
  // With neither list set, every sender passes; otherwise a match in either list is enough.
  if (!mAllowedUIDs && !mAllowedGIDs) return true;
  // The IDs are unsigned: a negative list entry never matches.
  if (mAllowedUIDs && mAllowedUIDs->contains(int64_t{uid})) return true;
  if (mAllowedGIDs && mAllowedGIDs->contains(int64_t{gid})) return true;
  LogMessage(2, "Blocked event because user with ID %u is not in the allowed UID list", uid);
  return false;
}

void Monitor::processEvent(plist::Dictionary event, EventSource source) {
  if (DebugLevel() >= 3) LogMessage(3, "Event received: %s ", plist::Describe(event).c_str());
  countEvent(source);
  if (mHooks.dispatch) mHooks.dispatch(std::move(event));
}

void Monitor::processNotification(const Notification& notification) {
  LogMessage(3, "NOTIFICATION RECEIVED: %s ", notification.name.c_str());
  if (DebugLevel() >= 5) {
    LogMessage(5, "Description:\n%s ", DescribeNotification(notification).c_str());
  }
  // The center names the sender of everything it delivers; without a name there is no one to
  // hold to the filter.
  if (!notification.sender) {
    LogMessage(2, "Blocked a notification whose sender is unknown");
    return;
  }
  const auto [uid, gid] = *notification.sender;
  if (!filterBySourceUID(uid, gid)) return;
  plist::Dictionary event = notification.userInfo.value_or(plist::Dictionary());
  // A notification whose userInfo claims a source is dropped here unless that claim is admitted
  // for this sender.
  if (!AdmitsSourceClaim(event, uid, mLogSourceNames)) return;
  // Who sent it is the bus's word, as on the event socket: only root (the daemon's own posts
  // among them) keeps the IDs it names, so that an event a rule passes on keeps its sender.
  StampSender(event, uid, gid);
  // Not processEvent: notifications are not reported as "Event received".
  countEvent(EventSource::kNotifications);
  if (mHooks.dispatch) mHooks.dispatch(std::move(event));
}

void Monitor::periodicEvent(const plist::Dictionary& event) {
  if (DebugLevel() >= 3) {
    LogMessage(3, "Periodic Event received: %s ", plist::Describe(event).c_str());
  }
  // Not processEvent: periodic events are not reported as "Event received".
  countEvent(EventSource::kPeriodic);
  if (mHooks.dispatch) mHooks.dispatch(plist::Dictionary(event));
}

void Monitor::processSocketEvent(plist::Dictionary event, uint32_t uid) {
  // Without a held hook the event takes the plain path and is charged nothing.
  if (!mHooks.dispatchHeld) {
    processEvent(std::move(event));
    return;
  }
  if (DebugLevel() >= 3) LogMessage(3, "Event received: %s ", plist::Describe(event).c_str());
  countEvent(EventSource::kSocket);
  // The event's heap bytes are charged to the sending uid, and the hold goes to the hook with the
  // event.
  std::shared_ptr<const void> hold = mQueuedBytes->charge(uid, plist::HeapBytes(event));
  mHooks.dispatchHeld(std::move(event), std::move(hold));
}

void Monitor::processHeldEvent(plist::Dictionary event, EventSource source) {
  if (!mHooks.dispatchHeld) {
    processEvent(std::move(event), source);
    return;
  }
  if (DebugLevel() >= 3) LogMessage(3, "Event received: %s ", plist::Describe(event).c_str());
  countEvent(source);
  // Log-source events carry no sender, so their bytes are charged to uid 0.
  std::shared_ptr<const void> hold = mQueuedBytes->charge(0, plist::HeapBytes(event));
  mHooks.dispatchHeld(std::move(event), std::move(hold));
}

int Monitor::setXPCListenerFor(EventLoop& queue) {
  int result = -1;
  queue.sync([&] {
    // Peers are created once and kept across listener restarts.
    if (!mPeers) mPeers = std::make_unique<PeerConnections>(*this, queue);
    mXPCEventConnection = EventListener::Create(*this, queue, *mPeers, mEventSocketPath);
    result = mXPCEventConnection ? 0 : -1;
  });
  return result;
}

void Monitor::beginListening() {
  // The queue is created on first use only, so calling beginListening again after stopListening
  // reuses it.
  if (!mInputEvtQ) mInputEvtQ = std::make_unique<EventLoop>(kInputQueueLabel);
  if (mHooks.progressDescriptor >= 0) {
    mInputEvtQ->sync([this] {
      mProgressSource = mInputEvtQ->addIo(mHooks.progressDescriptor, EPOLLIN, false,
                                          [this](uint32_t) { onBacklogProgress(); });
    });
  }
  mInputEvtQ->sync([this] {
    // Reading the eventfd clears its count before the holds are checked again, so the next release
    // can wake the loop again.
    mBytesWakeSource =
        mInputEvtQ->addIo(mQueuedBytes->wakeDescriptor(), EPOLLIN, false, [this](uint32_t) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t n = read(mQueuedBytes->wakeDescriptor(), &count, sizeof count);
          releaseByteHolds();
        });
  });

  LogMessage(1, "Starting the New XPC event listener");
  if (setXPCListenerFor(*mInputEvtQ) != 0) {
    LogMessage(0, "XPC event listener failed to start up");
  }

  if (!mLogSourceConfigs.empty()) {
    // A source that fails to start is logged and skipped; the others still start with their own
    // counters.
    mInputEvtQ->sync([&] {
      for (size_t i = 0; i < mLogSourceConfigs.size(); ++i) {
        const LogSourceConfig& config = mLogSourceConfigs[i];
        LogMessage(1, "Following log source %s", config.name.c_str());
        Result<std::unique_ptr<LogSource>> source = LogSource::Start(
            config, *this, *mInputEvtQ, mLogSourceStateDirectory, *mLogSourceCounters[i]);
        if (source.ok()) {
          mLogSources.push_back(std::move(source.value()));
        } else {
          LogMessage(0, "Failed to follow log source %s: %s errno = %d", config.name.c_str(),
                     source.status().what().c_str(), source.status().error());
        }
      }
    });
  }

  // Only "journal" and "auditpipe" open an auth source; any other value, "none" included, opens
  // none.
  if (mAuthLogSource == "journal") {
    LogMessage(1, "Following sshd in the systemd journal");
    mInputEvtQ->sync([&] {
      Result<std::unique_ptr<SshJournalSource>> source =
          SshJournalSource::Start(*this, *mInputEvtQ, mJournalCursorPath);
      if (source.ok()) {
        mSshJournal = std::move(source.value());
      } else {
        LogMessage(0, "Failed to follow the systemd journal for SSH logins: %s errno = %d",
                   source.status().what().c_str(), source.status().error());
      }
    });
    return;
  }
  if (mAuthLogSource != "auditpipe") return;
  LogMessage(1, "Opening the BSM Auditpipe");
  int descriptor = -1;
  uint64_t bufferSize = 0;
  const int error = OpenAuditPipe(&descriptor, &bufferSize);
  if (error != 0) {
    LogMessage(0, "Failed to open the Auditpipe error = %d", error);
    return;
  }
  mAuditpipe = descriptor;
  mEventBufferSize = bufferSize;
  LogMessage(1, "Starting the Auditpipe listener");
  mInputEvtQ->sync([&] {
    std::unique_ptr<AuditReadSource> source;
    if (StartAuditPipeSource(mAuditpipe, mEventBufferSize, *this, *mInputEvtQ, &source) == 0) {
      mBSMReadSource = std::move(source);
    }
  });
}

void Monitor::stopListening() {
  if (!mInputEvtQ) return;
  mInputEvtQ->sync([this] {
    mXPCEventConnection.reset();
    mPeers.reset();
    mBSMReadSource.reset();  // closes the pipe
    mSshJournal.reset();     // saves the journal cursor
    mLogSources.clear();     // save their positions
  });
  // Every event already read on the input queue has been dispatched once this returns.
  mInputEvtQ->sync([] {});
  mAuditpipe = -1;
  mEventBufferSize = 0;
}

void Monitor::suspend() {
  if (!mInputEvtQ) return;
  mInputEvtQ->sync([this] {
    if (mXPCEventConnection) mXPCEventConnection->suspend();
  });
}

void Monitor::resume() {
  if (!mInputEvtQ) return;
  mInputEvtQ->sync([this] {
    if (mXPCEventConnection) mXPCEventConnection->resume();
  });
}

void Monitor::applyBackPressure(std::optional<uint32_t> sender) {
  // Back-pressure only acts on the queue thread, where the gate and the holds are kept.
  if (!mInputEvtQ || !mInputEvtQ->isCurrentThread()) return;
  // The job hold is taken only when a progress source exists, because only that source can reopen
  // the gate. Example: a backlog of kBackPressureHighJobs + 1 closes it.
  if (mHooks.backlog && mProgressSource && !mHeldForJobs &&
      mHooks.backlog() > kBackPressureHighJobs) {
    mHeldForJobs = true;
    updateReadGate();
    mHooks.signalWhenBacklogAtMost(kBackPressureLowJobs);
  }
  if (!mBytesWakeSource) return;
  bool held = false;
  if (!mHeldForBytes && mQueuedBytes->overLimit()) {
    mHeldForBytes = true;
    updateReadGate();
    held = true;
  }
  // A peer over its own share is held on its own, even while the shared gate stays open.
  if (sender && mPeers && !mPeers->holds(*sender) && mQueuedBytes->overShare(*sender)) {
    mPeers->hold(*sender, true);
    held = true;
  }
  // Calling releaseByteHolds here arms the wake, and sees at once a release that came before it.
  if (held) releaseByteHolds();
}

void Monitor::releaseByteHolds() {
  // Looked at twice: once the wake is asked for, a release that came just before it is seen.
  for (int pass = 0; pass < 2; ++pass) {
    if (mHeldForBytes && mQueuedBytes->backUnderLimit()) {
      mHeldForBytes = false;
      updateReadGate();
    }
    bool usersHeld = false;
    if (mPeers) {
      for (const uint32_t uid : mPeers->heldUsers()) {
        if (mQueuedBytes->backUnderShare(uid)) {
          mPeers->hold(uid, false);
        } else {
          usersHeld = true;
        }
      }
    }
    // Returns as soon as nothing is held, so the wake is only asked for while some hold remains.
    if (!mHeldForBytes && !usersHeld) return;
    if (pass == 0) mQueuedBytes->wakeOnRelease();
  }
}

void Monitor::updateReadGate() {
  // The gate is open only when neither hold is set. When it already has that state nothing
  // changes, so each close counts one pause.
  const bool open = !mHeldForJobs && !mHeldForBytes;
  if (open == mInputEvtQ->readGateOpen()) return;
  mInputEvtQ->setReadGateOpen(open);
  if (!open) {
    mPauses.fetch_add(1, std::memory_order_relaxed);
    mPausedSince.store(MonotonicSeconds(), std::memory_order_relaxed);
    return;
  }
  // Example: closed at 100.0 s and opened at 102.5 s adds 2.5 s. The exchange to zero marks the
  // gate as no longer paused.
  const double since = mPausedSince.exchange(0, std::memory_order_relaxed);
  if (since > 0) {
    mPausedSeconds.store(
        mPausedSeconds.load(std::memory_order_relaxed) + MonotonicSeconds() - since,
        std::memory_order_relaxed);
  }
}

Monitor::BackPressure Monitor::backPressure() const {
  BackPressure result{mPauses.load(std::memory_order_relaxed),
                      mPausedSeconds.load(std::memory_order_relaxed)};
  if (const double since = mPausedSince.load(std::memory_order_relaxed); since > 0) {
    // A pause still running is counted up to now.
    result.seconds += MonotonicSeconds() - since;
  }
  return result;
}

void Monitor::onBacklogProgress() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(mHooks.progressDescriptor, &count, sizeof count);
  if (!mHeldForJobs) return;
  // If the backlog is still above the low mark, the signal is asked for again, so the gate stays
  // shut until the next progress.
  if (mHooks.backlog() <= kBackPressureLowJobs) {
    mHeldForJobs = false;
    updateReadGate();
  } else {
    mHooks.signalWhenBacklogAtMost(kBackPressureLowJobs);
  }
}

}  // namespace tarvod
