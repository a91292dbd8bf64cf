#include "engine/stats.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace tarvod {
namespace {

RuleName NameOf(const Rule& rule) {
  const plist::Value* name = rule.find("name");
  const std::string* file = rule.findString("filePath");
  return {name ? name->textForm() : "(null)", file ? *file : ""};
}

bool ComesBefore(const RuleName& a, const Rule* ruleA, const RuleName& b, const Rule* ruleB) {
  return std::tie(a.file, a.name) < std::tie(b.file, b.name) ||
         (a.file == b.file && a.name == b.name && std::less<const Rule*>()(ruleA, ruleB));
}

}  // namespace

EngineStats::EngineStats(size_t codes)
    : mNames(std::make_shared<const RuleNames>()),
      mActionCodes(codes),
      mActions(std::make_unique<ActionStats[]>(codes)) {}

void EngineStats::ruleRan(const Rule& rule, bool fired, double seconds) {
  MutexLock lock(mLock);
  const auto found = mSlots.find(&rule);
  RuleCounts& counts = mCounts[found != mSlots.end() ? found->second : addRule(rule)];
  ++counts.runs;
  if (fired) ++counts.fired;
  counts.seconds += seconds;
  counts.maxSeconds = std::max(counts.maxSeconds, seconds);
}

size_t EngineStats::addRule(const Rule& rule) {
  const size_t slot = mListed.size();
  mListed.push_back({NameOf(rule), &rule});
  mCounts.emplace_back();
  mSlots.emplace(&rule, slot);
  mNames.reset();
  return slot;
}

void EngineStats::actionRan(long code, bool failed) {
  if (code < 0 || static_cast<size_t>(code) >= mActionCodes) return;
  mActions[code].run.fetch_add(1, std::memory_order_relaxed);
  if (failed) mActions[code].failed.fetch_add(1, std::memory_order_relaxed);
}

void EngineStats::setRules(const Rulebase* rulebase) {
  // Named and sorted outside the lock: a large rule set takes a while, and the processing
  // queue may be counting meanwhile.
  std::vector<Listed> listed;
  if (rulebase != nullptr) {
    std::unordered_map<const Rule*, size_t> seen;
    for (const auto& [type, entry] : *rulebase) {
      for (const RulePtr& rule : entry.rules) {
        if (seen.emplace(rule.get(), 0).second) listed.push_back({NameOf(*rule), rule.get()});
      }
    }
  }
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return ComesBefore(a.name, a.rule, b.name, b.rule);
  });
  std::unordered_map<const Rule*, size_t> slots;
  slots.reserve(listed.size());
  auto names = std::make_shared<RuleNames>();
  names->reserve(listed.size());
  for (const Listed& each : listed) {
    slots.emplace(each.rule, slots.size());
    names->push_back(each.name);
  }
  std::vector<RuleCounts> counts(listed.size());
  MutexLock lock(mLock);
  // The replaced ones, swapped into the locals, are freed after the lock is let go.
  std::swap(mSlots, slots);
  std::swap(mCounts, counts);
  std::swap(mListed, listed);
  mNames = std::move(names);
  mOrder.clear();
}

void EngineStats::putInOrder() const {
  mOrder.resize(mListed.size());
  std::iota(mOrder.begin(), mOrder.end(), size_t{0});
  // Taken here, where the analysis sees the lock held; the comparison runs inside the sort.
  const Listed* listed = mListed.data();
  std::sort(mOrder.begin(), mOrder.end(), [listed](size_t a, size_t b) {
    return ComesBefore(listed[a].name, listed[a].rule, listed[b].name, listed[b].rule);
  });
  auto names = std::make_shared<RuleNames>();
  names->reserve(mOrder.size());
  for (const size_t slot : mOrder) names->push_back(mListed[slot].name);
  mNames = std::move(names);
}

void EngineStats::takeRuleCounters(RuleCounters& counters) const {
  MutexLock lock(mLock);
  if (mNames == nullptr) putInOrder();
  counters.names = mNames;
  if (mOrder.empty()) {
    counters.counts.assign(mCounts.begin(), mCounts.end());
    return;
  }
  counters.counts.resize(mOrder.size());
  for (size_t i = 0; i < mOrder.size(); ++i) counters.counts[i] = mCounts[mOrder[i]];
}

std::vector<RuleStats> EngineStats::rules() const {
  RuleCounters counters;
  takeRuleCounters(counters);
  std::vector<RuleStats> list;
  for (size_t i = 0; i < counters.counts.size(); ++i) {
    if (counters.counts[i].runs != 0) list.push_back({(*counters.names)[i], counters.counts[i]});
  }
  return list;
}

}  // namespace tarvod
