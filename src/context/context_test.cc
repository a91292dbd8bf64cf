/*
 * Tests Context and its helpers: colon escaping in event strings, importing an event whose
 * eventDetails dictionary is lifted into the top level, the description text, memory statistics
 * read at first use, interval parsing and the builtin variables. The ContextTest fixture captures
 * the diagnostic log so that tests can compare exact log text. It can also write a meminfo file
 * into the capture directory and point the statistics reader at it. Builtins are read either
 * through variableValueForKey with a "builtin:" prefix or directly through
 * valueForBuiltinVariableKey.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "context/builtins.h"
#include "platform/diagnostic_log.h"
#include "platform/host_stats.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using plist::Dictionary;
using plist::Value;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = capture_.directory();
    // Level 6 is high enough for the escape and interval messages that later tests compare through
    // Log() to reach the capture.
    SetDebugLevel(6);
  }
  void TearDown() override { SetMeminfoPathForTesting(""); }
  std::string Log() const { return capture_.text(); }
  // Writes MemFree in kB with fixed Active, Inactive and Unevictable lines, then points the
  // statistics reader at the file. For example, 8 kB with a 4096-byte page reads back as 2 free
  // pages, or 8192 bytes.
  void WriteMeminfo(int freeKb) {
    std::ofstream(dir_ + "/meminfo")
        << "MemFree: " << freeKb << " kB\nActive: 16 kB\nInactive: 32 kB\nUnevictable: 64 kB\n";
    SetMeminfoPathForTesting(dir_ + "/meminfo");
  }
  testing::LogCapture capture_;
  std::string dir_;
};

// Each case is a text, its escaped form, its unescaped form and whether it holds an unescaped
// colon. A colon counts as escaped when an odd run of backslashes stands right before it. With two
// backslashes the colon is unescaped and escaping adds a third; with three it is already escaped
// and unescaping removes one.
TEST(ColonEscapes, FollowTheOddBackslashRunConvention) {
  const std::tuple<std::string, std::string, std::string, bool> cases[] = {
      {"", "", "", false},
      {"abc", "abc", "abc", false},
      {"12:30", R"(12\:30)", "12:30", true},
      {R"(12\:30)", R"(12\:30)", "12:30", false},
      {"a:b:c", R"(a\:b\:c)", "a:b:c", true},
      {"é::", R"(é\:\:)", "é::", true},
      {R"(a\\:b)", R"(a\\\:b)", R"(a\\:b)", true},
      {R"(a\\\:b)", R"(a\\\:b)", R"(a\\:b)", false},
      {":", R"(\:)", ":", true},
      {R"(\x:)", R"(\x\:)", R"(\x:)", true},  // a backslash's flag is cleared by the next character
      {R"(end\)", R"(end\)", R"(end\)", false},
  };
  for (const auto& [text, escaped, unescaped, hasUnescapedColon] : cases) {
    EXPECT_EQ(EscapeColonsInEventString(text), escaped) << text;
    EXPECT_EQ(UnescapeColonsInString(text), unescaped) << text;
    EXPECT_EQ(UnescapedColonsInString(text), hasUnescapedColon) << text;
    // Unescaping undoes escaping of text without escaped colons.
    if (text != unescaped) continue;
    // For example, 12:30 escapes to 12\:30, which must report no unescaped colon and must unescape
    // back to 12:30.
    EXPECT_FALSE(UnescapedColonsInString(escaped)) << text;
    EXPECT_EQ(UnescapeColonsInString(escaped), text);
  }
}

// Detail strings are escaped and other detail values are copied as they are. Top-level keys
// override details of the same name and stay unescaped, and eventDetails itself is dropped. That
// leaves eventType, eventSource, time, count and list: five keys.
TEST_F(ContextTest, ImportLiftsDetailsEscapesTheirStringsAndKeepsTopLevelValues) {
  const Dictionary incoming{
      {"eventType", "auth.failure"},
      {"eventSource", "a:b"},
      {"eventDetails", Dictionary{{"time", "12:30"},
                                  {"count", Value::Integer(3)},
                                  {"list", plist::Array{"x:y"}},
                                  {"eventType", "from.details"}}},
  };
  const Dictionary before = incoming;
  Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>(), incoming);
  ASSERT_NE(context.event(), nullptr);
  const Dictionary& event = *context.event();
  EXPECT_EQ(*event.findString("time"), R"(12\:30)");
  EXPECT_EQ(*event.find("count"), Value::Integer(3));
  EXPECT_EQ(*event.find("list"), Value(plist::Array{"x:y"}));  // not descended into
  EXPECT_EQ(*event.findString("eventType"), "auth.failure");   // top level wins
  EXPECT_EQ(*event.findString("eventSource"), "a:b");          // top level is not escaped
  EXPECT_FALSE(event.contains("eventDetails"));
  EXPECT_EQ(event.size(), 5u);
  EXPECT_EQ(incoming, before);
  // Each string detail is logged before and after escaping, including eventType even though its
  // top-level value later wins. count and list are not logged.
  EXPECT_EQ(Log(),
            "key = time before escape 12:30\nafter escape 12\\:30\n"
            "key = eventType before escape from.details\nafter escape from.details\n");
}

TEST_F(ContextTest, EventsWithoutUsableDetailsImportTheirTopLevelOnly) {
  const Dictionary cases[] = {
      {{"eventType", "a"}},
      {{"eventType", "a"}, {"eventDetails", "not a dictionary"}},
  };
  // A non-dictionary eventDetails is dropped rather than kept as a top-level value.
  for (const Dictionary& incoming : cases) {
    Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>(), incoming);
    ASSERT_NE(context.event(), nullptr);
    EXPECT_EQ(*context.event(), (Dictionary{{"eventType", "a"}}));
  }
  Context without(std::make_shared<VariableStore>(), std::make_shared<Rulebase>());
  EXPECT_EQ(without.event(), nullptr);
  EXPECT_TRUE(without.eventMetadata().empty());
}

// There are 20000 detail keys, k0 to k19999, and 20000 top-level keys, k0, k2 and so on up to
// k39998. Their union is the 20000 even keys plus the 10000 odd keys below 20000, 30000 in all,
// and the top-level value wins on a shared key such as k2.
TEST_F(ContextTest, ImportOfAnEventWithManyKeysKeepsEveryKeyOnce) {
  std::vector<Dictionary::Entry> details, top;
  for (int i = 0; i < 20000; ++i) {
    details.emplace_back("k" + std::to_string(i), Value("d"));
    top.emplace_back("k" + std::to_string(i * 2), Value("t"));
  }
  top.emplace_back("eventDetails", Value(Dictionary::FromEntries(details)));
  // Level 0 keeps the per-key escape messages out of the capture for this large import.
  SetDebugLevel(0);
  Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>(),
                  Dictionary::FromEntries(top));
  EXPECT_EQ(context.event()->size(), 30000u);
  EXPECT_EQ(*context.event()->findString("k2"), "t");
  EXPECT_EQ(*context.event()->findString("k3"), "d");
}

TEST_F(ContextTest, DescriptionPrintsEventVariablesAndRulebase) {
  auto variables = std::make_shared<VariableStore>(
      VariableStore{{kGlobalsKey, Dictionary{{"g", Value::Integer(1)}}}});
  Context with(variables, std::make_shared<Rulebase>(), Dictionary{{"eventType", "a"}});
  EXPECT_EQ(with.description(), "event = " + plist::Describe(*with.event()) + " \n variables = " +
                                    plist::Describe(*variables) + " \n rulebase = {}");
  Context nothing(nullptr, nullptr);
  // A null store or rulebase, and a context without an event, print as (null).
  EXPECT_EQ(nothing.description(), "event = (null) \n variables = (null) \n rulebase = (null)");
}

// The meminfo file is missing when the context is built and is written before stats() is first
// called, so a non-null result shows the statistics are read at first use. Rewriting the file
// afterwards changes neither the pointer nor the counters. The free-memory variable is the kept
// free-page count times the page size.
TEST_F(ContextTest, StatisticsAreTakenAtFirstUseAndThenKept) {
  SetMeminfoPathForTesting(dir_ + "/missing");
  Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>());
  WriteMeminfo(8);  // present by the time a rule first reads a "system:" value
  const StatContext* first = context.stats();
  ASSERT_NE(first, nullptr);
  const uint32_t freePages = first->counters[0];
  WriteMeminfo(8000);
  EXPECT_EQ(context.stats(), first);
  EXPECT_EQ(context.stats()->counters[0], freePages);
  EXPECT_EQ(context.variableValueForKey("builtin:system:memory:free", ""),
            Value(std::to_string(freePages * HostPageSize())));
}

// With the statistics unreadable, both system keys read rule-error while host, global and event
// variables still resolve. The global set as the string 1 reads back as the integer 1.
TEST_F(ContextTest, AContextWithoutStatisticsServesEveryOtherVariable) {
  SetMeminfoPathForTesting(dir_ + "/missing");
  Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>(),
                  Dictionary{{"eventType", "a"}});
  EXPECT_EQ(context.stats(), nullptr);
  context.setVariableValue(Value("1"), "global:g", "");
  for (const char* key : {"builtin:system:memory:free", "builtin:system:cpu:load"}) {
    EXPECT_EQ(context.variableValueForKey(key, ""), Value("rule-error")) << key;
  }
  EXPECT_EQ(context.variableValueForKey("builtin:hostName", ""), Value(HostName()));
  EXPECT_EQ(context.variableValueForKey("global:g", ""), Value::Integer(1));
  EXPECT_EQ(context.variableValueForKey("event:eventType", ""), Value("a"));
}

// An absent value reads as -1, so a missing builtin fails the near comparisons.
double Number(const std::optional<Value>& v) { return v ? v->numberValue() : -1; }

// Fields are not range-checked: 0:90:75 is 90*60+75 = 5475 seconds, and a minus on the hours gives
// -3600. A false second argument negates the result, so 00:00:01.5 gives -1.5.
TEST_F(ContextTest, IntervalsAreHoursMinutesAndFractionalSecondsWithoutRangeLimits) {
  EXPECT_DOUBLE_EQ(ParseInterval("01:30:00", true), 5400);
  EXPECT_DOUBLE_EQ(ParseInterval("00:00:01.5", false), -1.5);
  EXPECT_DOUBLE_EQ(ParseInterval("0:90:75", true), 5475);
  EXPECT_DOUBLE_EQ(ParseInterval("-1:00:00", true), -3600);
  // Malformed intervals count as zero and are logged.
  EXPECT_EQ(ParseInterval("90", true), 0);
  EXPECT_EQ(ParseInterval("1:2:3:4", true), 0);
  EXPECT_EQ(Log(),
            "ParseInterval: interval string is malformed, expecting  HH:MM:SS.SSS got 90\n"
            "ParseInterval: interval string is malformed, expecting  HH:MM:SS.SSS got 1:2:3:4\n");
}

TEST_F(ContextTest, NowAndItsOffsetsAreSecondsSince2001) {
  Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>());
  const auto now = context.valueForBuiltinVariableKey("now");
  ASSERT_TRUE(now && now->isString());
  // "%f": fixed point with six decimals.
  EXPECT_EQ(now->string().size() - now->string().find('.'), 7u);
  // Each value is read by a separate call, so every comparison allows 60 seconds of clock
  // movement.
  EXPECT_NEAR(Number(now), SecondsSince2001Now(), 60);
  EXPECT_NEAR(Number(context.valueForBuiltinVariableKey("now+01:30:00")) - Number(now), 5400, 60);
  // The X after now makes the offset negative: 00:10:00 gives -600.
  EXPECT_NEAR(Number(context.valueForBuiltinVariableKey("nowX00:10:00")) - Number(now), -600, 60);
  // The text after now, ere, is a malformed interval, which counts as zero and is logged with "got
  // ere".
  EXPECT_NEAR(Number(context.valueForBuiltinVariableKey("nowhere")), Number(now), 60);
  EXPECT_NE(Log().find("got ere\n"), std::string::npos);
}

// Counters are in pages, in the order free, active, inactive, wired. used is 2+4+8 = 14 pages.
// unused also gives 14 pages because keys are matched by their ending and it ends in used. Keys
// that match no ending give not-implemented.
TEST_F(ContextTest, MemoryKeysAreMatchedByTheirEnding) {
  StatContext stats;
  stats.counters[0] = 1;  // free
  stats.counters[1] = 2;  // active
  stats.counters[2] = 4;  // inactive
  stats.counters[3] = 8;  // wired
  stats.count = 4;
  const uint64_t page = HostPageSize();
  const std::pair<const char*, std::string> cases[] = {
      {"system:memory:free", std::to_string(1 * page)},
      {"system:memory:active", std::to_string(2 * page)},
      {"system:memory:inactive", std::to_string(4 * page)},
      {"system:memory:wired", std::to_string(8 * page)},
      {"system:memory:used", std::to_string(14 * page)},
      {"system:memory:unused", std::to_string(14 * page)},
      {"system:memory:installed", "not-implemented"},
      {"system:memory:pageins", "not-implemented"},
      {"system:memory:pageouts", "not-implemented"},
      {"system:memory:other", "not-implemented"},
      {"system:cpu:load", "not-implemented"},
  };
  for (const auto& [key, expected] : cases)
    EXPECT_EQ(SystemStatForKey(key, stats), expected) << key;
}

TEST_F(ContextTest, SystemHostAndEventKeys) {
  WriteMeminfo(8);
  Context context(std::make_shared<VariableStore>(), std::make_shared<Rulebase>());
  // MemFree in kB becomes bytes rounded down to whole pages: 8*1024 / page * page.
  EXPECT_EQ(context.valueForBuiltinVariableKey("system:memory:free"),
            Value(std::to_string(8 * 1024 / HostPageSize() * HostPageSize())));
  EXPECT_EQ(context.valueForBuiltinVariableKey("hostIP"),
            context.valueForBuiltinVariableKey("hostIPv6"));
  EXPECT_EQ(context.valueForBuiltinVariableKey("Now"), std::nullopt);  // names are case-sensitive

  const plist::Dictionary event{{"eventType", "a.b"},
                                {"eventDetails", plist::Dictionary{{"x", "1"}}}};
  Context withEvent(std::make_shared<VariableStore>(), std::make_shared<Rulebase>(), event);
  // eventDictionary holds the imported event, so the detail x is found at its top level.
  const auto dictionary = withEvent.valueForBuiltinVariableKey("eventDictionary");
  ASSERT_TRUE(dictionary && dictionary->isDictionary());
  EXPECT_EQ(*dictionary->dictionary().findString("x"), "1");
}

}  // namespace
}  // namespace tarvod
