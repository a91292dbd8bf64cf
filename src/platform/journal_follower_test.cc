#include "platform/journal_follower.h"

#include <gtest/gtest.h>

namespace tarvod {
namespace {

// The time a follower resumes from when the saved cursor's entry is gone; the cursor file is
// the daemon's, but whatever it holds must give a time or none, never a wrong one.
TEST(JournalCursor, TheTimeOfACursorIsItsHexadecimalTField) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"s=0c4b7f2b8f5a4ad9a1c3f4c1d2e3f405;i=1a2;b=5f1e2d3c4b5a69788796a5b4c3d2e1f0;m=3b9aca00;"
       "t=5e8f1c2d3a4b5;x=9f8e7d6c5b4a3928",
       0x5e8f1c2d3a4b5},
      {"t=0", 0},
      {"t=ffffffffffffffe", 0xffffffffffffffe},
      {"i=1;t=10", 16},
      {"", std::nullopt},
      {"s=1;i=2", std::nullopt},
      {"t=", std::nullopt},
      {"t=5E8F", std::nullopt},
      {"t=12x4", std::nullopt},
      {"t=-1", std::nullopt},
      {"t=10000000000000000", std::nullopt},  // more than 64 bits
      {"t=ffffffffffffffff", std::nullopt},   // no time after it
      {"xt=10;s=1", std::nullopt},
  };
  for (const auto& [cursor, time] : cases) EXPECT_EQ(CursorRealtime(cursor), time) << cursor;
}

}  // namespace
}  // namespace tarvod
