// An engine's counters for `tarvodctl stats`: events, rules run and fired with their time,
// actions run and failed per code. Each Engine owns its own. Counted on the processing queue,
// read from any thread; counting costs a few relaxed atomic increments and, per rule, one
// uncontended lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "context/types.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace tarvod {

struct RuleStats {
  std::string name;
  std::string file;
  uint64_t runs = 0;
  uint64_t fired = 0;
  double seconds = 0;     // total time spent in the rule
  double maxSeconds = 0;  // the longest single run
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
  void ruleRan(const Rule& rule, bool fired, double seconds) EXCLUDES(mLock);
  void actionRan(long code, bool failed);
  // The rules of a replaced rulebase are forgotten.
  void forgetRules() EXCLUDES(mLock);

  std::vector<RuleStats> rules() const EXCLUDES(mLock);
  size_t actionCodes() const { return mActionCodes; }
  // code below actionCodes().
  const ActionStats& action(size_t code) const { return mActions[code]; }

 private:
  std::atomic<uint64_t> mEvents{0};
  mutable Mutex mLock;
  // The counters in the order rules() gives them (by file, then name; the rule's address keeps
  // apart rules that share both), so that a reader copies them without sorting; and each
  // rule's entry by the rule, for counting.
  std::map<std::tuple<std::string, std::string, const Rule*>, RuleStats> mRules GUARDED_BY(mLock);
  std::map<const Rule*, RuleStats*> mByRule GUARDED_BY(mLock);
  const size_t mActionCodes;
  std::unique_ptr<ActionStats[]> mActions;
};

}  // namespace tarvod
