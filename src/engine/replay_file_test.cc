/*
 * Tests the replay reader's limits and formats. ParseJson must accept exactly kMaxJsonDepth nested
 * arrays and refuse one level more. ReadReplayFile must read both JSON lines and a property-list
 * array. A table of malformed inputs checks the exact error text each one produces.
 */
#include "engine/replay_file.h"

#include <gtest/gtest.h>

namespace tarvod {
namespace {

TEST(ParseJson, KeepsTheReplayDepth) {
  std::string error;
  EXPECT_TRUE(ParseJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), &error))
      << error;
  EXPECT_FALSE(
      ParseJson(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), &error));
  // The same error string is reused across calls, so this checks the text left by the refused call
  // only. The refusal is reported at byte kMaxJsonDepth + 1, which is 65 with the current bound.
  EXPECT_EQ(error, "nested too deeply at byte " + std::to_string(kMaxJsonDepth + 1));
}

TEST(ReadReplayFile, TakesJsonLinesOrAPropertyListArray) {
  std::string error;
  const auto lines = ReadReplayFile(
      "# four failures\n"
      "\n"
      "{\"eventType\": \"auth.failure\", \"eventTimestamp\": 60, \"expect\": []}\n"
      "{\"eventType\": \"auth.failure\", \"eventDetails\": {\"clientIP\": \"192.0.2.7\"}, "
      "\"expect\": [\"ban\"]}\n",
      &error);
  ASSERT_TRUE(lines) << error;
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].line, 3u);
  EXPECT_EQ((*lines)[0].timestamp, 60.0);
  EXPECT_EQ((*lines)[0].expect, std::vector<std::string>{});
  // "expect" is taken out of the event itself once it has been read into the expect field.
  EXPECT_FALSE((*lines)[0].event.contains("expect"));
  // The second line has no "eventTimestamp", so its timestamp stays empty rather than inheriting
  // the 60 of the line before.
  EXPECT_EQ((*lines)[1].timestamp, std::nullopt);
  EXPECT_EQ((*lines)[1].expect, std::vector<std::string>{"ban"});

  const auto array = ReadReplayFile(
      "( { eventType = auth.failure; }, { eventType = x; expect = (a, b); } )", &error);
  ASSERT_TRUE(array) << error;
  EXPECT_EQ((*array)[1].expect, (std::vector<std::string>{"a", "b"}));
  // An entry with no "expect" stays nullopt, which is not the same as the empty list of the first
  // JSON line.
  EXPECT_EQ((*array)[0].expect, std::nullopt);

  const std::pair<const char*, const char*> refused[] = {
      {"{\"eventType\": \"a\"}\n{\"eventType\": 1,}\n",
       "line 2: expected a member name at byte 17"},
      {"{\"eventType\": \"a\"}\n[1]\n", "line 2: not a JSON object"},
      {"{\"x\": 1}", "line 1: no \"eventType\""},
      {"{\"eventType\": \"a\", \"expect\": \"ban\"}",
       "line 1: \"expect\" must be an array of rule names"},
      {"{\"eventType\": \"a\", \"eventTimestamp\": \"soon\"}",
       "line 1: \"eventTimestamp\" must be a number of seconds since 2001-01-01 UTC or a date"},
      {"( { eventType = a; }, b )", "entry 2: not a dictionary"},
      {"{ eventType = a; }", "line 1: expected a member name at byte 3"},
      {"", "neither JSON lines nor a property-list array"},
  };
  // Each refused input overwrites error, so every message is compared against that input's own
  // failure.
  for (const auto& [bytes, message] : refused) {
    EXPECT_FALSE(ReadReplayFile(bytes, &error)) << bytes;
    EXPECT_EQ(error, message) << bytes;
  }
}

}  // namespace
}  // namespace tarvod
