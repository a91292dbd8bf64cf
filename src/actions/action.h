// The action handlers behind the action keywords. Each handler is one object behind this
// interface, one file each; a handler runs on the processing queue for a rule that fired, and
// its failures are logged and end only that action.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "platform/status.h"
#include "plist/value.h"

namespace tarvod {

// The rule an action belongs to, with the keys every handler needs read once.
struct FiredRule {
  const Rule& rule;
  // Views of the rule's own texts, valid while its actions run.
  std::string_view name;      // "(null)" when the rule has none
  std::string_view filePath;  // empty when the rule has none
};

// What one run of an action came to, for the counters: kFailed when it did not do what it
// was written to do (a reference that failed, a file that would not open, a program that did
// not start or ended with a non-zero status); the failure itself has been logged.
enum class ActionOutcome { kDone, kFailed };

class Action {
 public:
  virtual ~Action() = default;
  virtual ActionOutcome perform(const plist::Dictionary& action, const FiredRule& rule,
                                Context& context) = 0;
  // A dry run: resolves the action as perform would and says what it would do (the line, the
  // command and user, the recipients) without doing it; nullopt when resolving failed (and was
  // logged) so that perform would do nothing. Resolving may read the variable store but never
  // changes it. A handler without its own description is only named.
  virtual std::optional<std::string> describe(const plist::Dictionary& action,
                                              const FiredRule& rule, Context& context) {
    return std::string("would run (this action does not describe itself)");
  }
};

// The keys of an action that reads nothing but its type.
inline constexpr std::array<std::string_view, 1> kTypeOnlyKeys = {"type"};

// The text form of action[key] after substitution, or nullopt for an absent key or a
// reference to nothing. A failed substitution ends the action: it is logged here ("Error: %s",
// level 0) and the Status carries its description. spans, when given, receives the text's
// keychain marks: a message that shows the text shows spans->mask(text).
Result<std::optional<std::string>> ResolveActionText(const plist::Dictionary& action,
                                                     std::string_view key, const FiredRule& rule,
                                                     Context& context,
                                                     SecretSpans* spans = nullptr);

// action[key] resolved as a value of any kind (arrays and dictionaries element by element),
// failing as ResolveActionText does.
Result<std::optional<plist::Value>> ResolveActionValue(const plist::Dictionary& action,
                                                       std::string_view key, const FiredRule& rule,
                                                       Context& context,
                                                       SecretMarks* marks = nullptr);

}  // namespace tarvod
