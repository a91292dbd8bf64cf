#include "sources/notifications.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_notification_center.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using plist::Dictionary;

MonitorHooks DispatchInto(std::vector<Dictionary>& events) {
  MonitorHooks hooks;
  hooks.dispatch = [&events](const Dictionary& event) { events.push_back(event); };
  return hooks;
}

Rulebase Keys(std::initializer_list<const char*> types) {
  Rulebase rulebase;
  for (const char* type : types) rulebase[type];
  return rulebase;
}

// Registration, delivery by object and the hold across a reload, against the fake center;
// the bus itself is tested in notification_center_test.cc and end to end in tests/.
TEST(Notifications, ObservationsFollowTheRulebaseAndAReloadLosesNothing) {
  testing::LogCapture capture(5);
  std::vector<Dictionary> dispatched;
  Monitor monitor(DispatchInto(dispatched));
  FakeNotificationCenter center;
  const Dictionary typeB{{"eventType", "b"}};

  // As the center delivers them: with the sender's identity, root here.
  const Dictionary fromRoot{{"eventType", "b"}, {"senderUID", "0"}, {"senderGID", "0"}};
  const Dictionary bareFromRoot{{"senderUID", "0"}, {"senderGID", "0"}};

  const Rulebase old = Keys({"a", "b", "c"});
  EXPECT_EQ(RegisterNotifications(center, old, monitor), 3);
  EXPECT_EQ(center.observations(), 3u);
  center.receive({"n", "a", typeB});          // object a, eventType b: dispatched as b
  center.receive({"n", "elsewhere", typeB});  // not observed
  center.receive({"bare", "c", std::nullopt});
  EXPECT_EQ(dispatched, (std::vector<Dictionary>{fromRoot, bareFromRoot}));

  // As ReloadRules does it: held while the observations change, delivered to the new ones.
  dispatched.clear();
  center.suspend();
  UnregisterNotifications(center, old, monitor);
  EXPECT_EQ(center.observations(), 0u);
  center.receive({"n", "d", typeB});
  center.receive({"n", "a", typeB});
  EXPECT_EQ(RegisterNotifications(center, Keys({"d"}), monitor), 1);
  EXPECT_TRUE(dispatched.empty());
  center.resume();
  EXPECT_EQ(dispatched, (std::vector<Dictionary>{fromRoot}));

  EXPECT_TRUE(testing::LinesInOrder(
      capture.text(),
      {"REGISTERING EVENTS", "  Registering a", "  Registering c", "Registered 3 events",
       "NOTIFICATION RECEIVED: n ", "Description:\n{\n    name = n;\n    object = a;",
       "    de-registering a", "Registered 1 events"}));
}

// The sender filter holds for notifications as for the event socket, and the sender's identity
// in the event is the bus's, whatever the sender wrote there.
TEST(Notifications, TheSenderFilterAppliesAndTheSenderIsTheBussWord) {
  const std::tuple<const char*, const char*, SenderCredentials, bool> cases[] = {
      {"", "", {65534, 65534}, true},    // no lists: everyone
      {"0", "", {65534, 65534}, false},  // not listed
      {"0", "", {0, 0}, true},
      {"0", "100", {65534, 100}, true},  // the group is listed
      {"", "100", {65534, 65534}, false},
      {"", "", {4294967294u, 4294967294u}, true},  // printed as "%d" prints it
  };
  for (const auto& [uids, gids, sender, passes] : cases) {
    SCOPED_TRACE(std::string(uids) + "/" + gids + " " + std::to_string(sender.uid));
    testing::LogCapture capture(2);
    std::vector<Dictionary> dispatched;
    Monitor monitor(DispatchInto(dispatched));
    monitor.setEventFilterUID(ParseFilterList(uids), ParseFilterList(gids));
    FakeNotificationCenter center;
    RegisterNotifications(center, Keys({"a"}), monitor);
    Notification notification{
        "n", "a", Dictionary{{"eventType", "a"}, {"senderUID", "0"}, {"senderGID", "0"}}};
    notification.sender = sender;
    center.receive(notification);
    if (!passes) {
      EXPECT_TRUE(dispatched.empty());
      EXPECT_NE(capture.text().find("Blocked event because user with ID " +
                                    std::to_string(sender.uid) + " is not in the allowed UID list"),
                std::string::npos)
          << capture.text();
      continue;
    }
    ASSERT_EQ(dispatched.size(), 1u);
    const std::string uid = std::to_string(static_cast<int32_t>(sender.uid));
    const std::string gid = std::to_string(static_cast<int32_t>(sender.gid));
    EXPECT_EQ(dispatched[0],
              (Dictionary{{"eventType", "a"}, {"senderUID", uid}, {"senderGID", gid}}));
  }
}

}  // namespace
}  // namespace tarvod
