#include "platform/repeat_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/fake_clock.h"

namespace tarvod {
namespace {

// Feeds texts to a limiter one step at a time; "+N" moves the clock N seconds. The result is
// the log as it would be written: admitted texts and summary lines in order.
std::vector<std::string> Feed(RepeatLimiter& limiter, FakeClock& clock,
                              const std::vector<std::string>& steps) {
  std::vector<std::string> written;
  for (const std::string& step : steps) {
    if (step[0] == '+') {
      clock.advance(std::stod(step.substr(1)));
      continue;
    }
    std::vector<std::string> summaries;
    const bool admitted = limiter.admit(step, summaries);
    written.insert(written.end(), summaries.begin(), summaries.end());
    if (admitted) written.push_back(step);
  }
  return written;
}

TEST(RepeatLimiter, WritesTheFirstLineCountsRepeatsAndSummarisesWhenTheIntervalEnds) {
  FakeClock clock{1000};
  RepeatLimiter limiter(clock, 10);
  EXPECT_EQ(Feed(limiter, clock,
                 {"LOG: Cannot open /a errno = 2", "LOG: Cannot open /a errno = 2", "+9.9",
                  "LOG: Cannot open /a errno = 2", "+0.1", "other"}),
            (std::vector<std::string>{
                "LOG: Cannot open /a errno = 2",
                "LOG: Cannot open /a errno = 2 repeated 2 times in the last 10 s", "other"}));
  // After its window the text is a first occurrence again; a window without repeats ends
  // without a summary.
  EXPECT_EQ(Feed(limiter, clock, {"LOG: Cannot open /a errno = 2", "+10", "other", "+10", "x"}),
            (std::vector<std::string>{"LOG: Cannot open /a errno = 2", "other", "x"}));
}

TEST(RepeatLimiter, NeverCountsDifferentTextsTogether) {
  FakeClock clock{1000};
  RepeatLimiter limiter(clock, 10);
  const std::string longPrefix(2000, 'p');
  const std::vector<std::string> texts = {
      "Error: a", "Error: b", "Error: a ", "error: a", longPrefix + "1", longPrefix + "2", ""};
  std::vector<std::string> steps = texts;
  steps.insert(steps.end(), texts.begin(), texts.end());
  steps.insert(steps.end(), texts.begin(), texts.end());
  EXPECT_EQ(Feed(limiter, clock, steps), texts);
  std::vector<std::string> summaries;
  limiter.collectAll(summaries);
  std::vector<std::string> expected;
  for (const auto& text : texts) expected.push_back(text + " repeated 2 times in the last 10 s");
  EXPECT_EQ(summaries, expected);
}

TEST(RepeatLimiter, AZeroIntervalWritesEveryLine) {
  FakeClock clock{1000};
  RepeatLimiter limiter(clock, 0);
  EXPECT_EQ(Feed(limiter, clock, {"a", "a", "a"}), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(limiter.nextEnd(), std::nullopt);
}

TEST(RepeatLimiter, TheOldestWindowEndsEarlyWhenEveryKeyIsInUse) {
  FakeClock clock{1000};
  RepeatLimiter limiter(clock, 10, 2);
  EXPECT_EQ(Feed(limiter, clock, {"a", "a", "+1", "b", "c", "b", "a"}),
            (std::vector<std::string>{"a", "b", "a repeated 1 times in the last 10 s", "c",
                                      "b repeated 1 times in the last 10 s", "a"}));
  EXPECT_EQ(limiter.nextEnd(), clock.now() + 10);
}

TEST(RepeatLimiter, ReportsTheEndOfTheEarliestWindowAndCollectsOnlyEndedOnes) {
  FakeClock clock{1000};
  RepeatLimiter limiter(clock, 10);
  const double start = clock.now();
  EXPECT_EQ(Feed(limiter, clock, {"a", "a", "+4", "b", "b", "b"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(limiter.nextEnd(), start + 10);
  clock.advance(6);
  std::vector<std::string> summaries;
  limiter.collectEnded(summaries);
  EXPECT_EQ(summaries, std::vector<std::string>{"a repeated 1 times in the last 10 s"});
  EXPECT_EQ(limiter.nextEnd(), start + 14);
}

// Feeds lines to a budget: {format, text} writes the text as written with that format; a
// format "+N" moves the clock N seconds. The result is the log as it would be written.
std::vector<std::string> Feed(LogBudget& budget, FakeClock& clock,
                              const std::vector<std::pair<const char*, std::string>>& steps) {
  std::vector<std::string> written;
  for (const auto& [format, text] : steps) {
    if (format[0] == '+') {
      clock.advance(std::stod(format + 1));
      continue;
    }
    std::vector<std::string> summaries;
    const bool admitted = budget.admit(format, text.size() + 1, summaries);
    written.insert(written.end(), summaries.begin(), summaries.end());
    if (admitted) written.push_back(text);
  }
  return written;
}

TEST(LogBudget, WritesTheBurstThenCountsEachFormatUntilTheIntervalEnds) {
  FakeClock clock{1000};
  LogBudget budget(clock, 30, 3, 0);
  const char* kNoRules = "Dropping event %s because it has no associated rules";
  const char* kOpen = "LOG: Cannot open \"%s\" errno = %d\n";
  EXPECT_EQ(Feed(budget, clock,
                 {{kNoRules, "flood.job1"},
                  {kNoRules, "flood.job2"},
                  {"+29", ""},
                  {kOpen, "open a"},
                  {kNoRules, "flood.job3"},  // texts that differ are one kind of message
                  {kNoRules, "flood.job4"},
                  {kOpen, "open b"}}),
            (std::vector<std::string>{"flood.job1", "flood.job2", "open a"}));
  EXPECT_EQ(budget.nextEnd(), 1030.0);
  EXPECT_EQ(Feed(budget, clock, {{"+1", ""}, {kNoRules, "flood.job5"}}),
            (std::vector<std::string>{
                "Suppressed 2 messages like \"Dropping event %s because it has no associated "
                "rules\" in the last 30 s",
                "Suppressed 1 messages like \"LOG: Cannot open \\\"%s\\\" errno = %d\\n\" in the "
                "last 30 s",
                "flood.job5"}));
  // A quiet interval ends without a summary, and nothing waits for its end.
  EXPECT_EQ(budget.nextEnd(), std::nullopt);
  std::vector<std::string> summaries;
  budget.collectAll(summaries);
  EXPECT_TRUE(summaries.empty());
}

TEST(LogBudget, BoundsBytesAndKinds) {
  FakeClock clock{1000};
  // 250 bytes: two lines of 100 bytes and their newlines, not a third.
  LogBudget bytes(clock, 10, 1000, 250);
  const std::string line(100, 'x');
  EXPECT_EQ(Feed(bytes, clock, {{"a", line}, {"a", line}, {"a", line}, {"b", "short"}}),
            (std::vector<std::string>{line, line, "short"}));
  // Kinds beyond kMaxSuppressedFormats are counted together.
  LogBudget kinds(clock, 10, 1, 0);
  std::vector<std::string> formats;
  for (size_t i = 0; i < kMaxSuppressedFormats + 5; ++i) formats.push_back("f" + std::to_string(i));
  std::vector<std::string> summaries;
  ASSERT_TRUE(kinds.admit("first", 6, summaries));
  for (const std::string& format : formats) EXPECT_FALSE(kinds.admit(format.c_str(), 3, summaries));
  kinds.collectAll(summaries);
  ASSERT_EQ(summaries.size(), kMaxSuppressedFormats + 1);
  EXPECT_EQ(summaries.back(), "Suppressed 5 other messages in the last 10 s");
  // Off: everything is written.
  LogBudget off(clock, 0, 1, 1);
  EXPECT_EQ(Feed(off, clock, {{"a", line}, {"a", line}}), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace tarvod
