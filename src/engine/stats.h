// An engine's counters for `tarvodctl stats`: events, rules run and fired with their time,
// actions run and failed per code. Each Engine owns its own. Counted on the processing queue,
// read from any thread; counting costs a few relaxed atomic increments and, per rule, one
// uncontended lock and one hash lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "context/types.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace tarvod {

// A rule as its counters name it: its "name" in text form ("(null)" without one) and the
// file it came from.
struct RuleName {
  std::string name;
  std::string file;
};

struct RuleCounts {
  uint64_t runs = 0;
  uint64_t fired = 0;
  double seconds = 0;     // total time spent in the rule
  double maxSeconds = 0;  // the longest single run
};

struct RuleStats : RuleName, RuleCounts {};

// The rules counted, in the order their counters come out: by file, then name (the rule's
// address keeps apart rules that share both). A list never changes once made: a reader may
// keep it, and a writer that prepared text for its rules knows the text still fits while it
// is handed the same list.
using RuleNames = std::vector<RuleName>;

// The rules' counters at one instant: counts[i] belongs to (*names)[i]. Rules that have not
// run yet are listed with zero runs.
struct RuleCounters {
  std::shared_ptr<const RuleNames> names;
  std::vector<RuleCounts> counts;
};

struct ActionStats {
  std::atomic<uint64_t> run{0};
  std::atomic<uint64_t> failed{0};  // runs whose outcome was ActionOutcome::kFailed
};

class EngineStats {
 public:
  // Counters for the action codes below codes.
  explicit EngineStats(size_t codes);
  EngineStats(const EngineStats&) = delete;
  EngineStats& operator=(const EngineStats&) = delete;

  void eventDispatched() { mEvents.fetch_add(1, std::memory_order_relaxed); }
  uint64_t events() const { return mEvents.load(std::memory_order_relaxed); }
  void ruleRan(const Rule& rule, bool fired, double seconds);
  void actionRan(long code, bool failed);
  // The rules of a replaced rulebase are forgotten and those of rulebase (nullptr: none) are
  // listed, so that counting and reading find them in place. A rule that runs without
  // being listed (one of a replaced rulebase, still running) is counted too.
  void setRules(const Rulebase* rulebase);

  // The rules that have run, with their counters.
  std::vector<RuleStats> rules() const;
  // Fills counters (keeping its capacity) under the lock the rules are counted under; only
  // numbers are copied.
  void takeRuleCounters(RuleCounters& counters) const;
  size_t actionCodes() const { return mActionCodes; }
  // code below actionCodes().
  const ActionStats& action(size_t code) const { return mActions[code]; }

 private:
  struct Listed {
    RuleName name;
    const Rule* rule;
  };
  size_t addRule(const Rule& rule) REQUIRES(mLock);
  void putInOrder() const REQUIRES(mLock);

  std::atomic<uint64_t> mEvents{0};
  mutable Mutex mLock;
  // Each rule's slot in mCounts and mListed. The slots of the rules setRules listed are in
  // the readers' order; a rule found later is appended, and mNames made stale.
  std::unordered_map<const Rule*, size_t> mSlots GUARDED_BY(mLock);
  std::vector<RuleCounts> mCounts GUARDED_BY(mLock);
  std::vector<Listed> mListed GUARDED_BY(mLock);
  // Made again by the next reader when stale (null): the names of mListed in the readers'
  // order, and that order as slots (empty when it is the slots' own order).
  mutable std::shared_ptr<const RuleNames> mNames GUARDED_BY(mLock);
  mutable std::vector<size_t> mOrder GUARDED_BY(mLock);
  const size_t mActionCodes;
  std::unique_ptr<ActionStats[]> mActions;
};

}  // namespace tarvod
