#include "sources/notifications.h"

#include "platform/diagnostic_log.h"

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

}  // namespace tarvod
