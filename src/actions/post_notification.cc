/*
 * Builds and posts a notification for the post-notification action. resolve refuses an event that
 * has already passed through kMaxEventHops actions, then substitutes the name, message and
 * details. It builds the user information from a copy of the triggering event, adds the details on
 * top and raises the hop count by one. It also builds the forms shown in messages, where
 * keychain-derived parts are masked. perform posts the result through mCenter and logs a failed
 * post under the masked name, while describe turns the same resolution into text without posting.
 */
#include "actions/post_notification.h"

#include <algorithm>

#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

std::string Written(const plist::Value* value) {
  // Used only for the trace of unresolved values: strings as written, other values described, an
  // absent key as "(null)".
  if (value == nullptr) return "(null)";
  return value->isString() ? value->string() : plist::Describe(*value);
}

}  // namespace

// A negative or unreadable count is 0, so that a sender cannot buy a loop more rounds than one
// that starts from nothing.
int64_t EventHops(const plist::Dictionary* event) {
  const plist::Value* hops = event ? event->find(kEventHopsKey) : nullptr;
  // For example, a count of -3 reads as 0 and one above kMaxEventHops reads as kMaxEventHops,
  // which resolve then refuses.
  return hops ? std::clamp<int64_t>(hops->integerValue(), 0, kMaxEventHops) : 0;
}

std::optional<PostNotificationAction::Resolved> PostNotificationAction::resolve(
    const plist::Dictionary& action, const FiredRule& rule, Context& context) {
  const plist::Value* details = action.find("details");
  // The values as the rule wrote them, before any substitution.
  LogMessage(4, "DoNotificationAction (unresolved): name = %s message = %s details = %s",
             Written(action.find("name")).c_str(), Written(action.find("message")).c_str(),
             Written(details).c_str());
  const int64_t hops = EventHops(context.event());
  // Checked before anything is substituted; the count is read from the event held by the context.
  if (hops >= kMaxEventHops) {
    // One text per rule (the rule follows the message), so the repeat limit folds a loop's
    // lines into one.
    LogMessage(0,
               "DoNotificationAction: nothing posted: the event was raised by %lld actions in a "
               "row (eventHops), the most allowed",
               static_cast<long long>(hops));
    return std::nullopt;
  }

  SecretSpans nameSpans;
  const auto resolvedName = ResolveActionText(action, "name", rule, context, &nameSpans);
  if (!resolvedName.ok()) return std::nullopt;
  const std::optional<std::string>& name = resolvedName.value();
  SecretSpans messageSpans;
  const auto resolvedMessage = ResolveActionText(action, "message", rule, context, &messageSpans);
  if (!resolvedMessage.ok()) return std::nullopt;
  const std::optional<std::string>& message = resolvedMessage.value();
  plist::Dictionary resolvedDetails;
  SecretMarks detailMarks;
  if (details != nullptr) {
    // The unresolved details must be a dictionary; if the resolved value is not one, the post
    // simply carries no details.
    if (!details->isDictionary()) {
      LogMessage(0, "DoNotificationAction: details is not a dictionary; nothing posted");
      return std::nullopt;
    }
    Result<std::optional<plist::Value>> resolved =
        ResolveActionValue(action, "details", rule, context, &detailMarks);
    if (!resolved.ok()) return std::nullopt;
    std::optional<plist::Value>& value = resolved.value();
    if (value && value->isDictionary()) resolvedDetails = std::move(value->dictionary());
  }
  // A notification needs a name to be posted under.
  if (!name) {
    LogMessage(0, "DoNotificationAction: the action has no name; nothing posted");
    return std::nullopt;
  }

  // A copy of the event as the context holds it; the context's own event stays unchanged.
  plist::Dictionary userInfo = context.event() ? *context.event() : plist::Dictionary();
  // The same with the details' keychain values masked, for the messages; the event's own
  // values are shown as they came.
  plist::Dictionary shownInfo;
  // The masked copy is built only when some detail came from the keychain; otherwise userInfo
  // serves both for posting and for messages.
  if (!detailMarks.empty()) {
    shownInfo = userInfo;
    for (const auto& [key, value] : resolvedDetails) {
      if (const SecretMarks::Member* marked = detailMarks.entry(key)) {
        // The masked key can differ from the real one, so the unmasked entry under the real key is
        // removed first.
        shownInfo.erase(key);
        shownInfo.set(marked->keySpans.mask(key), MaskedValue(value, marked->value));
      } else {
        shownInfo.set(key, value);
      }
    }
  }
  // A detail replaces an event value of the same name.
  for (auto& [key, value] : resolvedDetails) userInfo.set(key, std::move(value));
  // After the details, which cannot set it back.
  userInfo.set(kEventHopsKey, plist::Value::Integer(hops + 1));
  // For example, an event whose eventHops is 2 is posted with 3, in both copies.
  if (!detailMarks.empty()) shownInfo.set(kEventHopsKey, plist::Value::Integer(hops + 1));
  // An absent message posts an empty object, while the trace below shows it as "(null)".
  Resolved resolved{.notification = Notification{*name, message.value_or(""), {}},
                    .shownName = nameSpans.mask(*name),
                    .shownObject = messageSpans.mask(message.value_or("")),
                    .shownUserInfo = plist::Describe(detailMarks.empty() ? userInfo : shownInfo)};
  LogMessage(3, "DoNotificationAction: name = %s message = %s details = %s",
             resolved.shownName.c_str(), message ? resolved.shownObject.c_str() : "(null)",
             resolved.shownUserInfo.c_str());
  resolved.notification.userInfo = std::move(userInfo);
  // The masked name and object travel with the notification only when either of them holds
  // keychain parts.
  if (!nameSpans.empty() || !messageSpans.empty()) {
    resolved.notification.shown = std::make_pair(resolved.shownName, resolved.shownObject);
  }
  return resolved;
}

ActionOutcome PostNotificationAction::perform(const plist::Dictionary& action,
                                              const FiredRule& rule, Context& context) {
  std::optional<Resolved> resolved = resolve(action, rule, context);
  if (!resolved) return ActionOutcome::kFailed;
  // shownName is not moved with the notification, so this reference stays valid for the failure
  // message.
  const std::string& name = resolved->shownName;
  const Status posted = mCenter.post(std::move(resolved->notification));
  if (!posted.ok()) {
    LogMessage(0, "DoNotificationAction: %s not posted: %s", name.c_str(), posted.what().c_str());
    return ActionOutcome::kFailed;
  }
  return ActionOutcome::kDone;
}

std::optional<std::string> PostNotificationAction::describe(const plist::Dictionary& action,
                                                            const FiredRule& rule,
                                                            Context& context) {
  const std::optional<Resolved> resolved = resolve(action, rule, context);
  if (!resolved) return std::nullopt;
  // The same masked forms that perform logs, so a preview reveals no keychain values.
  return "would post " + resolved->shownName + " with object \"" + resolved->shownObject +
         "\" and user information " + resolved->shownUserInfo;
}

}  // namespace tarvod
