/*
 * Keeps the per-rule counters under one lock and the per-action counters as relaxed atomics that
 * need none. A rule's first run builds its entry in the ordered map, keyed by file, name and
 * address, and caches a pointer to it by rule, so later runs skip building the key. forgetRules
 * clears both maps together, because the cached pointers point into the ordered map.
 */
#include "engine/stats.h"

#include <algorithm>

namespace tarvod {

EngineStats::EngineStats(size_t codes)
    : mActionCodes(codes), mActions(std::make_unique<ActionStats[]>(codes)) {}

void EngineStats::ruleRan(const Rule& rule, bool fired, double seconds) {
  MutexLock lock(mLock);
  RuleStats*& entry = mByRule[&rule];
  if (entry == nullptr) {
    const plist::Value* name = rule.find("name");
    const std::string* file = rule.findString("filePath");
    RuleStats added;
    added.name = name ? name->textForm() : "(null)";
    added.file = file ? *file : "";
    entry = &mRules.try_emplace({added.file, added.name, &rule}, std::move(added)).first->second;
  }
  RuleStats& stats = *entry;
  ++stats.runs;
  if (fired) ++stats.fired;
  stats.seconds += seconds;
  stats.maxSeconds = std::max(stats.maxSeconds, seconds);
}

void EngineStats::actionRan(long code, bool failed) {
  // Codes outside the range given to the constructor are ignored, not counted.
  if (code < 0 || static_cast<size_t>(code) >= mActionCodes) return;
  mActions[code].run.fetch_add(1, std::memory_order_relaxed);
  if (failed) mActions[code].failed.fetch_add(1, std::memory_order_relaxed);
}

void EngineStats::forgetRules() {
  MutexLock lock(mLock);
  mByRule.clear();
  mRules.clear();
}

std::vector<RuleStats> EngineStats::rules() const {
  MutexLock lock(mLock);
  std::vector<RuleStats> list;
  list.reserve(mRules.size());
  for (const auto& [key, stats] : mRules) list.push_back(stats);
  return list;
}

}  // namespace tarvod
