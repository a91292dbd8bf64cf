// The rule engine: owns the processing queue "com.quenta.tarvod.processq", the current and
// the previous rulebase, the variable store, the action table and the counters. dispatchEvent may
// be called from any thread and never waits for rules: it queues one job per event, which runs the
// rules of each matching type prefix in load order, writing each prefix's record after its rules
// (and the record of a full type without rules). Everything else is called from the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/types.h"
#include "engine/action_table.h"
#include "engine/rules_check.h"
#include "engine/stats.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/serial_queue.h"
#include "platform/thread_annotations.h"
#include "plist/value.h"

namespace tarvod {

class Keychain;
class RuleState;
struct DryRun;

// How long a caller waits for the processing queue: at most seconds (none: without a limit),
// and no longer once giveUp (when given, asked repeatedly; once true it stays true) returns true.
struct QueueWait {
  std::optional<double> seconds;
  std::function<bool()> giveUp;
};

class Engine {
 public:
  // The store starts as { _globals = globals }; the rulebase starts empty. Rules' actions run
  // through actions.
  Engine(const Clock& clock, plist::Dictionary globals, std::unique_ptr<ActionTable> actions);
  // Runs the jobs still queued, unless the queue was abandoned with a job stuck.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void dispatchEvent(const plist::Dictionary& event);
  // The same, keeping the event itself instead of a copy, and hold, when given, for as long
  // as the event is kept (its jobs queued or running).
  void dispatchEvent(plist::Dictionary&& event, std::shared_ptr<const void> hold = nullptr);
  // The same dispatch in dry-run mode (DryRun in rule_processor.h): the rules run on a copy of
  // the variable store, event counters and records are left alone, actions only say what they
  // would do. Waits for the event's jobs and returns the report's lines. Main thread.
  std::vector<std::string> dryRunEvent(const plist::Dictionary& event);
  // The same, in a dry run that goes on from one event to the next: its variables and
  // threshold windows start as the engine's at the first call and are kept in run afterwards.
  std::vector<std::string> dryRunEvent(const plist::Dictionary& event, DryRun& run);
  // Writes the thresholds' open windows into the store, to be saved with it (RuleState::save).
  // Only inside withVariables.
  void saveRuleState(VariableStore& store);
  // "startup.load" (or "startup.reload" when reload is true) and "shutdown", from "tarvod".
  void postStartupEvent(bool reload);
  void postShutdownEvent();

  // Reads the rules at path (the whole tree when it names a directory or its last component
  // has no extension, else one file) into a new rulebase, on the queue, since "eval on load"
  // variables write the store. *count receives the number of rules loaded; report, when given,
  // what was read and every problem found.
  // nullptr, with nothing read, when the wait for the queue gave up (see withVariables).
  RulebasePtr loadRules(const std::string& path, size_t* count, LoadReport* report = nullptr,
                        const QueueWait& wait = {});
  // The rulebase events are dispatched against.
  RulebasePtr rulebase() const;
  // One indivisible exchange: an event dispatched meanwhile sees the whole old rulebase or the
  // whole new one. The replaced rulebase stays alive as the previous one until the next swap.
  void swapRulebase(RulebasePtr rulebase);

  // Runs work with the store on the processing queue, after the jobs queued before it, and
  // waits. With a limit, a queue still busy when it passes is taken to hold a job stuck in a
  // blocking section (a command without a time limit): work then runs on the calling thread as
  // soon as no job holds the store, out of turn, as it does at once once the queue has been
  // abandoned. False, with work not run, when giveUp said so or the store could not be had
  // within a second more.
  bool withVariables(const std::function<void(VariableStore&)>& work, const QueueWait& wait = {});

  // Events dispatched from now on are dropped: nothing reaches rules after the sources stop.
  void closeDispatch() { mDispatchOpen.store(false); }
  // Waits up to seconds for the queued jobs. Returns 0 when they all ran; otherwise abandons
  // the queue (jobs not started are dropped, the running one is left to finish or hang) and
  // returns how many jobs were still pending.
  size_t drain(double seconds);

  SerialQueue& queue() { return *mQueue; }
  // This engine's counters; any thread.
  const EngineStats& statistics() const { return *mStats; }

  // The keychain store that every context reads "keychain:" references from; set once, before
  // the first event and the first rules load. Loading rules makes it read the store again.
  void setKeychain(std::shared_ptr<Keychain> keychain) {
    mKeychain = std::move(keychain);
    mQueueKeychain = mKeychain.get();
  }

 private:
  plist::Dictionary daemonEvent(const char* type) const;
  // owned, when set, is event itself, which may be moved from once read; dryRun, when set,
  // collects the report of a dry run.
  void dispatch(const plist::Dictionary& event, plist::Dictionary* owned, DryRun* dryRun,
                std::shared_ptr<const void> hold = nullptr);

  const Clock& mClock;
  // Used by the queue's jobs, so destroyed after the queue, or kept with it when it is
  // abandoned with a job stuck.
  std::unique_ptr<ActionTable> mActions;
  std::unique_ptr<EngineStats> mStats;
  std::unique_ptr<SerialQueue> mQueue;
  VariableStorePtr mVariables;  // handed to every event's job
  // The same store as the main thread's work reaches it: only from a job of the queue.
  VariableStore* const mStore PT_GUARDED_BY(*mQueue);
  // Handed to every event's job; what they point to is used only on the processing queue,
  // and by the engine itself only through the views below, which say so to the analysis
  // (clang's pt_guarded_by takes plain pointers only).
  std::shared_ptr<RuleState> mRuleState;
  std::shared_ptr<Keychain> mKeychain;
  RuleState* const mQueueRuleState PT_GUARDED_BY(*mQueue);
  Keychain* mQueueKeychain PT_GUARDED_BY(*mQueue) = nullptr;
  // Guards the references only: readers copy them and let go at once. (A mutex rather than
  // std::atomic<shared_ptr>, whose libstdc++ lock bit ThreadSanitizer cannot see.)
  mutable Mutex mRulebaseLock;
  RulebasePtr mRulebase GUARDED_BY(mRulebaseLock);
  RulebasePtr mPreviousRulebase GUARDED_BY(mRulebaseLock);
  std::atomic<bool> mDispatchOpen{true};
  bool mAbandoned = false;
};

// The extension of a path's last component ("rules.plist" -> "plist", "rules/" -> "").
std::string PathExtension(std::string path);

}  // namespace tarvod
