#include "platform/notification_center.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/main_loop.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/private_bus.h"

namespace tarvod {
namespace {

using plist::Dictionary;
using plist::Value;
using ::testing::HasSubstr;

class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty());
    ASSERT_TRUE(center_->attach(loop_).ok());
  }
  // Sends from a center of the test's own that stays connected, as a sender must for the
  // receiver to learn who it is; returns once the bus has taken the notification.
  void Send(const Notification& notification) {
    if (!sender_) {
      sender_ = NotificationCenter::Create();
      ASSERT_TRUE(sender_->attach(senderLoop_).ok());
    }
    ASSERT_TRUE(sender_->post(notification).ok());
    sender_->flush(5);
  }
  NotificationCenter::Observer Record() {
    return [this](const Notification& n) { got_.push_back(n); };
  }
  // Runs the loop until done() or five seconds have passed.
  bool RunUntil(const std::function<bool()>& done, double seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) loop_.runSlice(20000);
    return done();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Notification& n : got_) names.push_back(n.name);
    return names;
  }

  testing::PrivateBus bus_;
  testing::LogCapture capture_{2};
  MainLoop loop_;
  std::unique_ptr<NotificationCenter> center_ = NotificationCenter::Create();
  std::vector<Notification> got_;
  MainLoop senderLoop_;
  std::unique_ptr<NotificationCenter> sender_;
};

TEST_F(NotificationCenterTest, EveryValueKindTravelsAndComesBackToItsObjectOnly) {
  const Dictionary info{
      {"string", "héllo"},
      {"integer", Value::Integer(-9007199254740993)},
      {"real", Value::Real(0.25)},
      {"boolean", Value::Boolean(true)},
      {"date", Value::FromDate(plist::Date{812345678.5})},
      {"data", Value::FromData({0, 1, 255})},
      {"array", plist::Array{Value("a"), Value::Integer(1), Value(plist::Array{})}},
      {"dictionary", Dictionary{{"nested", Dictionary{{"empty", Dictionary()}}}}},
  };
  ASSERT_TRUE(center_->addObserver(this, "mine", Record()).ok());
  // Actions post from the processing queue's thread.
  std::thread([&] {
    EXPECT_TRUE(center_->post({"other", "not mine", info}).ok());
    EXPECT_TRUE(center_->post({"posted", "mine", info}).ok());
  }).join();
  ASSERT_TRUE(RunUntil([&] { return !got_.empty(); }));
  EXPECT_EQ(Names(), std::vector<std::string>{"posted"});
  EXPECT_EQ(got_[0].object, "mine");
  EXPECT_EQ(got_[0].userInfo, info);
}

TEST_F(NotificationCenterTest, SuspensionHoldsWhatArrivesWhileObservationsChange) {
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());
  center_->suspend();
  center_->removeObserver(this, "a");
  for (const char* object : {"a", "b", "a"}) {
    Send({std::string("to ") + object, object, Dictionary()});
  }
  RunUntil([] { return false; }, 0.3);
  EXPECT_TRUE(got_.empty());
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());
  center_->resume();
  ASSERT_TRUE(RunUntil([&] { return got_.size() >= 2; }));
  EXPECT_EQ(Names(), (std::vector<std::string>{"to a", "to a"}));
}

TEST_F(NotificationCenterTest, HostileSignalsAreRefusedAndTheNextOneArrives) {
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());
  // Each from a connection of its own, open until the test ends.
  std::vector<sd_bus*> senders;
  auto emit = [&senders](const std::function<int(sd_bus_message*)>& build) {
    sd_bus* sender = nullptr;
    sd_bus_message* m = nullptr;
    int r = sd_bus_open_system(&sender);
    if (r >= 0) {
      r = sd_bus_message_new_signal(sender, &m, kNotificationPath, kNotificationInterface,
                                    kNotificationMember);
    }
    if (r >= 0) r = build(m);
    if (r >= 0) r = sd_bus_send(sender, m, nullptr);
    if (r >= 0) r = sd_bus_flush(sender);
    sd_bus_message_unref(m);
    senders.push_back(sender);
    return r;
  };
  // Wrong signature.
  EXPECT_GE(emit([](sd_bus_message* m) { return sd_bus_message_append(m, "ssi", "n", "a", 5); }),
            0);
  // User information nested deeper than the limit.
  EXPECT_GE(emit([](sd_bus_message* m) {
              int r = sd_bus_message_append(m, "ss", "deep", "a");
              const int levels = kMaxNotificationDepth / 2 + 4;
              for (int i = 0; i < levels && r >= 0; ++i) {
                r = sd_bus_message_open_container(m, 'a', "{sv}");
                if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
                if (r >= 0) r = sd_bus_message_append_basic(m, 's', "k");
                if (r >= 0)
                  r = sd_bus_message_open_container(m, 'v', i + 1 < levels ? "a{sv}" : "s");
              }
              if (r >= 0) r = sd_bus_message_append_basic(m, 's', "bottom");
              for (int i = 0; i < levels && r >= 0; ++i) {
                for (int c = 0; c < 3 && r >= 0; ++c) r = sd_bus_message_close_container(m);
              }
              return r;
            }),
            0);
  // More than the byte limit.
  const std::string big(kMaxNotificationBytes, 'x');
  EXPECT_GE(emit([&](sd_bus_message* m) {
              return sd_bus_message_append(m, "ssa{sv}", "big", "a", 1, "blob", "s", big.c_str());
            }),
            0);
  EXPECT_GE(emit([](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "fine", "a"); }), 0);

  // Senders on different connections may arrive in any order.
  EXPECT_TRUE(RunUntil([&] {
    return !got_.empty() && testing::Occurrences(capture_.text(), "refused") == 3;
  })) << capture_.text();
  EXPECT_EQ(Names(), std::vector<std::string>{"fine"}) << capture_.text();
  EXPECT_FALSE(got_[0].userInfo.has_value());
  for (const char* why :
       {"arguments (ssi) are not (ssa{sv})", "nested deeper than", "larger than"}) {
    EXPECT_THAT(capture_.text(), HasSubstr(why));
  }
  for (sd_bus* sender : senders) sd_bus_flush_close_unref(sender);
}

// Who sent a notification is the bus's word: the sending connection's user and its process's
// effective group. A sender gone before the bus was asked is nobody, and refused.
TEST_F(NotificationCenterTest, EveryNotificationNamesItsSenderAndOneThatLeftIsRefused) {
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());

  // Another user, in a child that stays connected while the test's loop runs.
  const pid_t child = fork();
  if (child == 0) {
    const bool changed = setgroups(0, nullptr) == 0 && setresgid(100, 100, 100) == 0 &&
                         setresuid(65534, 65534, 65534) == 0;
    _exit(changed && SendNotification({"from nobody", "a", Dictionary()}).ok() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(RunUntil([&] { return !got_.empty(); })) << capture_.text();
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got_[0].sender, (SenderCredentials{65534, 100}));

  // The test's own connection, and the center's own post coming back.
  Send({"from the test", "a", Dictionary()});
  ASSERT_TRUE(center_->post({"from itself", "a", Dictionary()}).ok());
  ASSERT_TRUE(RunUntil([&] { return got_.size() == 3; })) << capture_.text();
  const SenderCredentials self{static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())};
  EXPECT_EQ(Names(), (std::vector<std::string>{"from nobody", "from the test", "from itself"}));
  EXPECT_EQ(got_[1].sender, self);
  EXPECT_EQ(got_[2].sender, self);

  // A sender that leaves at once, before the center runs: refused, and the next one arrives.
  sd_bus* quick = nullptr;
  ASSERT_GE(sd_bus_open_system(&quick), 0);
  ASSERT_GE(sd_bus_emit_signal(quick, kNotificationPath, kNotificationInterface,
                               kNotificationMember, "ss", "gone", "a"),
            0);
  sd_bus_flush_close_unref(quick);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Send({"after", "a", Dictionary()});
  ASSERT_TRUE(RunUntil([&] { return got_.size() == 4; })) << capture_.text();
  EXPECT_EQ(got_.back().name, "after");
  // The rest of the sender's unique name follows ":1.".
  EXPECT_THAT(capture_.text(), HasSubstr("refused gone for a from :1."));
  EXPECT_THAT(capture_.text(),
              HasSubstr("the sender left the bus before its credentials were read"));
}

// What waits in memory has a bound in count and one in bytes; beyond them the newest is
// dropped with a line that the error log's repeat limit counts (one text for every drop).
struct BoundCase {
  const char* name;
  NotificationLimits limits;
  size_t kept;
};

void PrintTo(const BoundCase& row, std::ostream* os) { *os << row.name; }

Notification Sized(const std::string& name) {
  return {name, "a", Dictionary{{"payload", std::string(1000, 'p')}}};
}

class NotificationBoundTest : public NotificationCenterTest,
                              public ::testing::WithParamInterface<BoundCase> {};

TEST_P(NotificationBoundTest, HeldNotificationsStopAtTheBoundAndTheDropIsLogged) {
  center_ = NotificationCenter::Create(GetParam().limits);
  ASSERT_TRUE(center_->attach(loop_).ok());
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());
  center_->suspend();
  for (int i = 0; i < 6; ++i) Send(Sized("n" + std::to_string(i)));
  const std::string dropped = "dropped a notification: the notifications held are at their bound";
  ASSERT_TRUE(RunUntil([&] {
    return testing::Occurrences(capture_.text(), dropped) == 6 - GetParam().kept;
  })) << capture_.text();
  EXPECT_TRUE(got_.empty());
  center_->resume();
  ASSERT_TRUE(RunUntil([&] { return got_.size() == GetParam().kept; }));
  std::vector<std::string> names;
  for (size_t i = 0; i < GetParam().kept; ++i) names.push_back("n" + std::to_string(i));
  EXPECT_EQ(Names(), names);
  // Emptied by the delivery: as many again fit.
  center_->suspend();
  for (size_t i = 0; i < GetParam().kept; ++i) Send(Sized("again"));
  center_->resume();
  EXPECT_TRUE(RunUntil([&] { return got_.size() == 2 * GetParam().kept; })) << capture_.text();
}

TEST_P(NotificationBoundTest, PostsStopAtTheBoundUntilTheBusHasWrittenThem) {
  center_ = NotificationCenter::Create(GetParam().limits);
  ASSERT_TRUE(center_->attach(loop_).ok());
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());
  // The loop does not run: nothing is written.
  for (size_t i = 0; i < GetParam().kept; ++i) {
    EXPECT_TRUE(center_->post(Sized("p" + std::to_string(i))).ok()) << i;
  }
  const Status refused = center_->post(Sized("over"));
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.what(), HasSubstr("the posts waiting for the bus are at their bound"));
  ASSERT_TRUE(RunUntil([&] { return got_.size() == GetParam().kept; }));
  EXPECT_TRUE(center_->post(Sized("later")).ok());
}

// Sized notifications count NotificationBytes each; two and a half of them fit the byte bound.
const size_t kSized = NotificationBytes(Sized("n0"));
INSTANTIATE_TEST_SUITE_P(
    Bounds, NotificationBoundTest,
    ::testing::Values(BoundCase{"count", {3, 1 << 20, 3, 1 << 20, 1, 30}, 3},
                      BoundCase{"bytes", {100, kSized * 5 / 2, 100, kSized * 5 / 2, 1, 30}, 2}),
    [](const ::testing::TestParamInfo<BoundCase>& row) { return std::string(row.param.name); });

// The bus daemon dies: said at level 0; the center reconnects once a bus listens at the same
// address again, observes what it observed, says so, and sends what was posted meanwhile.
TEST_F(NotificationCenterTest, ALostBusIsSaidAndReconnectedWithItsObservations) {
  center_ = NotificationCenter::Create({100, 1 << 20, 100, 1 << 20, 0.1, 0.4});
  ASSERT_TRUE(center_->attach(loop_).ok());
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());
  bus_.kill();
  const std::string lost = "lost the connection to the system bus";
  ASSERT_TRUE(RunUntil([&] { return capture_.text().find(lost) != std::string::npos; }));
  ASSERT_TRUE(center_->post({"while away", "a", Dictionary()}).ok());
  // Attempts fail while no bus listens, 0.1 s apart and then longer.
  ASSERT_TRUE(
      RunUntil([&] { return testing::Occurrences(capture_.text(), "cannot reconnect") >= 2; }));
  EXPECT_THAT(capture_.text(), HasSubstr("next attempt in 0.4 seconds"));
  ASSERT_TRUE(bus_.start());
  ASSERT_TRUE(RunUntil([&] { return !got_.empty(); })) << capture_.text();
  EXPECT_EQ(got_[0].name, "while away");
  EXPECT_THAT(capture_.text(),
              HasSubstr("reconnected to the system bus; 1 objects observed again"));
  Send({"after", "a", Dictionary()});
  ASSERT_TRUE(RunUntil([&] { return got_.size() == 2; })) << capture_.text();
  EXPECT_EQ(Names(), (std::vector<std::string>{"while away", "after"}));
}

// A bus that is not there at the start is looked for in the same way, silently, and what was
// observed meanwhile is observed once it is there.
TEST_F(NotificationCenterTest, ABusAbsentAtTheStartIsConnectedOnceItListens) {
  bus_.kill();
  center_ = NotificationCenter::Create({100, 1 << 20, 100, 1 << 20, 0.1, 0.2});
  EXPECT_FALSE(center_->attach(loop_).ok());
  ASSERT_TRUE(center_->addObserver(this, "a", Record()).ok());
  RunUntil([] { return false; }, 0.5);
  EXPECT_EQ(capture_.text(), "");
  ASSERT_TRUE(bus_.start());
  const std::string connected = "connected to the system bus; 1 objects observed again";
  ASSERT_TRUE(RunUntil([&] { return capture_.text().find(connected) != std::string::npos; }))
      << capture_.text();
  Send({"there", "a", Dictionary()});
  ASSERT_TRUE(RunUntil([&] { return !got_.empty(); })) << capture_.text();
}

}  // namespace
}  // namespace tarvod
