/*
 * Resolves one key of an action through the context's variable substitution, so that handlers read
 * their settings already substituted. Both entry points first clear the caller's secret spans or
 * marks, then look the key up, substitute it, and pass the result through Checked. Checked turns
 * an error reported in the slot into a logged Status that ends the action. An absent key and a
 * substitution that resolves to nothing both come back as an empty optional, not as an error.
 */
#include "actions/action.h"

#include "platform/diagnostic_log.h"

namespace tarvod {

namespace {

// The substitution's error as the Status that ends the action, logged once here; otherwise
// what it resolved to.
Result<std::optional<plist::Value>> Checked(std::optional<plist::Value> resolved,
                                            const ErrorSlot& error) {
  // The slot is checked before the value is looked at: a set error wins even when substitution
  // also returned a value.
  if (error) {
    LogMessage(0, "Error: %s", error->description.c_str());
    return Status::Error(0, error->description);
  }
  return resolved;
}

}  // namespace

Result<std::optional<std::string>> ResolveActionText(const plist::Dictionary& action,
                                                     std::string_view key, const FiredRule& rule,
                                                     Context& context, SecretSpans* spans) {
  // Cleared before the first early return, so an absent key never leaves spans from an earlier
  // call in the caller's object.
  if (spans != nullptr) *spans = SecretSpans();
  const plist::Value* value = action.find(key);
  if (value == nullptr) return std::optional<std::string>();
  ErrorSlot error;
  // The text is resolved where it stands, and the result's string taken rather than copied.
  const std::string* text = value->asString();
  std::string formed;
  // A value that is not a string, such as a number or an array, is substituted in its text form; a
  // string is used in place without a copy.
  if (text == nullptr) formed = value->textForm();
  Result<std::optional<plist::Value>> resolved = Checked(
      context.resolveVariablesInString(text ? *text : formed, rule.filePath, &error, spans), error);
  if (!resolved.ok()) return resolved.status();
  std::optional<plist::Value>& found = resolved.value();
  if (!found) return std::optional<std::string>();
  // A string result is moved out of the local Result; a result of any other kind is returned in
  // its text form.
  if (std::string* string = found->asString())
    return std::optional<std::string>(std::move(*string));
  return std::optional<std::string>(found->textForm());
}

Result<std::optional<plist::Value>> ResolveActionValue(const plist::Dictionary& action,
                                                       std::string_view key, const FiredRule& rule,
                                                       Context& context, SecretMarks* marks) {
  // Cleared before the lookup for the same reason as the spans in ResolveActionText.
  if (marks != nullptr) *marks = SecretMarks();
  const plist::Value* value = action.find(key);
  if (value == nullptr) return std::optional<plist::Value>();
  ErrorSlot error;
  return Checked(context.resolveVariablesInObject(*value, rule.filePath, &error, marks), error);
}

}  // namespace tarvod
