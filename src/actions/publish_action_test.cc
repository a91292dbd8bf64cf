#include "actions/publish_action.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/testing/fake_nats_client.h"

namespace tarvod {
namespace {

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

FleetPublisherSettings JetStream(uint64_t bufferBytes = 1 << 20) {
  FleetPublisherSettings settings;
  settings.hostName = "web1";
  settings.subjectPrefix = "fleet";
  settings.stream = NatsStreamSettings{.name = "FLEET", .subjects = {"fleet.>"}};
  settings.bufferBytes = bufferBytes;
  return settings;
}

// An acknowledgement that does not come sends the message again under the same id, so that
// the stream can recognise a copy that did arrive; nothing is lost and the order holds.
TEST(FleetPublisher, SendsUnacknowledgedMessagesAgainUnderTheSameId) {
  FakeNatsClient client;
  int refusals = 2;
  std::set<std::string> secondIds;
  client.setAcknowledge([&](const NatsOutgoing& message) {
    if (message.payload == "second") secondIds.insert(message.msgId);
    return message.payload != "second" || refusals-- <= 0;
  });
  FleetPublisher publisher(client, JetStream());
  ASSERT_TRUE(publisher.enqueue("fleet.web1.ban", "first"));
  ASSERT_TRUE(publisher.enqueue("fleet.web1.ban", "second"));
  ASSERT_TRUE(WaitFor([&] { return client.stored().size() == 2; }));
  const std::vector<NatsOutgoing> stored = client.stored();
  EXPECT_EQ(stored[0].payload, "first");
  EXPECT_EQ(stored[1].payload, "second");
  EXPECT_NE(stored[0].msgId, stored[1].msgId);
  EXPECT_EQ(stored[1].msgId.rfind("web1-", 0), 0u) << stored[1].msgId;
  EXPECT_EQ(secondIds.size(), 1u);
  EXPECT_EQ(publisher.counts().retried, 2u);
  EXPECT_EQ(publisher.counts().sent, 2u);
}

// While the servers are away the buffer fills to its bound; what does not fit is counted.
TEST(FleetPublisher, ABufferFullWhileTheServersAreAwayDropsAndCounts) {
  FakeNatsClient client;
  client.setConnected(false);
  FleetPublisher publisher(client, JetStream(4096));
  publisher.setFlushSeconds(0);
  int taken = 0;
  while (publisher.enqueue("fleet.web1.ban", std::string(500, 'x'))) ++taken;
  EXPECT_GT(taken, 3);
  EXPECT_LT(taken, 9);
  EXPECT_FALSE(publisher.enqueue("fleet.web1.ban", "y"));
  EXPECT_EQ(publisher.counts().dropped, 2u);
  EXPECT_EQ(publisher.counts().published, static_cast<uint64_t>(taken));
  EXPECT_EQ(publisher.counts().buffered, static_cast<uint64_t>(taken));
  client.setConnected(true);
  ASSERT_TRUE(WaitFor([&] { return client.stored().size() == static_cast<size_t>(taken); }));
  // The batch leaves the buffer's count once its acknowledgements are in, just after it is
  // stored.
  EXPECT_TRUE(WaitFor([&] { return publisher.enqueue("fleet.web1.ban", "room again"); }));
  EXPECT_TRUE(WaitFor([&] { return publisher.counts().buffered == 0; }));
  EXPECT_EQ(publisher.counts().sent, static_cast<uint64_t>(taken) + 1);
}

TEST(FleetPublisher, BuildsSubjectsUnderThisHostAndRefusesWildcardsAndEmptyWords) {
  FakeNatsClient client;
  FleetPublisher publisher(client, JetStream());
  EXPECT_EQ(publisher.fullSubject("ssh.ban"), "fleet.web1.ssh.ban");
  for (const char* bad : {"", "ssh..ban", "ssh.*", "ssh.>", "a b", ".ban", "ban."}) {
    EXPECT_EQ(publisher.fullSubject(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tarvod
