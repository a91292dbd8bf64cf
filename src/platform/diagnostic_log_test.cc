/*
 * Tests the error log through a capture of what it writes: which levels are written and how lines
 * are cut, the rule suffix, whole lines under concurrent writers, the repeat limit and the budget
 * with their summary lines, and which paths are accepted as log destinations. Each test checks the
 * captured text after its calls; several call CloseLogs first so that the counts still open are
 * written.
 */
#include "platform/diagnostic_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/repeat_limiter.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

class DiagnosticLogTest : public ::testing::Test {
 protected:
  testing::LogCapture capture_{0};
};

TEST_F(DiagnosticLogTest, WritesLevelsUpToTheDebugLevelCutAndEndedByOneNewlineUntilClosed) {
  SetDebugLevel(3);
  // At debug level 3, levels 0 to 3 are written and 4 to 6 are dropped.
  for (int level = 0; level <= 6; ++level) LogMessage(level, "level %d", level);
  // At -1 even level 0 is above the debug level, so "never" is dropped.
  SetDebugLevel(-1);
  LogMessage(0, "never");
  SetDebugLevel(0);
  // The 3000 bytes are cut to 2047. The next format ends in its own newline and still gets one
  // more, hence the empty line.
  LogMessage(0, "%s", std::string(3000, 'x').c_str());
  LogMessage(0, "Loaded %d rules\n", 2);
  CloseLogs();
  // CloseLogs has detached the error log, so this line finds no descriptor and is dropped.
  LogMessage(0, "after");
  EXPECT_EQ(capture_.text(), "level 0\nlevel 1\nlevel 2\nlevel 3\n" + std::string(2047, 'x') +
                                 "\nLoaded 2 rules\n\n");
}

TEST_F(DiagnosticLogTest, ProblemsWrittenWhileARuleRunsNameItAfterTheirText) {
  SetDebugLevel(2);
  const std::string name = "ban", file = "/r/ssh.plist";
  {
    const RuleMessageScope scope(name, file);
    LogMessage(0, "LOG: Cannot open %s", "/x");
    // Level 2 is a trace, not a problem, so it gets no rule suffix.
    LogMessage(2, "trace");
    // The suffix is kept whole within 2047 bytes: the text keeps 2047 minus the suffix's length.
    LogMessage(1, "%s", std::string(3000, 'x').c_str());
  }
  LogMessage(0, "after");
  const std::string rule = " (rule \"ban\" in /r/ssh.plist)";
  EXPECT_EQ(capture_.text(), "LOG: Cannot open /x" + rule + "\ntrace\n" +
                                 std::string(2047 - rule.size(), 'x') + rule + "\nafter\n");
}

TEST_F(DiagnosticLogTest, LinesFromConcurrentWritersNeverInterleave) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Each line is a 6-byte prefix "t:iii:" plus 100 copies of the thread's letter, 106 bytes
        // in all. Every line differs, so the repeat limit folds none.
        LogMessage(0, "%d:%03d:%s", t, i, std::string(100, 'a' + t).c_str());
      }
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(capture_.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 106u);
    // The tail must be the letter of the thread named by the first digit; a line that another cut
    // into fails here or on its length.
    EXPECT_EQ(line.substr(6), std::string(100, static_cast<char>('a' + (line[0] - '0'))));
  }
  EXPECT_EQ(count, 800);
}

TEST_F(DiagnosticLogTest, CountsRepeatedLevelZeroLinesAndWritesTheCountsAtClose) {
  SetLogRepeatInterval(kDefaultLogRepeatInterval);
  SetDebugLevel(1);
  for (int i = 0; i < 5; ++i) {
    // The first /a line is written and the other four are counted. Level 1 traces pass every time
    // and level 2 never does; /b differs, so it is written at once.
    LogMessage(0, "LOG: Cannot open %s errno = %d", "/a", 2);
    LogMessage(1, "trace");
    LogMessage(2, "above the debug level");
  }
  LogMessage(0, "LOG: Cannot open %s errno = %d", "/b", 2);
  CloseLogs();
  EXPECT_EQ(capture_.text(),
            "LOG: Cannot open /a errno = 2\ntrace\ntrace\ntrace\ntrace\ntrace\n"
            "LOG: Cannot open /b errno = 2\n"
            "LOG: Cannot open /a errno = 2 repeated 4 times in the last 10 s\n");
}

TEST_F(DiagnosticLogTest, AZeroRepeatIntervalWritesTheOpenCountsThenEveryLine) {
  SetLogRepeatInterval(kDefaultLogRepeatInterval);
  for (int i = 0; i < 3; ++i) LogMessage(0, "again");
  // Setting the interval first writes the 2 counted repeats; at 0, every line after that is
  // written.
  SetLogRepeatInterval(0);
  for (int i = 0; i < 3; ++i) LogMessage(0, "again");
  CloseLogs();
  EXPECT_EQ(capture_.text(),
            "again\nagain repeated 2 times in the last 10 s\nagain\nagain\nagain\n");
}

// A flood of level-0 lines that all differ, as lines naming an event's text do: the repeat
// limit cannot fold them, the budget bounds them; milestones and traces still get through.
TEST_F(DiagnosticLogTest, ABudgetBoundsAFloodOfDifferentLinesButNotMilestonesOrTraces) {
  SetLogRepeatInterval(kDefaultLogRepeatInterval);
  SetLogRateLimit(kDefaultLogRateLimitInterval, 100, 64 * 1024);
  SetDebugLevel(1);
  LogMilestone("Velkin Started %s", "now");
  for (int i = 0; i < 100000; ++i) {
    LogMessage(0, "LOG: Cannot open /var/log/%d.log errno = %d", i, 2);
  }
  LogMessage(1, "trace");
  WriteOpenLogCounts();  // as the daemon does before its last line
  LogMilestone("Velkin Shutdown at %s", "later");
  CloseLogs();
  const std::string text = capture_.text();
  EXPECT_LT(text.size(), 100u * 64);
  EXPECT_EQ(text.rfind("Velkin Started now\nLOG: Cannot open /var/log/0.log errno = 2\n", 0), 0u);
  EXPECT_NE(text.find("LOG: Cannot open /var/log/99.log errno = 2\ntrace\nSuppressed 99900 "
                      "messages like \"LOG: Cannot open /var/log/%d.log errno = %d\" in the last "
                      "30 s\nVelkin Shutdown at later\n"),
            std::string::npos)
      << text.substr(text.size() - 400);
}

// Links and the created file's mode are checked through the daemon's own error log in tests/.
TEST_F(DiagnosticLogTest, LogDestinationsMustBeRegularFilesOrDevNull) {
  const std::string dir = capture_.directory();
  const std::string lonelyFifo = dir + "/lonely", readFifo = dir + "/read";
  ASSERT_EQ(mkfifo(lonelyFifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
  // A reader that is not the daemon: opening the FIFO for writing would then succeed at once.
  const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The error of each path; 0: accepted.
  const std::pair<std::string, int> cases[] = {
      {dir + "/regular", 0}, {"/dev/null", 0}, {lonelyFifo, ENXIO},
      {readFifo, EINVAL},    {dir, EISDIR},    {"/dev/zero", EINVAL},
  };
  // Opening a FIFO write-only and non-blocking with no reader fails with ENXIO. With a reader the
  // open succeeds and the type check refuses it with EINVAL. A directory opened for writing gives
  // EISDIR.
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    for (const bool safe : {false, true}) {
      // The non-safe pass runs first and creates the regular file, so SafeOpen finds it already
      // there and opens it with its flags.
      const Result<UniqueFd> fd = safe ? SafeOpen(path.c_str(), 0600, O_APPEND)
                                       : OpenLogDestination(path.c_str(), O_CREAT | O_APPEND, 0600);
      EXPECT_EQ(fd.ok(), expected == 0);
      if (!fd.ok()) {
        // SafeOpen refuses what is no regular file before opening it.
        const int error = safe ? EINVAL : expected;
        EXPECT_EQ(fd.status().error(), error);
        EXPECT_EQ(fd.status().what(), std::strerror(error));
      } else {
        // Write-only: nothing the daemon writes can come back to it.
        EXPECT_EQ(fcntl(fd.value().get(), F_GETFL) & O_ACCMODE, O_WRONLY);
      }
    }
  }
  close(reader);
}

}  // namespace
}  // namespace tarvod
