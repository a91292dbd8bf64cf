/*
 * Tests PostNotificationAction against a fake notification center and a log capture. The fixture
 * builds a context whose variable store holds the global "who" and whose event is an auth.failure
 * with two details. Post runs one action through perform and returns every notification the fake
 * center holds so far. The tests cover name substitution and escaping, rule details overriding
 * event entries in the post only, posting nothing after a substitution error or without a name,
 * and a hop count that grows by one per post and stops at kMaxEventHops.
 */
#include "actions/post_notification.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_notification_center.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using plist::Dictionary;
using plist::Value;

constexpr const char* kRulesFile = "/rules/notify.plist";

class PostNotificationTest : public ::testing::Test {
 protected:
  PostNotificationTest() {
    auto store = std::make_shared<VariableStore>();
    store->set(kGlobalsKey, Dictionary{{"who", Value("root")}});
    context_ = std::make_unique<Context>(
        store, std::make_shared<Rulebase>(),
        Dictionary{{"eventType", "auth.failure"},
                   {"eventDetails", Dictionary{{"clientIP", "10.0.0.1"}, {"url", "a:b"}}}});
  }
  // The fixture's center is shared by every call in a test, so the returned list includes earlier
  // posts; the second Post of a test sees two notifications.
  std::vector<Notification> Post(Dictionary action) {
    action.set("type", Value("postnotification"));
    const Dictionary rule{{"filePath", kRulesFile}};
    PostNotificationAction(center_).perform(action, FiredRule{rule, "n", kRulesFile}, *context_);
    return center_.posted();
  }

  testing::LogCapture capture_{4};
  FakeNotificationCenter center_;
  std::unique_ptr<Context> context_;
};

TEST_F(PostNotificationTest, PostsTheEventUnderTheResolvedNameWithDetailsInThePostOnly) {
  const auto posted = Post(Dictionary{{"name", "alert.${global:who}"}, {"message", "x\\:y"}});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, "alert.root");
  EXPECT_EQ(posted[0].object, "x\\:y");  // no colon unescaping
  ASSERT_TRUE(posted[0].userInfo);
  // The fixture's event has no eventHops, so the post carries 0 + 1 = 1 beside the event's own
  // entries.
  Dictionary expected = *context_->event();  // details lifted, colons escaped
  expected.set("eventHops", Value::Integer(1));
  EXPECT_EQ(*posted[0].userInfo, expected);
  EXPECT_EQ(*posted[0].userInfo->findString("url"), "a\\:b");
  // The unresolved form, with ${global:who} and no details, is logged before the resolved one.
  EXPECT_TRUE(testing::LinesInOrder(
      capture_.text(), {"DoNotificationAction (unresolved): name = alert.${global:who} message = "
                        "x\\:y details = (null)",
                        "DoNotificationAction: name = alert.root message = x\\:y details = {"}));

  // Details replace event entries in the post only.
  const auto relayed =
      Post(Dictionary{{"name", "n"},
                      {"message", "m"},
                      {"details", Dictionary{{"eventType", "relayed"}, {"by", "${global:who}"}}}});
  // Index 1 is the relayed post; index 0 is the first post of this test.
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(*relayed[1].userInfo->findString("eventType"), "relayed");
  EXPECT_EQ(*relayed[1].userInfo->findString("by"), "root");
  EXPECT_EQ(*relayed[1].userInfo->findString("clientIP"), "10.0.0.1");
  // The context's event keeps its own eventType: details replace it only in the posted copy.
  EXPECT_EQ(*context_->event()->findString("eventType"), "auth.failure");
}

TEST_F(PostNotificationTest, NothingIsPostedAfterASubstitutionErrorOrWithoutAName) {
  // In order: an unclosed substitution in the name, an unclosed one inside details, details that
  // are not a dictionary, and no name at all.
  const Dictionary failing[] = {
      {{"name", "${global:who"}, {"message", "m"}},
      {{"name", "n"}, {"message", "m"}, {"details", Dictionary{{"k", "${global:who"}}}},
      {{"name", "n"}, {"details", "not a dictionary"}},
      {{"message", "m"}},
  };
  // Nothing is posted in any of the four cases, so the shared center stays empty and each call
  // returns an empty list.
  for (const Dictionary& action : failing) EXPECT_TRUE(Post(action).empty());
  EXPECT_NE(capture_.text().find("Error: "), std::string::npos);
  EXPECT_NE(capture_.text().find("DoNotificationAction: the action has no name"),
            std::string::npos);
}

// A rule whose post reaches itself again: each post carries one hop more than the event that
// caused it, and an event kMaxEventHops hops away posts nothing, whatever the sender wrote.
TEST(PostNotificationHops, CountsOneMoreThanTheEventAndStopsAtTheLimit) {
  // The event's eventHops (nullopt: none) and the post's (nullopt: nothing posted).
  const std::pair<std::optional<Value>, std::optional<int64_t>> cases[] = {
      {std::nullopt, 1},
      {Value::Integer(0), 1},
      {Value::Integer(3), 4},
      {Value("7"), 8},
      {Value::Integer(kMaxEventHops - 1), kMaxEventHops},
      {Value::Integer(kMaxEventHops), std::nullopt},
      {Value::Integer(1000), std::nullopt},
      {Value::Integer(-1000000), 1},  // no credit for a negative count
      {Value("many"), 1},
  };
  // Each case gets its own capture, center and context, so no count or log line carries over
  // between cases.
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given ? plist::Describe(*given) : "none");
    testing::LogCapture capture(0);
    FakeNotificationCenter center;
    Dictionary event{{"eventType", "loop"}};
    // A string "7" still counts as 7 hops, while "many" counts as none.
    if (given) event.set("eventHops", *given);
    // A post cannot reset the count through its details.
    const Dictionary action{{"type", "postnotification"},
                            {"name", "n"},
                            {"message", "loop"},
                            {"details", Dictionary{{"eventHops", Value::Integer(0)}}}};
    Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>(), event);
    const std::string name = "echo";
    const std::string file = kRulesFile;
    const Dictionary rule{{"filePath", kRulesFile}};
    {
      // Both the message scope and the fired rule name the rule "echo" in kRulesFile; the refusal
      // line expected below ends with that pair.
      RuleMessageScope scope(name, file);
      PostNotificationAction(center).perform(action, FiredRule{rule, name, kRulesFile}, context);
    }
    if (expected) {
      // posted() answers a copy: the notification is held for the pointer into it.
      const auto posted = center.posted();
      ASSERT_EQ(posted.size(), 1u);
      const Value* hops = posted[0].userInfo->find("eventHops");
      ASSERT_NE(hops, nullptr);
      EXPECT_EQ(*hops, Value::Integer(*expected));
      EXPECT_EQ(capture.text(), "");
    } else {
      EXPECT_TRUE(center.posted().empty());
      // The same line is expected for the kMaxEventHops case and the 1000 case, so the count shown
      // is 8 for both.
      EXPECT_EQ(capture.text(),
                "DoNotificationAction: nothing posted: the event was raised by 8 actions in a "
                "row (eventHops), the most allowed (rule \"echo\" in /rules/notify.plist)\n");
    }
  }
}

}  // namespace
}  // namespace tarvod
