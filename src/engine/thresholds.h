// What rules remember between events besides their variables: the sliding windows of rules
// with a "threshold" (a rule fires only at the Nth matching event for a key within T seconds,
// then optionally stays quiet for that key), and the lifetimes of variables set by rules with
// "variablesLifetime". Touched only on the processing queue (or by one dry run); a dry run
// works on a copy.
//
// Window state lives here, in hashed tables, and goes to the variable store under
// kThresholdsKey only to be saved: the first event after a start takes it back. Lifetimes live
// in the store itself under kLifetimesKey, so they are saved and restored with the variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context/types.h"
#include "plist/value.h"

namespace tarvod {

class Context;
struct DryRun;

inline constexpr const char* kThresholdsKey = "_thresholds";
inline constexpr const char* kLifetimesKey = "_lifetimes";

// Bounds of a threshold: count, seconds and maxKeys above these are refused.
inline constexpr int64_t kMaxThresholdCount = 1000;
inline constexpr double kMaxThresholdSeconds = 366.0 * 86400.0;
inline constexpr int64_t kDefaultThresholdMaxKeys = 10000;
inline constexpr int64_t kMaxThresholdMaxKeys = 1000000;

// A rule's "threshold" dictionary, read.
struct Threshold {
  int64_t count = 0;
  double seconds = 0;
  double cooldown = 0;
  size_t maxKeys = kDefaultThresholdMaxKeys;
  std::string key;  // as written, substituted per event; empty: one window for the rule
};
// The threshold as read, or nullopt with *problem (and *keyPath, the key it concerns) when it is
// malformed.
std::optional<Threshold> ReadThreshold(const plist::Value& value, std::string* keyPath,
                                       std::string* problem);

class RuleState {
 public:
  enum class Outcome { kCounted, kFires, kQuiet };
  struct Answer {
    Outcome outcome;
    size_t count;  // the events in the window, this one included
  };

  // Counts an event at now for key in the window of rule (its filePath and name).
  Answer record(const std::string& rule, const Threshold& threshold, const std::string& key,
                double now);
  // The same for the rule named in file: its window is file#name.
  Answer record(std::string_view file, std::string_view name, const Threshold& threshold,
                const std::string& key, double now);
  // Keys held and keys dropped, over every rule, as they stand.
  size_t keys() const;
  uint64_t dropped() const;

  // Once per event, before its rules: takes back saved windows found in the store, and removes
  // the variables whose lifetime has run out.
  void prepare(VariableStore& store, double now);
  // Writes the windows still open at now into the store, for a save.
  void save(VariableStore& store, double now);
  // The earliest lifetime end in the store changed (a lifetime was set).
  void lifetimeSet(double deadline);

 private:
  struct Window {
    const std::string* key = nullptr;  // the table's own copy
    std::vector<double> times;         // ascending, within the window
    double last = 0;                   // the latest event counted or held quiet
    double quietUntil = 0;
    double seconds = 0;
    Window* older = nullptr;  // the order of touching, through the windows themselves
    Window* newer = nullptr;
  };
  // A key's window sits in the hash node with the key: a look-up reads one node, and no
  // second structure holds the order.
  class Table {
   public:
    Window* find(const std::string& key);
    Window& add(std::string key);  // as the newest; key not yet held
    void touch(Window& window);    // becomes the newest
    void dropOldest();
    Window* oldest() const { return mOldest; }
    size_t size() const { return mWindows.size(); }
    bool empty() const { return mWindows.empty(); }
    uint64_t dropped = 0;

   private:
    void unlink(Window& window);
    void linkNewest(Window& window);
    std::unordered_map<std::string, Window> mWindows;
    Window* mOldest = nullptr;
    Window* mNewest = nullptr;
  };
  static bool Expired(const Window& window, double now);
  void sweep(Table& table, double now);
  void restore(const plist::Dictionary& saved);
  void sweepLifetimes(VariableStore& store, double now);

  std::unordered_map<std::string, Table> mTables;
  std::string mRuleName;         // file#name, made in place: no allocation per event
  double mNextLifetimeEnd = -1;  // negative: not known, look at the store
};

// The loader's key, in a rule with a valid threshold, naming the threshold it read once
// (engine/prepared.h; at most kMaxPreparedThresholds stay); a value written in the file is
// replaced or removed. PrepareThreshold reads the rule's threshold at load, on the loader's own
// copy of the rule, so that its events do not read it again.
inline constexpr const char* kPreparedThresholdKey = "preparedThreshold";
inline constexpr size_t kMaxPreparedThresholds = 4096;
void PrepareThreshold(plist::Dictionary& rule);

// For a rule whose criteria passed: its threshold, when it has one, counted for the event.
// True when the rule fires. A malformed threshold, or a context without a state (made outside
// dispatch), never fires, with a level-0 message.
bool PassThreshold(const Rule& rule, const std::string& name, const std::string& filePath,
                   Context& context, DryRun* dryRun);
// For a rule that fired, after its variables: the lifetime of the variables it set
// ("variablesLifetime") and the variables it removes ("removeVariables").
void ApplyVariableLifetimes(const Rule& rule, const std::string& filePath, Context& context,
                            DryRun* dryRun);

}  // namespace tarvod
