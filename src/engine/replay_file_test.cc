#include "engine/replay_file.h"

#include <gtest/gtest.h>

namespace tarvod {
namespace {

using plist::Value;

TEST(ParseJson, ReadsValuesAndRefusesMalformedText) {
  const struct {
    const char* json;
    const char* described;  // nullptr: refused
  } cases[] = {
      {R"({"a": 1, "b": [true, null, 2.5, "x"], "c": null})",
       "{\n    a = 1;\n    b = (\n        true,\n        2.5,\n        x\n    );\n}"},
      {R"("\u00e9\ud83d\ude00\n")", "\"\\u00e9\\U0001F600\\n\""},
      {R"(-0)", "0"},
      {R"(9223372036854775808)", "9223372036854775808.0"},
      {R"(1e3)", "1000.0"},
      {R"({"a": 1,})", nullptr},
      {R"({"a" 1})", nullptr},
      {R"([1 2])", nullptr},
      {R"(01)", nullptr},
      {R"(1.)", nullptr},
      {R"("\ud800")", nullptr},
      {R"("\udc00")", nullptr},
      {"\"a\tb\"", nullptr},
      {"\"\xff\"", nullptr},
      {R"("abc)", nullptr},
      {R"({} x)", nullptr},
      {R"(nul)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto value = ParseJson(c.json, &error);
    EXPECT_EQ(value.has_value(), c.described != nullptr) << c.json << ": " << error;
    if (value && c.described && std::string(c.described).find('\\') == std::string::npos) {
      EXPECT_EQ(plist::Describe(*value), c.described) << c.json;
    }
  }
  std::string deep(kMaxJsonDepth + 2, '[');
  std::string error;
  EXPECT_FALSE(ParseJson(deep + std::string(kMaxJsonDepth + 2, ']'), &error));
  EXPECT_EQ(error.substr(0, 15), "nested too deep");
  EXPECT_TRUE(ParseJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), &error));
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
  EXPECT_FALSE((*lines)[0].event.contains("expect"));
  EXPECT_EQ((*lines)[1].timestamp, std::nullopt);
  EXPECT_EQ((*lines)[1].expect, std::vector<std::string>{"ban"});

  const auto array = ReadReplayFile(
      "( { eventType = auth.failure; }, { eventType = x; expect = (a, b); } )", &error);
  ASSERT_TRUE(array) << error;
  EXPECT_EQ((*array)[1].expect, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*array)[0].expect, std::nullopt);

  const std::pair<const char*, const char*> refused[] = {
      {"{\"eventType\": \"a\"}\n{\"eventType\": 1,}\n", "line 2: expected a key at byte 17"},
      {"{\"eventType\": \"a\"}\n[1]\n", "line 2: not a JSON object"},
      {"{\"x\": 1}", "line 1: no \"eventType\""},
      {"{\"eventType\": \"a\", \"expect\": \"ban\"}",
       "line 1: \"expect\" must be an array of rule names"},
      {"{\"eventType\": \"a\", \"eventTimestamp\": \"soon\"}",
       "line 1: \"eventTimestamp\" must be a number of seconds since 2001-01-01 UTC or a date"},
      {"( { eventType = a; }, b )", "entry 2: not a dictionary"},
      {"{ eventType = a; }", "line 1: expected a key at byte 3"},
      {"", "neither JSON lines nor a property-list array"},
  };
  for (const auto& [bytes, message] : refused) {
    EXPECT_FALSE(ReadReplayFile(bytes, &error)) << bytes;
    EXPECT_EQ(error, message) << bytes;
  }
}

}  // namespace
}  // namespace tarvod
