#include "sources/notifications.h"

#include "platform/diagnostic_log.h"
#include "sources/provenance.h"

namespace tarvod {

int RegisterNotifications(NotificationCenter& center, const Rulebase& rulebase, Monitor& monitor) {
  LogMessage(1, "REGISTERING EVENTS");
  int registered = 0;
  for (const auto& [type, entry] : rulebase) {
    LogMessage(2, "  Registering %s", type.c_str());
    const Status added = center.addObserver(
        &monitor, type, [&monitor](const Notification& n) { monitor.processNotification(n); });
    if (added.ok()) {
      ++registered;
    } else {
      LogMessage(1, "  Registering %s failed: %s", type.c_str(), added.what().c_str());
    }
  }
  LogMessage(1, "Registered %d events", registered);
  return registered;
}

void UnregisterNotifications(NotificationCenter& center, const Rulebase& rulebase,
                             Monitor& monitor) {
  for (const auto& [type, entry] : rulebase) {
    LogMessage(2, "    de-registering %s", type.c_str());
    center.removeObserver(&monitor, type);
  }
}

void Monitor::processNotification(const Notification& notification) {
  LogMessage(3, "NOTIFICATION RECEIVED: %s ", notification.name.c_str());
  if (DebugLevel() >= 5) {
    LogMessage(5, "Description:\n%s ", DescribeNotification(notification).c_str());
  }
  // The center names the sender of everything it delivers; without a name there is no one to
  // hold to the filter.
  if (!notification.sender) {
    LogMessage(2, "Blocked a notification whose sender is unknown");
    return;
  }
  const auto [uid, gid] = *notification.sender;
  if (!filterBySourceUID(uid, gid)) return;
  plist::Dictionary event = notification.userInfo.value_or(plist::Dictionary());
  if (!AdmitsSourceClaim(event, uid, mLogSourceNames)) return;
  // Who sent it is the bus's word, as on the event socket: only root (the daemon's own posts
  // among them) keeps the IDs it names, so that an event a rule passes on keeps its sender.
  StampSender(event, uid, gid);
  // Not processEvent: notifications are not reported as "Event received".
  countEvent(EventSource::kNotifications);
  if (mHooks.dispatch) mHooks.dispatch(std::move(event));
}

}  // namespace tarvod
