// Context: the evaluation context of one event (or of one rule's load-time variables). It
// holds a flattened copy of the event, the shared variable store and rulebase, the per-event
// metadata and, from the first "system:" lookup on, a memory-statistics snapshot. Every
// variable lookup, assignment and substitution goes through a context.
//
// A context is used by one thread at a time (the processing queue, or the main thread while
// rules load at startup); it takes no locks. Failures are values: lookups return nullopt,
// substitutions set the caller's error slot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/keychain.h"
#include "context/types.h"
#include "platform/host_stats.h"
#include "plist/value.h"

namespace tarvod {

class Clock;
class RuleState;

// The error object of a failed substitution: domain "com.quenta.tarvod", code 1.
struct SubstitutionError {
  std::string domain = "com.quenta.tarvod";
  int code = 1;
  std::string description;  // the collected messages joined by line feeds
};
// The caller's error slot: initialise to nullopt before a call; set only on failure.
using ErrorSlot = std::optional<SubstitutionError>;

class Context {
 public:
  // initWithVariables:andRulebase: / initWithVariables:andRulebase:andEvent:. Without a
  // keychain, "keychain:" references have no value.
  Context(VariableStorePtr variables, RulebasePtr rulebase,
          std::shared_ptr<Keychain> keychain = nullptr);
  Context(VariableStorePtr variables, RulebasePtr rulebase, const plist::Dictionary& event,
          std::shared_ptr<Keychain> keychain = nullptr);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const VariableStorePtr& variables() const { return mVariables; }
  const RulebasePtr& rulebase() const { return mRulebase; }
  // The imported event; nullptr for a context made without one.
  const plist::Dictionary* event() const { return mEvent ? &*mEvent : nullptr; }
  plist::Dictionary& eventMetadata() { return mEventMetadata; }
  // The groups of the latest passing pattern ("match:N", "match:NAME"), read as the event's
  // metadata is. A match replaces them all, and the engine forgets them before each rule;
  // their strings are kept for the next match, which then allocates only for a longer text.
  // A key added twice reads as its latest text.
  void forgetMatchGroups() { mMatchGroupCount = 0; }
  void addMatchGroup(std::string_view key, std::string_view text);
  // Imports an event: details lifted to the top level with their string values'
  // colons escaped, then the top-level keys other than eventDetails, unescaped.
  void setEvent(const plist::Dictionary& event);

  // The engine's windows and variable lifetimes (engine/thresholds.h) and the event's time, set
  // by dispatch; nullptr for a context made elsewhere.
  void setRuleState(RuleState* state, double now) {
    mRuleState = state;
    mNow = now;
  }
  RuleState* ruleState() const { return mRuleState; }
  double now() const { return mNow; }
  // The clock "${builtin:now}" reads: the engine's, which a replay sets to each event's time;
  // without one, the host's.
  void setClock(const Clock* clock) { mClock = clock; }

  // The statistics snapshot, taken at the first call; nullptr when the host query failed.
  const StatContext* stats();

  // Lookup, existence and assignment. rulesFile is the rule's filePath; empty means none.
  // When spans is given, it receives the marks of the parts of the value's text form that came
  // from a keychain lookup; referenceSpans marks those of the reference itself.
  std::optional<plist::Value> variableValueForKey(std::string_view reference,
                                                  std::string_view rulesFile,
                                                  SecretSpans* spans = nullptr,
                                                  const SecretSpans* referenceSpans = nullptr);
  bool keyExists(std::string_view reference, std::string_view rulesFile,
                 const SecretSpans* referenceSpans = nullptr);
  // An absent value removes the variable.
  void setVariableValue(const std::optional<plist::Value>& value, std::string_view name,
                        std::string_view rulesFile);
  std::optional<plist::Value> valueForBuiltinVariableKey(std::string_view key);

  // Substitution of "${name}" references. A text that is one whole reference yields the
  // referenced value itself (any kind) or nullopt; nullopt with the slot set on failure.
  // spans and marks, when given, receive which parts of the result came from a keychain
  // lookup: every diagnostic message that shows the result shows it through them
  // (SecretSpans::mask, ShownValue). They stay empty when the text reads no keychain value.
  std::optional<plist::Value> resolveVariablesInString(const std::string& text,
                                                       std::string_view rulesFile, ErrorSlot* error,
                                                       SecretSpans* spans = nullptr);
  // The value resolveVariablesInString gives for a text of one plain reference
  // ("${event:message}"), where the event or the variable store holds it: no copy is made.
  // nullptr when the text is anything else, or its value is absent, made or marked (a format
  // suffix, a builtin or keychain value, the event's metadata, traces of level 4): then
  // resolveVariablesInString gives it. Valid until the event or the variables change.
  const plist::Value* referencedValue(const std::string& text, std::string_view rulesFile);
  // The value resolveVariablesInString gives for text: read in place where referencedValue
  // finds it, otherwise made into *made. nullptr when it has none, or on failure with the slot
  // set.
  const plist::Value* resolveVariablesInPlace(const std::string& text, std::string_view rulesFile,
                                              std::optional<plist::Value>* made, ErrorSlot* error,
                                              SecretSpans* spans = nullptr);
  std::optional<plist::Value> resolveVariablesInArray(const plist::Array& array,
                                                      std::string_view rulesFile, ErrorSlot* error,
                                                      SecretMarks* marks = nullptr);
  std::optional<plist::Value> resolveVariablesInDictionary(const plist::Dictionary& dictionary,
                                                           std::string_view rulesFile,
                                                           ErrorSlot* error,
                                                           SecretMarks* marks = nullptr);
  std::optional<plist::Value> resolveVariablesInObject(const plist::Value& value,
                                                       std::string_view rulesFile, ErrorSlot* error,
                                                       SecretMarks* marks = nullptr);

  // The variable store's text form, with the keychain values that variables were assigned
  // shown as kSecretPlaceholder.
  std::string variablesDescription() const;

  // "event = ... \n variables = ... \n rulebase = ..." with the text forms of the three.
  std::string description() const;

 private:
  // Where the value of a name outside the builtin and keychain namespaces is held (the event,
  // the globals, the event's metadata or the rules file's variables), with the keychain marks
  // its variable carries; value is nullptr when it is absent.
  struct Held {
    const plist::Value* value = nullptr;
    const SecretSpans* spans = nullptr;
    bool metadata = false;
  };
  Held heldValue(std::string_view name, std::string_view rulesFile) const;

  VariableStorePtr mVariables;
  RulebasePtr mRulebase;
  std::shared_ptr<Keychain> mKeychain;
  std::optional<plist::Dictionary> mEvent;
  plist::Dictionary mEventMetadata;
  std::vector<plist::Dictionary::Entry> mMatchGroups;  // the first mMatchGroupCount are held
  size_t mMatchGroupCount = 0;
  std::unique_ptr<StatContext> mStats;
  bool mStatsTaken = false;
  RuleState* mRuleState = nullptr;
  double mNow = 0;
  const Clock* mClock = nullptr;
  // Arrays and dictionaries being resolved around the current one; bounds the recursion.
  int mResolveDepth = 0;
};

// The colon-escape convention: a colon is escaped when the run of backslashes right before it
// has odd length.
std::string EscapeColonsInEventString(std::string_view text);
std::string UnescapeColonsInString(std::string_view text);
// The same, moving spans (the text's keychain marks) along with the bytes.
std::string UnescapeColonsInString(std::string_view text, SecretSpans* spans);
bool UnescapedColonsInString(std::string_view text);

}  // namespace tarvod
