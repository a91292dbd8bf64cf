/*
 * Tests the byte counter's accounting, its no-limit mode and its one-shot wake descriptor. Each
 * test drops holds with reset(), sometimes on another thread, to set off releases.
 */
#include "sources/queued_event_bytes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace tarvod {
namespace {

bool Readable(int fd) {
  // A zero timeout makes poll only check readability, never wait.
  pollfd wait{fd, POLLIN, 0};
  return poll(&wait, 1, 0) == 1;
}

TEST(QueuedEventBytes, CountsEachEventUntilItsHoldIsDropped) {
  QueuedEventBytes bytes(4000);  // a share of 1000
  auto first = bytes.charge(501, 900);
  auto root = bytes.charge(0, 2500);
  // 900 plus 2500 bytes; user 501 is still within its share of 1000.
  EXPECT_EQ(bytes.total(), 3400u);
  EXPECT_FALSE(bytes.overShare(501));
  EXPECT_FALSE(bytes.overShare(0));
  auto second = bytes.charge(501, 200);
  // User 501 now holds 1100, over its share of 1000.
  EXPECT_TRUE(bytes.overShare(501));
  EXPECT_FALSE(bytes.overShare(0)) << "root has no share";
  EXPECT_FALSE(bytes.overLimit());
  auto third = bytes.charge(502, 901);
  // The total is 900 + 2500 + 200 + 901 = 4501, over 4000.
  EXPECT_TRUE(bytes.overLimit()) << "root counts in the total";
  EXPECT_EQ(bytes.highWater(), 4501u);

  root.reset();
  first.reset();
  EXPECT_EQ(bytes.heldBy(501), 200u);
  // User 502 still holds 901, above a quarter of the share (250); user 501 holds 200, below it.
  EXPECT_FALSE(bytes.backUnderShare(502));
  EXPECT_TRUE(bytes.backUnderShare(501));
  // The total is still 1101, above a quarter of the limit (1000).
  EXPECT_FALSE(bytes.backUnderLimit());
  third.reset();
  EXPECT_TRUE(bytes.backUnderLimit());
  // A hold dropped on another thread, after the counter is gone, is harmless.
  auto late = std::make_unique<QueuedEventBytes>(1)->charge(7, 10);
  std::thread([&] { late.reset(); }).join();
}

TEST(QueuedEventBytes, WithoutALimitNothingIsEverOver) {
  QueuedEventBytes bytes(0);
  auto hold = bytes.charge(501, uint64_t{1} << 40);
  EXPECT_FALSE(bytes.overLimit());
  EXPECT_FALSE(bytes.overShare(501));
}

TEST(QueuedEventBytes, WakesOnceAtTheFirstReleaseAfterBeingAsked) {
  QueuedEventBytes bytes(100);
  auto a = bytes.charge(1, 10);
  auto b = bytes.charge(1, 10);
  // This release comes before any wakeOnRelease, so it must not wake.
  a.reset();
  EXPECT_FALSE(Readable(bytes.wakeDescriptor())) << "nobody asked";
  bytes.wakeOnRelease();
  std::thread([&] { b.reset(); }).join();
  EXPECT_TRUE(Readable(bytes.wakeDescriptor()));
  uint64_t count = 0;
  // Reading the eventfd empties it, as the reader must.
  ASSERT_EQ(read(bytes.wakeDescriptor(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
  // A release with no new request leaves the descriptor unreadable.
  bytes.charge(1, 10).reset();
  EXPECT_FALSE(Readable(bytes.wakeDescriptor())) << "one wake per request";
}

}  // namespace
}  // namespace tarvod
