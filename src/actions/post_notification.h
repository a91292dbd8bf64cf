// The "postnotification" action: posts a distributed notification whose name and object
// (the action's `message`) come from the rule, and whose user information is the event
// being processed with the rule's `details` stored over it. Runs on the processing queue;
// posting hands the notification to the center and never waits for the bus.
#pragma once

#include <array>

#include "actions/action.h"
#include "platform/notification_center.h"

namespace tarvod {

// The user information of a post carries, under kEventHopsKey, how many actions in a row have
// raised the event: the hops of the event being processed (0 when it has none) plus one. The
// daemon receives its own posts, so a rule whose post reaches itself again would otherwise
// run for ever; an event already kMaxEventHops hops away posts nothing.
inline constexpr const char* kEventHopsKey = "eventHops";
inline constexpr int64_t kMaxEventHops = 8;

// The hops of an event, as any sender may have written them.
int64_t EventHops(const plist::Dictionary* event);

class PostNotificationAction final : public Action {
 public:
  static constexpr std::array<std::string_view, 4> kKeys = {"type", "name", "message", "details"};

  // center must outlive the action.
  explicit PostNotificationAction(NotificationCenter& center) : mCenter(center) {}
  ActionOutcome perform(const plist::Dictionary& action, const FiredRule& rule,
                        Context& context) override;
  std::optional<std::string> describe(const plist::Dictionary& action, const FiredRule& rule,
                                      Context& context) override;

 private:
  // The notification perform posts, with its name, object and user information as messages
  // show them (keychain values masked); nullopt (logged) when there is none to post.
  struct Resolved {
    Notification notification;
    std::string shownName;
    std::string shownObject;
    std::string shownUserInfo;
  };
  std::optional<Resolved> resolve(const plist::Dictionary& action, const FiredRule& rule,
                                  Context& context);

  NotificationCenter& mCenter;
};

}  // namespace tarvod
