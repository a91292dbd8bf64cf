/*
 * Table-driven test of ReadJson. Each case gives the text, whether it must be read, and either
 * Describe's rendering of the value or the full error with its one-based byte. Further checks then
 * cover escape decoding and the nesting limit.
 */
#include "plist/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace plist {
namespace {

TEST(ReadJson, ReadsValuesAndRefusesMalformedText) {
  // The text, whether it is read, and the value described or the error.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {R"({"a": 1, "b": [true, null, 2.5, "x"], "c": null})", true,
       "{\n    a = 1;\n    b = (\n        true,\n        2.5,\n        x\n    );\n}"},
      {"-0", true, "0"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"9223372036854775808", true, "9223372036854775808.0"},
      {"1e3", true, "1000.0"},
      {" [] ", true, "()"},
      {"null", false, "the value is null"},
      {"", false, "unexpected end at byte 1"},
      {"nul", false, "unexpected character at byte 1"},
      {"-x", false, "unexpected character at byte 2"},
      {R"({"a": 1,})", false, "expected a member name at byte 9"},
      {R"({"a" 1})", false, "expected ':' at byte 6"},
      {"[1 2]", false, "expected ',' or ']' at byte 4"},
      {"{} x", false, "text after the JSON value at byte 4"},
      {"01", false, "leading zero in a number at byte 3"},
      {"1.", false, "no digits after '.' at byte 3"},
      {"1e+", false, "no digits in the exponent at byte 4"},
      {"1e999", false, "number out of range at byte 6"},
      {R"("\ud800")", false, "unpaired surrogate at byte 8"},
      {R"("\ud800\u0041")", false, "unpaired surrogate at byte 14"},
      {R"("\udc00")", false, "unpaired surrogate at byte 8"},
      {R"("\u00g0")", false, "bad \\u escape at byte 7"},
      {R"("\x")", false, "bad escape at byte 4"},
      {"\"a\tb\"", false, "control character in a string at byte 3"},
      {"\"a\xff\"", false, "invalid UTF-8 in a string at byte 3"},
      {"\"\xc0\xaf\"", false, "invalid UTF-8 in a string at byte 2"},          // overlong '/'
      {"\"\xed\xa0\x80\"", false, "invalid UTF-8 in a string at byte 2"},      // a surrogate
      {"\"\xf4\x90\x80\x80\"", false, "invalid UTF-8 in a string at byte 2"},  // past U+10FFFF
      {R"("abc)", false, "unterminated string at byte 5"},
  };
  // maxDepth 8 is deeper than any case here, so only the depth checks below exercise the limit.
  for (const auto& [json, read, want] : cases) {
    std::string error;
    const std::optional<Value> value = ReadJson(json, 8, &error);
    // ASSERT stops the test at the first case whose success or failure is wrong, before a
    // misleading comparison of value and message.
    ASSERT_EQ(value.has_value(), read) << json << ": " << error;
    EXPECT_EQ(value ? Describe(*value) : error, want) << json;
  }

  std::string error;
  const std::optional<Value> text = ReadJson(R"("\u00e9\ud83d\ude00\n\/")", 8, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_EQ(text->string(), "\xc3\xa9\xf0\x9f\x98\x80\n/");

  // maxDepth arrays and objects nest; one more is refused where it opens.
  EXPECT_TRUE(ReadJson("[{\"a\":[]}]", 3, &error)) << error;
  // Four nested containers with maxDepth 3: reading stops at the innermost bracket, the eighth
  // byte.
  EXPECT_FALSE(ReadJson("[{\"a\":[[]]}]", 3, &error));
  EXPECT_EQ(error, "nested too deeply at byte 8");
}

}  // namespace
}  // namespace plist
