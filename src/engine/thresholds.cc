// Sliding-window thresholds of rules and lifetimes of variables.

#include "engine/thresholds.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

#include "context/context.h"
#include "engine/prepared.h"
#include "engine/rule_processor.h"
#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

using plist::Value;
using namespace std::string_view_literals;

// Keys come from event text: a longer one is kept as its start and a hash of the whole, so
// that one key cannot hold a large part of an event.
constexpr size_t kMaxKeyBytes = 256;

// A key of up to kMaxKeyBytes passes unchanged. A longer one keeps its first 239 bytes and gains
// '#' and 16 hex digits of its hash (with a 64-bit size_t), 256 bytes in all: a 1000-byte key
// becomes 239 + 17 bytes. Restored keys go through this too, so saved and live keys match.
std::string BoundedKey(std::string key) {
  if (key.size() <= kMaxKeyBytes) return key;
  char hash[24];
  std::snprintf(hash, sizeof hash, "#%016zx", std::hash<std::string>{}(key));
  key.resize(kMaxKeyBytes - 17);
  return key + hash;
}

// nullopt for a missing value or for text that strtod does not consume to its end: "600" gives
// 600, while "" and "600s" give nullopt.
std::optional<double> Number(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->isNumber()) return value->numberValue();
  // A number written as text ("600") reads as one, as the arithmetic of assignments does.
  if (const std::string* text = value->asString()) {
    char* end = nullptr;
    const double number = std::strtod(text->c_str(), &end);
    if (!text->empty() && end == text->c_str() + text->size()) return number;
  }
  return std::nullopt;
}

// A variable name as assignment makes it: substituted, a string, "global:" taken off, no
// unescaped colon. nullopt when the assignment would refuse it.
struct VariableName {
  // The store key that holds the variable: the rule's file path, or kGlobalsKey for a "global:"
  // name.
  std::string scope;
  std::string name;
};
// A substitution error or a non-string result refuses the name. "global:count" becomes
// {kGlobalsKey, "count"}. An empty filePath refuses any name without "global:".
std::optional<VariableName> ResolveName(const std::string& written, const std::string& filePath,
                                        Context& context) {
  ErrorSlot error;
  const std::optional<Value> resolved = context.resolveVariablesInString(written, filePath, &error);
  if (error || !resolved || !resolved->isString()) return std::nullopt;
  std::string name = resolved->string();
  std::string scope = filePath;
  if (name.starts_with("global:")) {
    name.erase(0, 7);
    scope = kGlobalsKey;
  }
  if (UnescapedColonsInString(name) || scope.empty()) return std::nullopt;
  return VariableName{std::move(scope), std::move(name)};
}

// Removes one deadline and prunes what that leaves empty, first the scope's dictionary and then
// the lifetimes entry itself, so a sweep walks no empty dictionaries.
void ForgetLifetime(VariableStore& store, const VariableName& variable) {
  plist::Dictionary* lifetimes = store.findDictionary(kLifetimesKey);
  if (lifetimes == nullptr) return;
  if (plist::Dictionary* scope = lifetimes->findDictionary(variable.scope)) {
    scope->erase(variable.name);
    if (scope->empty()) lifetimes->erase(variable.scope);
  }
  if (lifetimes->empty()) store.erase(kLifetimesKey);
}

}  // namespace

// keyPath and problem must point to strings; on refusal they get the offending key ("" for the
// whole dictionary) and the reason. count and seconds are required; cooldown, maxKeys and key keep
// Threshold's defaults when absent.
std::optional<Threshold> ReadThreshold(const Value& value, std::string* keyPath,
                                       std::string* problem) {
  const plist::Dictionary* dictionary = value.asDictionary();
  const auto refuse = [&](const char* key, std::string why) -> std::optional<Threshold> {
    *keyPath = key;
    *problem = std::move(why);
    return std::nullopt;
  };
  if (dictionary == nullptr) {
    return refuse("", std::string("must be a dictionary, not ") + plist::KindName(value));
  }
  // One pass over the entries finds the keys; they are judged below in a fixed order.
  const Value* counts = nullptr;
  const Value* window = nullptr;
  const Value* quiet = nullptr;
  const Value* bound = nullptr;
  const Value* keyText = nullptr;
  const std::string* unknown = nullptr;
  // Only the first unknown key is kept, and it is reported only after every known key has passed,
  // so a bad count is named before an unknown key.
  for (const auto& [key, entry] : *dictionary) {
    if (key == "count"sv) {
      counts = &entry;
    } else if (key == "seconds"sv) {
      window = &entry;
    } else if (key == "cooldown"sv) {
      quiet = &entry;
    } else if (key == "maxKeys"sv) {
      bound = &entry;
    } else if (key == "key"sv) {
      keyText = &entry;
    } else if (unknown == nullptr) {
      unknown = &key;
    }
  }
  Threshold threshold;
  const auto count = Number(counts);
  // 3.5 fails because its floor is 3. NaN fails because it never equals its floor.
  if (!count || *count < 1 || *count > kMaxThresholdCount || *count != std::floor(*count)) {
    return refuse("count",
                  "must be a whole number from 1 to " + std::to_string(kMaxThresholdCount));
  }
  threshold.count = static_cast<int64_t>(*count);
  const auto seconds = Number(window);
  // Written as !(> 0), so NaN is refused along with zero and negative values.
  if (!seconds || !(*seconds > 0) || *seconds > kMaxThresholdSeconds) {
    return refuse("seconds", "must be a number of seconds above 0, at most " +
                                 std::to_string(static_cast<int64_t>(kMaxThresholdSeconds)));
  }
  threshold.seconds = *seconds;
  if (const Value* written = quiet) {
    const auto cooldown = Number(written);
    if (!cooldown || !(*cooldown >= 0) || *cooldown > kMaxThresholdSeconds) {
      return refuse("cooldown", "must be a number of seconds from 0, at most " +
                                    std::to_string(static_cast<int64_t>(kMaxThresholdSeconds)));
    }
    threshold.cooldown = *cooldown;
  }
  if (const Value* written = bound) {
    const auto maxKeys = Number(written);
    if (!maxKeys || *maxKeys < 1 || *maxKeys > kMaxThresholdMaxKeys) {
      return refuse("maxKeys",
                    "must be a whole number from 1 to " + std::to_string(kMaxThresholdMaxKeys));
    }
    threshold.maxKeys = static_cast<size_t>(*maxKeys);
  }
  if (const Value* written = keyText) {
    if (!written->isString()) {
      return refuse("key", std::string("must be a string, not ") + plist::KindName(*written));
    }
    threshold.key = written->string();
  }
  if (unknown != nullptr) {
    return refuse("", "unknown key \"" + *unknown + "\" (count, seconds, key, cooldown, maxKeys)");
  }
  return threshold;
}

// Both the window's span since its last event and any cooldown must be over: with last 100,
// seconds 60 and quietUntil 170, the window expires at 170, not 160.
bool RuleState::Expired(const Window& window, double now) {
  return now >= window.last + window.seconds && now >= window.quietUntil;
}

RuleState::Window* RuleState::Table::find(const std::string& key) {
  auto found = mWindows.find(key);
  return found == mWindows.end() ? nullptr : &found->second;
}

// The window points at its own key in the map, which dropOldest uses to erase it.
RuleState::Window& RuleState::Table::add(std::string key) {
  auto [it, added] = mWindows.try_emplace(std::move(key));
  Window& window = it->second;
  window.key = &it->first;
  linkNewest(window);
  return window;
}

// Moves mOldest or mNewest when the window was at that end, and clears the window's links so
// linkNewest can attach it again.
void RuleState::Table::unlink(Window& window) {
  (window.older ? window.older->newer : mOldest) = window.newer;
  (window.newer ? window.newer->older : mNewest) = window.older;
  window.older = window.newer = nullptr;
}

// In an empty list the window becomes the oldest as well as the newest.
void RuleState::Table::linkNewest(Window& window) {
  window.older = mNewest;
  window.newer = nullptr;
  (mNewest ? mNewest->newer : mOldest) = &window;
  mNewest = &window;
}

// Keeps the list ordered by last use, so dropOldest removes the key recorded least recently.
void RuleState::Table::touch(Window& window) {
  if (&window == mNewest) return;
  unlink(window);
  linkNewest(window);
}

// Unlinks before erasing, because erasing destroys the window that unlink reads. Does nothing on
// an empty table.
void RuleState::Table::dropOldest() {
  Window* oldest = mOldest;
  if (oldest == nullptr) return;
  unlink(*oldest);
  mWindows.erase(*oldest->key);
}

// Stops at the first unexpired window from the oldest end. An expired window that sits behind a
// live one stays until that one goes.
void RuleState::sweep(Table& table, double now) {
  while (table.oldest() != nullptr && Expired(*table.oldest(), now)) table.dropOldest();
}

// For each key, a rule's table holds the sorted times of its recent events. kQuiet during
// cooldown; kFires when the held times reach threshold.count; otherwise kCounted with the current
// count.
RuleState::Answer RuleState::record(const std::string& rule, const Threshold& threshold,
                                    const std::string& key, double now) {
  // The table for a rule is created by its first event.
  Table& table = mTables[rule];
  sweep(table, now);
  Window* found = table.find(key);
  if (found == nullptr) {
    // Full: the key touched longest ago goes, and is counted, so that a flood of new keys
    // cannot grow the table.
    while (!table.empty() && table.size() >= threshold.maxKeys) {
      table.dropOldest();
      ++table.dropped;
      // True only when the total is a power of two (1, 2, 4, 8, …), so a flood of new keys logs
      // few lines.
      if ((table.dropped & (table.dropped - 1)) == 0) {
        LogMessage(1,
                   "Threshold of rule %s: %" PRIu64 " keys dropped, the oldest first, at %zu keys",
                   rule.c_str(), table.dropped, threshold.maxKeys);
      }
    }
    found = &table.add(key);
    // max below keeps last from moving back when an event arrives with an earlier time.
    found->last = now;
  } else {
    table.touch(*found);
  }
  Window& window = *found;
  // Taken from the threshold at each event, so a changed span governs expiry.
  window.seconds = threshold.seconds;
  window.last = std::max(window.last, now);
  // Events in cooldown are not stored. Firing cleared the times, so the count is normally 0.
  if (now < window.quietUntil) return {Outcome::kQuiet, window.times.size()};
  // The window holds the events less than `seconds` before this one. Events mostly come in
  // the order of their times: the oldest and the newest time are looked at before any search,
  // which would read a long window from its middle. Both ends compare as upper_bound does.
  std::vector<double>& times = window.times;
  // With seconds 60 and now 100, since is 40: times [30, 40, 55] lose 30 and 40 and keep 55,
  // because upper_bound also passes a time equal to since. An event exactly 60 s old no longer
  // counts.
  const double since = now - threshold.seconds;
  if (!times.empty() && !(since < times.front())) {
    times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), since));
  }
  // An in-order event is appended. A late one goes after any equal times, which keeps the vector
  // sorted for upper_bound.
  if (times.empty() || !(now < times.back())) {
    times.push_back(now);
  } else {
    times.insert(std::upper_bound(times.begin(), times.end(), now), now);
  }
  const size_t count = window.times.size();
  // With count 3, the third event in the window fires with count 3. The times are cleared and
  // their memory released, and quietUntil becomes now + cooldown; with cooldown 0, an event at the
  // same instant is already counted again.
  if (count >= static_cast<size_t>(threshold.count)) {
    window.times.clear();
    window.times.shrink_to_fit();
    window.quietUntil = now + threshold.cooldown;
    return {Outcome::kFires, count};
  }
  return {Outcome::kCounted, count};
}

// The table name is file#name, built in a reused member string whose capacity can serve later
// events. The same file and name always reach the same table.
RuleState::Answer RuleState::record(std::string_view file, std::string_view name,
                                    const Threshold& threshold, const std::string& key,
                                    double now) {
  mRuleName.assign(file).append("#").append(name);
  return record(mRuleName, threshold, key, now);
}

// Totals over all rules' tables.
size_t RuleState::keys() const {
  size_t n = 0;
  for (const auto& [rule, table] : mTables) n += table.size();
  return n;
}

uint64_t RuleState::dropped() const {
  uint64_t n = 0;
  for (const auto& [rule, table] : mTables) n += table.dropped;
  return n;
}

// Reads the layout save writes: for each rule and key, an array of quietUntil, seconds and the
// event times. Skipped are non-dictionary rules, entries with fewer than two fields, keys once a
// table holds kMaxThresholdMaxKeys, and keys that collide after bounding. Windows are added in
// saved order, oldest first, so recency survives.
void RuleState::restore(const plist::Dictionary& saved) {
  for (const auto& [rule, value] : saved) {
    const plist::Dictionary* windows = value.asDictionary();
    if (windows == nullptr) continue;
    Table& table = mTables[rule];
    for (const auto& [key, entry] : *windows) {
      const plist::Array* fields = entry.asArray();
      if (fields == nullptr || fields->size() < 2 ||
          table.size() >= static_cast<size_t>(kMaxThresholdMaxKeys)) {
        continue;
      }
      std::string bounded = BoundedKey(key);
      if (table.find(bounded) != nullptr) continue;
      Window& window = table.add(std::move(bounded));
      window.quietUntil = (*fields)[0].numberValue();
      window.seconds = (*fields)[1].numberValue();
      // Rebuilt so the window lasts at least until quietUntil, after which the newest time may
      // raise it: quietUntil 500 and seconds 60 give last 440, and times [450, 470] raise it to
      // 470, expiring at 530.
      window.last = window.quietUntil - window.seconds;
      // At most kMaxThresholdCount times per key; they are sorted because record depends on the
      // order.
      for (size_t i = 2; i < fields->size() && i < 2 + kMaxThresholdCount; ++i) {
        window.times.push_back((*fields)[i].numberValue());
      }
      std::sort(window.times.begin(), window.times.end());
      if (!window.times.empty()) window.last = std::max(window.last, window.times.back());
    }
  }
}

// Saved windows are restored once: the key is erased afterwards, so a later prepare finds nothing
// to restore. Lifetimes are swept when no deadline is recorded (a negative value) or when the
// earliest one has passed.
void RuleState::prepare(VariableStore& store, double now) {
  if (const Value* saved = store.find(kThresholdsKey)) {
    if (const plist::Dictionary* windows = saved->asDictionary()) restore(*windows);
    store.erase(kThresholdsKey);
  }
  if (mNextLifetimeEnd < 0 || now >= mNextLifetimeEnd) sweepLifetimes(store, now);
}

void RuleState::save(VariableStore& store, double now) {
  prepare(store, now);  // windows restored and not yet taken back are kept
  // Expired windows are swept before writing, so they are not saved. An empty table writes
  // nothing, and when every table is empty no thresholds key is written.
  plist::Dictionary saved;
  for (auto& [rule, table] : mTables) {
    sweep(table, now);
    if (table.empty()) continue;
    // In the order of the table, so that a restore drops the same keys first.
    std::vector<plist::Dictionary::Entry> entries;
    entries.reserve(table.size());
    for (const Window* next = table.oldest(); next != nullptr; next = next->newer) {
      const Window& window = *next;
      if (Expired(window, now)) continue;  // touched out of time order, never swept
      plist::Array fields;
      fields.reserve(window.times.size() + 2);
      fields.push_back(Value::Real(window.quietUntil));
      fields.push_back(Value::Real(window.seconds));
      for (double time : window.times) fields.push_back(Value::Real(time));
      entries.emplace_back(*window.key, Value(std::move(fields)));
    }
    saved.set(rule, Value(plist::Dictionary::FromEntries(std::move(entries))));
  }
  if (!saved.empty()) store.set(kThresholdsKey, Value(std::move(saved)));
}

// Keeps the earliest deadline, so prepare sweeps no later than the first variable due to expire.
void RuleState::lifetimeSet(double deadline) {
  if (mNextLifetimeEnd < 0 || deadline < mNextLifetimeEnd) mNextLifetimeEnd = deadline;
}

// Erases passed deadlines along with the variables they name and recomputes the earliest deadline
// left. When none remain it is infinity, so prepare does not sweep again until lifetimeSet lowers
// it.
void RuleState::sweepLifetimes(VariableStore& store, double now) {
  double next = std::numeric_limits<double>::infinity();
  plist::Dictionary* lifetimes = store.findDictionary(kLifetimesKey);
  if (lifetimes != nullptr) {
    std::vector<std::string> emptyScopes;
    for (auto& scope : *lifetimes) {
      const std::string& scopeName = scope.first;  // a name the lambdas below can capture
      plist::Dictionary* names = scope.second.asDictionary();
      // A scope whose lifetimes are not a dictionary is dropped.
      if (names == nullptr) {
        emptyScopes.push_back(scopeName);
        continue;
      }
      // A sweep runs at each deadline, and a wide attack leaves thousands of names: those that
      // stay are neither copied nor moved. The few variables a sweep mostly expires are erased
      // one by one; many (after a stop) in one pass.
      std::vector<std::string> expired;
      names->eraseIf([&](const plist::Dictionary::Entry& entry) {
        const double deadline = entry.second.numberValue();
        // A deadline equal to now has passed: at deadline 100 and now 100, the variable goes.
        if (!(now >= deadline)) {
          next = std::min(next, deadline);
          return false;
        }
        LogMessage(3, "  Variable %s%s expired", scopeName == kGlobalsKey ? "global:" : "",
                   entry.first.c_str());
        expired.push_back(entry.first);
        return true;
      });
      plist::Dictionary* variables = store.findDictionary(scopeName);
      // Up to 16 names are erased with one lookup each. Beyond that, a single pass over the scope
      // checks each entry against a hash set.
      if (variables != nullptr && expired.size() <= 16) {
        for (const std::string& name : expired) variables->erase(name);
      } else if (variables != nullptr) {
        const std::unordered_set<std::string_view> gone(expired.begin(), expired.end());
        variables->eraseIf(
            [&](const plist::Dictionary::Entry& entry) { return gone.contains(entry.first); });
      }
      if (names->empty()) emptyScopes.push_back(scopeName);
    }
    // Collected and erased after the walk over lifetimes, not during it.
    for (const std::string& scope : emptyScopes) lifetimes->erase(scope);
    if (lifetimes->empty()) store.erase(kLifetimesKey);
  }
  mNextLifetimeEnd = next;
}

namespace {

// Created on first use and never destroyed; it holds at most kMaxPreparedThresholds thresholds.
PreparedStore<Threshold>& PreparedThresholds() {
  static auto* const store = new PreparedStore<Threshold>(kMaxPreparedThresholds);
  return *store;
}

}  // namespace

// Drops any earlier id first. A valid threshold is parsed once and stored, and the rule keeps its
// integer id so that PassThreshold need not parse it at every event. An invalid threshold leaves
// no id.
void PrepareThreshold(plist::Dictionary& rule) {
  rule.erase(kPreparedThresholdKey);
  const Value* written = rule.find("threshold");
  if (written == nullptr) return;
  std::string keyPath;
  std::string problem;
  std::optional<Threshold> threshold = ReadThreshold(*written, &keyPath, &problem);
  if (!threshold) return;  // reported by the checks, and again at each event
  const int64_t id =
      PreparedThresholds().add(std::make_shared<const Threshold>(std::move(*threshold)));
  rule.set(kPreparedThresholdKey, Value::Integer(id));
}

// true for a rule with no threshold. Otherwise the prepared threshold is used, with the written
// one parsed again when no prepared one is found. An invalid threshold, or a context without rule
// state, stops the rule. A threshold without a key field counts every event in one window.
bool PassThreshold(const Rule& rule, const std::string& name, const std::string& filePath,
                   Context& context, DryRun* dryRun) {
  const Value* written = rule.find("threshold");
  if (written == nullptr) return true;
  std::string keyPath;
  std::string problem;
  const std::shared_ptr<const Threshold> prepared =
      PreparedThresholds().find(rule.find(kPreparedThresholdKey));
  std::optional<Threshold> read;
  if (!prepared) read = ReadThreshold(*written, &keyPath, &problem);
  // Points into either prepared or read, both of which live until the function returns.
  const Threshold* threshold = prepared ? prepared.get() : read ? &*read : nullptr;
  RuleState* state = context.ruleState();
  if (!threshold || state == nullptr) {
    LogMessage(0, "ProcessRule: the threshold of rule %s %s. Skipping rule.", name.c_str(),
               threshold ? "cannot be counted here" : ("is invalid: " + problem).c_str());
    if (dryRun) dryRun->note("  threshold: invalid: does not fire");
    return false;
  }
  std::string key;
  if (!threshold->key.empty()) {
    std::optional<Value> made;
    ErrorSlot error;
    const Value* held = context.resolveVariablesInPlace(threshold->key, filePath, &made, &error);
    if (error) {
      LogMessage(0, "Error: %s", error->description.c_str());
      if (dryRun) dryRun->note("  threshold: key cannot be resolved: does not fire");
      return false;
    }
    // A key that resolves to nothing counts under the empty key.
    key = BoundedKey(held ? held->textForm() : "");
  }
  const RuleState::Answer answer = state->record(filePath, name, *threshold, key, context.now());
  switch (answer.outcome) {
    case RuleState::Outcome::kQuiet:
      LogMessage(2, "  Threshold: quiet for key %s after firing", key.c_str());
      if (dryRun)
        dryRun->note("  threshold: key %s quiet after firing: does not fire", key.c_str());
      return false;
    case RuleState::Outcome::kCounted:
    case RuleState::Outcome::kFires: {
      const bool fires = answer.outcome == RuleState::Outcome::kFires;
      LogMessage(2, "  Threshold: %zu of %" PRId64 " events for key %s within %g seconds",
                 answer.count, threshold->count, key.c_str(), threshold->seconds);
      if (dryRun) {
        dryRun->note("  threshold: %zu of %" PRId64 " events for key %s within %g s%s",
                     answer.count, threshold->count, key.c_str(), threshold->seconds,
                     fires ? "" : ": does not fire");
      }
      return fires;
    }
  }
  // Reached only for an outcome the switch does not list.
  return false;
}

// With a positive variablesLifetime, each name in the rule's variables that the store now holds
// gets the deadline now + lifetime: lifetime 600 at now 1000 records 1600 and brings the next
// sweep forward to 1600 if that is sooner. Names listed in removeVariables are then deleted along
// with their deadlines.
void ApplyVariableLifetimes(const Rule& rule, const std::string& filePath, Context& context,
                            DryRun* dryRun) {
  VariableStore& store = *context.variables();
  if (const Value* written = rule.find("variablesLifetime")) {
    const auto lifetime = Number(written);
    const plist::Dictionary* variables = rule.findDictionary("variables");
    if (lifetime && *lifetime > 0 && variables != nullptr && context.ruleState() != nullptr) {
      const double deadline = context.now() + *lifetime;
      for (const auto& [key, value] : *variables) {
        const auto variable = ResolveName(key, filePath, context);
        if (!variable) continue;
        const plist::Dictionary* scope = store.findDictionary(variable->scope);
        if (scope == nullptr || !scope->contains(variable->name)) {
          ForgetLifetime(store, *variable);  // assigned no value: removed
          continue;
        }
        plist::Dictionary* lifetimes = store.findDictionary(kLifetimesKey);
        if (lifetimes == nullptr) {
          // Looked up again after set, because adding a key may move the store's entries.
          store.set(kLifetimesKey, Value(plist::Dictionary()));
          lifetimes = store.findDictionary(kLifetimesKey);
        }
        plist::Dictionary* names = lifetimes->findDictionary(variable->scope);
        if (names == nullptr) {
          lifetimes->set(variable->scope, Value(plist::Dictionary()));
          names = lifetimes->findDictionary(variable->scope);
        }
        names->set(variable->name, Value::Real(deadline));
        context.ruleState()->lifetimeSet(deadline);
        if (dryRun) dryRun->note("  %s expires in %g s", variable->name.c_str(), *lifetime);
      }
    }
  }
  if (const plist::Array* removed = rule.findArray("removeVariables")) {
    for (const Value& entry : *removed) {
      // A name that is not a string is skipped without a message.
      if (!entry.isString()) continue;
      const auto variable = ResolveName(entry.string(), filePath, context);
      if (!variable) {
        LogMessage(0, "ProcessRule: the variable name %s cannot be removed",
                   entry.string().c_str());
        continue;
      }
      if (plist::Dictionary* scope = store.findDictionary(variable->scope)) {
        scope->erase(variable->name);
      }
      ForgetLifetime(store, *variable);
      LogMessage(3, "  Removed variable: %s%s", variable->scope == kGlobalsKey ? "global:" : "",
                 variable->name.c_str());
      if (dryRun) dryRun->note("  removes %s", variable->name.c_str());
    }
  }
}

}  // namespace tarvod
