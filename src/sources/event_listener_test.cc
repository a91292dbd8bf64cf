/*
 * Tests the event socket end to end: ConvertXPCEvent's stamping of sender IDs,
 * ClaimedDaemonSource's matching of reserved source names, and a Monitor listening on a Unix
 * socket in a fresh temporary directory. Each socket test calls start to set filters, limits,
 * clock and back-pressure before beginListening. It then sends XML packets through Client and
 * waits on the EventCollector that the Monitor's hooks feed. settle drains the input queue so that
 * counts checked afterwards cannot still change.
 */
#include "sources/event_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/event_loop.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/log_capture.h"
#include "sources/monitor.h"
#include "sources/provenance.h"
#include "sources/test_sink.h"

namespace tarvod {
namespace {

using testing::Client;
using testing::EventCollector;
using testing::EventXml;
using ::testing::HasSubstr;
using testing::XmlPlist;

class EventSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A unique directory per test. The socket goes one level down, in run/, which is not created
    // here; one test checks the mode it ends up with.
    char pattern[] = "/tmp/tarvod-listener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDirectory = pattern;
    mPath = mDirectory + "/run/evtq";
  }
  void TearDown() override {
    // The Monitor goes first, so the listener stops and removes its socket file before the
    // directory is deleted under it.
    mMonitor.reset();
    std::filesystem::remove_all(mDirectory);
  }
  // Zero or empty arguments leave the Monitor's defaults alone; backPressure and whether a byte
  // limit is set also shape the collector's hooks.
  Monitor& start(bool backPressure = false, int idleSeconds = 0, int64_t maxQueuedBytes = 0,
                 std::optional<IdSet> uids = {}, std::optional<IdSet> gids = {}) {
    mMonitor = std::make_unique<Monitor>(mCollector.hooks(backPressure, maxQueuedBytes > 0));
    // The clock is set before listening, so connection times and idle checks both measure by it.
    if (mClock) mMonitor->setClock(*mClock);
    mMonitor->setEventSocketPath(mPath);
    mMonitor->setEventFilterUID(uids, gids);
    if (maxQueuedBytes > 0) mMonitor->setMaxQueuedEventBytes(maxQueuedBytes);
    if (idleSeconds > 0) mMonitor->setConnectionIdleTimeout(idleSeconds);
    mMonitor->setAuthLogSource("none", "");
    mMonitor->beginListening();
    return *mMonitor;
  }
  // Round trips through the input queue, so that what it could read has been read.
  void settle() {
    // Each sync runs an empty job on the input queue and waits for it. Repeating it lets jobs
    // posted by earlier jobs, such as a cancelled peer's clean-up, run too.
    for (int i = 0; i < 20; ++i) mMonitor->inputQueue()->sync([] {});
  }

  std::string mDirectory;
  std::string mPath;
  EventCollector mCollector;
  FakeClock mFakeClock{1000};
  // Set before start to make the Monitor use the fake clock.
  const Clock* mClock = nullptr;  // the system's unless a test sets one
  std::unique_ptr<Monitor> mMonitor;
};

// 4294967294 is 2^32 - 2, printed as a signed 32-bit value: "-2". A non-root sender's claimed IDs
// are overwritten with the kernel's.
TEST(ConvertXPCEvent, StampsTheKernelsIdsOverAnyoneButRoot) {
  const auto stamped = ConvertXPCEvent({{"eventType", "x"}}, 4294967294u, 20);
  ASSERT_TRUE(stamped);
  EXPECT_EQ(*stamped->findString("senderUID"), "-2");
  EXPECT_EQ(*stamped->findString("senderGID"), "20");

  const auto posing = ConvertXPCEvent(
      {{"eventType", "x"}, {"senderUID", "0"}, {"senderGID", plist::Value::Integer(0)}}, 501, 20);
  ASSERT_TRUE(posing);
  EXPECT_EQ(*posing->findString("senderUID"), "501");
  EXPECT_EQ(*posing->findString("senderGID"), "20");

  // A relay running as root forwards for others.
  const auto relayed = ConvertXPCEvent({{"eventType", "x"}, {"senderUID", "1234"}}, 0, 0);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed->findString("senderUID"), "1234");
  EXPECT_EQ(*relayed->findString("senderGID"), "0");
}

TEST(ClaimedDaemonSource, NamesTheDaemonsSourcesInAnyCaseAtTheTopOrInTheDetails) {
  const plist::Dictionary journalDetails{{"eventSource", "journal"}};
  // The rows show the matching rule: names compare without regard to case ("AuditPipe",
  // "WEB-auth"), but otherwise exactly, so a trailing space or suffix fails. A non-string value
  // never matches, and an eventSource inside eventDetails counts too.
  const std::pair<plist::Dictionary, std::optional<std::string>> cases[] = {
      {{{"eventSource", "tarvod"}}, "tarvod"},
      {{{"eventSource", "AuditPipe"}}, "AuditPipe"},
      {{{"eventSource", "mine"}, {"eventDetails", journalDetails}}, "journal"},
      {{{"eventSource", "Journal "}}, std::nullopt},
      {{{"eventSource", "tarvod2"}}, std::nullopt},
      {{{"eventSource", plist::Value::Integer(1)}}, std::nullopt},
      {{{"eventType", "t"}}, std::nullopt},
      // The configured log sources' names as well.
      {{{"eventSource", "WEB-auth"}}, "WEB-auth"},
      {{{"eventSource", "x"}, {"eventDetails", plist::Dictionary{{"eventSource", "sudo"}}}},
       "sudo"},
      {{{"eventSource", "web-auth2"}}, std::nullopt},
  };
  for (const auto& [event, claimed] : cases) {
    EXPECT_EQ(ClaimedDaemonSource(event, {"web-auth", "sudo"}), claimed) << plist::Describe(event);
  }
}

TEST_F(EventSocketTest, SocketIsOpenToEveryoneAndRemovedAtStopAfterWhatWasRead) {
  Monitor& monitor = start();
  struct stat socketStat, directoryStat;
  ASSERT_EQ(lstat(mPath.c_str(), &socketStat), 0);
  EXPECT_TRUE(S_ISSOCK(socketStat.st_mode));
  // The socket accepts connections from any user; its directory is 0755.
  EXPECT_EQ(socketStat.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((mDirectory + "/run").c_str(), &directoryStat), 0);
  EXPECT_EQ(directoryStat.st_mode & 0777, 0755u);
  Client client(mPath);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.send(EventXml("before.stop")));
  // All 50 packets are read before stopListening, so none of them may be lost by stopping.
  ASSERT_TRUE(mCollector.waitFor(50));
  monitor.stopListening();
  EXPECT_FALSE(std::filesystem::exists(mPath));
  EXPECT_FALSE(Client(mPath).connected());
  client.send(EventXml("after.stop"));  // may fail: the daemon's end is gone
  // Gives a packet that did get through time to show up before the count is checked.
  usleep(100'000);
  EXPECT_EQ(mCollector.size(), 50u);
}

TEST_F(EventSocketTest, MessagesOnOneConnectionAreEventsWithTheSameSenderTypedOrNot) {
  start();
  Client client(mPath);
  ASSERT_TRUE(client.connected());
  for (const char* type : {"a.one", "a.two", "a.three"}) ASSERT_TRUE(client.send(EventXml(type)));
  // A dictionary without eventType is still passed on as an event.
  ASSERT_TRUE(client.send(XmlPlist("<dict><key>note</key><string>n</string></dict>")));
  ASSERT_TRUE(mCollector.waitFor(4));
  const auto events = mCollector.events();
  EXPECT_EQ(*events[0].findString("eventType"), "a.one");
  EXPECT_EQ(*events[2].findString("eventType"), "a.three");
  EXPECT_FALSE(events[3].contains("eventType"));
  for (const auto& event : events) {
    EXPECT_EQ(*event.findString("senderUID"), std::to_string(getuid()));
    EXPECT_EQ(*event.findString("senderGID"), std::to_string(getgid()));
  }
}

// Malformed and oversize packets are dropped; a message that is no dictionary ends the link.
TEST_F(EventSocketTest, BadPacketsAreDroppedAndANonDictionaryClosesTheConnection) {
  const Monitor& monitor = start();
  Client client(mPath);
  // Five malformed packets follow: no wire format, empty, unterminated, oversize (kept as zero
  // bytes), and the non-dictionary string. That makes the kMalformed count of 5; only the last one
  // also closes the connection.
  ASSERT_TRUE(client.send("this is no property list"));
  ASSERT_TRUE(client.send(""));
  ASSERT_TRUE(client.send("<plist><dict><key>unterminated"));
  ASSERT_TRUE(
      client.send(EventXml("too.big", "<key>pad</key><string>" +
                                          std::string(kMaxEventMessageBytes, 'p') + "</string>")));
  ASSERT_TRUE(client.send(EventXml("after.malformed")));
  ASSERT_TRUE(client.send(XmlPlist("<string>just text</string>")));
  char byte;
  EXPECT_EQ(recv(client.fd(), &byte, 1, 0), 0);  // the daemon closed its end
  Client other(mPath);
  ASSERT_TRUE(other.send(EventXml("still.listening")));
  // The two events are after.malformed and still.listening, proving one bad sender does not stop
  // the listener.
  ASSERT_TRUE(mCollector.waitFor(2));
  settle();
  const auto events = mCollector.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].findString("eventType"), "after.malformed");
  EXPECT_EQ(monitor.refusals(Monitor::Refusal::kMalformed), 5u);
}

TEST_F(EventSocketTest, ASenderOutsideTheFilterIsCountedAsRefused) {
  // Both filters name only IDs one above the test's own, so the connection is closed as soon as it
  // is accepted.
  start(false, 0, 0, IdSet{int64_t{getuid()} + 1}, IdSet{int64_t{getgid()} + 1});
  Client client(mPath);
  ASSERT_TRUE(client.connected());
  char byte;
  EXPECT_EQ(recv(client.fd(), &byte, 1, 0), 0);  // the daemon closed its end
  settle();
  EXPECT_EQ(mMonitor->refusals(Monitor::Refusal::kSenderFilter), 1u);
  EXPECT_EQ(mMonitor->refusals(Monitor::Refusal::kMalformed), 0u);
  EXPECT_EQ(mCollector.size(), 0u);
}

TEST_F(EventSocketTest, EveryPacketSentBeforeTheSenderClosesIsHandled) {
  ::tarvod::testing::LogCapture capture(4);
  Monitor& monitor = start();
  // Not accepted until everything is queued, so the daemon first sees the connection with its
  // packets and its end at once.
  monitor.suspend();
  {
    Client client(mPath);
    ASSERT_TRUE(client.send(EventXml("before.empty")));
    // Each empty packet is logged as malformed. The expected order shows every queued packet is
    // read before the hang-up is reported as "Connection invalid".
    ASSERT_TRUE(client.send(""));
    ASSERT_TRUE(client.send(EventXml("after.empty")));
    ASSERT_TRUE(client.send(""));
  }
  monitor.resume();
  ASSERT_TRUE(mCollector.waitFor(2)) << capture.text();
  settle();
  const auto events = mCollector.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[1].findString("eventType"), "after.empty");
  const std::string log = capture.text();
  const std::string malformed = "XPC Malformed event received from " + std::to_string(getuid());
  EXPECT_GE(::tarvod::testing::Occurrences(log, malformed), 2u) << log;
  EXPECT_TRUE(::tarvod::testing::LinesInOrder(log, {malformed, "peer error: Connection invalid"}));
}

TEST_F(EventSocketTest, AConnectionThatSendsNothingIsClosedAfterTheIdleTimeout) {
  ::tarvod::testing::LogCapture capture(1);
  mClock = &mFakeClock;
  // One-second idle timeout on the fake clock, which starts at 1000 seconds.
  start(false, 1);
  Client idle(mPath);
  Client busy(mPath);
  ASSERT_TRUE(busy.send(EventXml("busy.first")));
  ASSERT_TRUE(mCollector.waitFor(1));
  // busy sends at 1000.5, moving its last activity forward; idle still dates from 1000.
  mFakeClock.advance(0.5);
  ASSERT_TRUE(busy.send(EventXml("busy.second")));
  ASSERT_TRUE(mCollector.waitFor(2));
  // A second by the Monitor's clock after both connected (the look at the connections runs
  // on the system's timer, about then): the silent one is closed.
  mFakeClock.advance(0.5);
  const timeval wait{5, 0};
  // Bounds the wait to 5 seconds; recv returning 0 means the daemon closed its end.
  setsockopt(idle.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  EXPECT_EQ(recv(idle.fd(), &byte, 1, 0), 0);
  // The one that sent half a second later is still served.
  ASSERT_TRUE(busy.send(EventXml("busy.third")));
  EXPECT_TRUE(mCollector.waitFor(3));
  EXPECT_THAT(capture.text(),
              HasSubstr("Closing the connection from " + std::to_string(getuid()) + ":" +
                        std::to_string(getgid()) + " (uid:gid): nothing sent for 1 seconds\n"));
}

// A socket file left by a crash is replaced; a live socket or anything else is left alone.
TEST_F(EventSocketTest, OnlyAStaleSocketFileAtThePathIsReplaced) {
  std::filesystem::create_directories(mDirectory + "/run");
  Result<SeqpacketListener> live = ListenSeqpacket(mPath, 1);
  ASSERT_TRUE(live.ok()) << live.status().what();
  Monitor* monitor = &start();
  // With a live listener already at the path, setting up the socket fails with -1.
  EXPECT_EQ(monitor->setXPCListenerFor(*monitor->inputQueue()), -1);
  mMonitor.reset();
  live.value().fd.reset();  // the file stays behind, as after a crash
  ASSERT_TRUE(std::filesystem::is_socket(mPath));
  start();
  Client client(mPath);
  ASSERT_TRUE(client.send(EventXml("after.stale")));
  EXPECT_TRUE(mCollector.waitFor(1));
  mMonitor.reset();

  std::filesystem::remove(mPath);
  std::ofstream(mPath) << "precious";
  // A regular file at the path is not a socket: setup fails and the file's contents survive.
  monitor = &start();
  EXPECT_EQ(monitor->setXPCListenerFor(*monitor->inputQueue()), -1);
  EXPECT_EQ(::tarvod::testing::ReadWholeFile(mPath), "precious");
}

TEST_F(EventSocketTest, ConnectionsBeyondTheLimitWaitUntilOneCloses) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  // Fills every slot, with each connection confirmed served by its first event.
  for (size_t i = 0; i < kMaxPeerConnections; ++i) {
    clients.push_back(std::make_unique<Client>(mPath));
    ASSERT_TRUE(clients.back()->send(EventXml("first")));
  }
  ASSERT_TRUE(mCollector.waitFor(kMaxPeerConnections));
  // Connecting succeeds (the kernel queues it), but the connection is not served yet.
  Client waiting(mPath);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(EventXml("waiting")));
  // An accepted connection keeps being read while the listener waits for a free slot.
  ASSERT_TRUE(clients[1]->send(EventXml("served")));
  ASSERT_TRUE(mCollector.waitFor(kMaxPeerConnections + 1));
  settle();
  EXPECT_EQ(*mCollector.events().back().findString("eventType"), "served");
  EXPECT_EQ(mCollector.size(), kMaxPeerConnections + 1);

  // Closing one client frees a slot. The freed-slot handler re-enables accepting, so the waiting
  // connection is taken and its queued packet read.
  clients[0].reset();
  ASSERT_TRUE(mCollector.waitFor(kMaxPeerConnections + 2));
  EXPECT_EQ(*mCollector.events().back().findString("eventType"), "waiting");
}

TEST_F(EventSocketTest, ReadingStopsWhileTheProcessingBacklogIsOverItsLimit) {
  // A backlog above the high mark makes the Monitor stop reading after the next event it handles.
  mCollector.setBacklog(kBackPressureHighJobs + 1);
  start(true);
  Client client(mPath);
  ASSERT_TRUE(client.send(EventXml("first")));
  ASSERT_TRUE(mCollector.waitFor(1));
  ASSERT_TRUE(client.send(EventXml("held")));
  settle();
  EXPECT_EQ(mCollector.size(), 1u) << "nothing is read while the backlog is high";
  EXPECT_EQ(mCollector.backlogSignalLimit(), kBackPressureLowJobs);
  // Reading resumes only once the backlog is at or below the low mark; just above it, reading
  // stays stopped.
  mCollector.setBacklog(kBackPressureLowJobs + 1);
  settle();
  EXPECT_EQ(mCollector.size(), 1u) << "still above the low mark";
  mCollector.setBacklog(kBackPressureLowJobs);
  ASSERT_TRUE(mCollector.waitFor(2));
  EXPECT_EQ(*mCollector.events()[1].findString("eventType"), "held");
}

// Events of about 10 KB against a limit of 24 KiB, whose share per user is 6 KiB.
constexpr int64_t kSmallLimit = 24 * 1024;
std::string WeightyEvent(std::string_view type) {
  return EventXml(type, "<key>blob</key><string>" + std::string(10000, 'x') + "</string>");
}

TEST_F(EventSocketTest, ReadingStopsWhileTheBytesHeldAreOverTheirLimit) {
  start(false, 0, kSmallLimit);
  Client client(mPath);  // root: held to the total, not to a share
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(WeightyEvent("e" + std::to_string(i))));
  ASSERT_TRUE(mCollector.waitFor(3));
  settle();
  EXPECT_EQ(mCollector.size(), 3u) << "the third event took the bytes held past the limit";
  EXPECT_GT(mMonitor->queuedBytes().total(), static_cast<uint64_t>(kSmallLimit));
  EXPECT_EQ(mMonitor->backPressure().pauses, 1u);
  // Releasing one leaves about 20000 bytes held, still above a quarter of the limit (6144), so
  // reading stays paused.
  mCollector.releaseHolds(1);
  settle();
  EXPECT_EQ(mCollector.size(), 3u) << "above a quarter of the limit";
  // Releasing two more leaves none held, so reading resumes and e3 and e4 arrive.
  mCollector.releaseHolds(2);
  ASSERT_TRUE(mCollector.waitFor(5));
  EXPECT_EQ(*mCollector.events()[4].findString("eventType"), "e4");
  mCollector.releaseHolds(2);
  EXPECT_EQ(mMonitor->queuedBytes().total(), 0u);
}

// A connection made with the calling thread's effective user set to uid (the raw system call
// changes this thread only; SO_PEERCRED reports the effective user).
std::unique_ptr<Client> ClientAs(const std::string& path, uid_t uid) {
  std::unique_ptr<Client> client;
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    client = std::make_unique<Client>(path);
    [[maybe_unused]] long back = syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return client;
}

TEST_F(EventSocketTest, AUserPastItsShareWaitsWhileOthersAreRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start(false, 0, kSmallLimit);
  // mkdtemp makes the directory 0700; opening it lets uid 65534 reach the socket.
  chmod(mDirectory.c_str(), 0755);
  const std::unique_ptr<Client> nobody = ClientAs(mPath, 65534);
  ASSERT_TRUE(nobody && nobody->connected());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nobody->send(WeightyEvent("n" + std::to_string(i))));
  ASSERT_TRUE(mCollector.waitFor(1));
  settle();
  // One event of about 10 KB passes the 6 KiB share. Only that user's connections are held, so the
  // global pause count stays 0.
  EXPECT_EQ(mCollector.size(), 1u) << "one event takes the user past its share";
  EXPECT_EQ(mMonitor->backPressure().pauses, 0u) << "the others are still read";
  Client root(mPath);
  ASSERT_TRUE(root.send(WeightyEvent("root")));
  ASSERT_TRUE(mCollector.waitFor(2));
  EXPECT_EQ(*mCollector.events()[1].findString("eventType"), "root");
  // A second connection of the same user waits with the first.
  const std::unique_ptr<Client> again = ClientAs(mPath, 65534);
  ASSERT_TRUE(again->send(WeightyEvent("again")));
  settle();
  EXPECT_EQ(mCollector.size(), 2u);
  // Releasing the user's held event brings its bytes under the share, so the user's connections
  // are read again.
  mCollector.releaseHolds(1);  // the user's event
  ASSERT_TRUE(mCollector.waitFor(3));
  EXPECT_EQ(*mCollector.events()[2].findString("senderUID"), "65534");
}

TEST_F(EventSocketTest, SuspendStopsAcceptingButServesAcceptedConnections) {
  Monitor& monitor = start();
  Client early(mPath);
  ASSERT_TRUE(early.send(EventXml("early")));
  ASSERT_TRUE(mCollector.waitFor(1));
  // Suspending stops accepting: late's connection waits in the kernel's backlog, while early is
  // still read.
  monitor.suspend();
  Client late(mPath);
  ASSERT_TRUE(late.send(EventXml("late")));
  ASSERT_TRUE(early.send(EventXml("early.again")));
  ASSERT_TRUE(mCollector.waitFor(2));
  settle();
  EXPECT_EQ(mCollector.size(), 2u);
  // Resuming re-enables accepting, so late is taken and its queued packet arrives third.
  monitor.resume();
  ASSERT_TRUE(mCollector.waitFor(3));
  EXPECT_EQ(*mCollector.events()[2].findString("eventType"), "late");
}

}  // namespace
}  // namespace tarvod
