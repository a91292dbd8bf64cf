// Log sources against the real daemon: a file written, rotated by rename and by copy and
// truncation, replaced by a link, and followed across a restart; a private journald's entries
// followed across a restart in the middle of a burst. Every line is handled exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "private_journal.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LogSourcesTest : public TarvodTest {
 protected:
  void append(const std::string& path, std::string_view text) const {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
    chmod(path.c_str(), 0640);
  }
  // "event N" for each N in [first, last], with a line no pattern matches between them.
  void appendEvents(const std::string& path, int first, int last) const {
    std::string text;
    for (int n = first; n <= last; ++n) text += "event " + std::to_string(n) + "\nnoise\n";
    append(path, text);
  }
  // The numbers the rule wrote, in order.
  std::vector<int> handled() const {
    std::vector<int> numbers;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("n=");
      if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 2)));
    }
    return numbers;
  }
  static std::vector<int> Range(int first, int last) {
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
  }

  const std::string logs = dir.file("logs");
  const std::string file = logs + "/app.log";
  const ConfigEntries config = {
      {"authLogSource", Str("none")},
      {"logSources",
       Arr({Dict(
           {{"name", Str("app")},
            {"path", Str(file)},
            {"patterns", Arr({Dict({{"pattern", Str("event (?P<n>\\d+)")},
                                    {"eventType", Str("app.line")},
                                    {"captureTypes", Dict({{"n", Str("integer")}})}})})}})})}};
  const std::vector<std::string> rules = {
      RuleXml("write", {"app"}, {{"actions", Arr({FileLog("n=${event:n}", out)})}})};
};

TEST_F(LogSourcesTest, EveryLineIsHandledOnceThroughRotationAndARestart) {
  std::filesystem::create_directories(logs);
  appendEvents(file, 0, 0);  // before the first start: not read
  start(rules, 1, config);

  appendEvents(file, 1, 100);
  ASSERT_TRUE(WaitForLines(out, 100, 15s)) << ReadFile(errorLog);
  // Renamed: the writer goes on in the old file until it opens the new one.
  ASSERT_EQ(rename(file.c_str(), (file + ".1").c_str()), 0);
  append(file, "");
  appendEvents(file + ".1", 101, 150);
  appendEvents(file, 151, 200);
  ASSERT_TRUE(WaitForLines(out, 200, 15s)) << ReadFile(errorLog);
  // Copied and truncated.
  std::filesystem::copy_file(file, file + ".2");
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  appendEvents(file, 201, 210);
  // A line still being written when the daemon stops.
  append(file, "event 211");
  ASSERT_TRUE(WaitForLines(out, 210, 15s)) << ReadFile(errorLog);
  EXPECT_EQ(started->stop(), 0);

  // While it is stopped: the line is finished, more is written, the file rotated.
  append(file, "\n");
  appendEvents(file, 212, 230);
  ASSERT_EQ(rename(file.c_str(), (file + ".3").c_str()), 0);
  appendEvents(file, 231, 260);
  start(rules, 1, config);
  ASSERT_TRUE(WaitForLines(out, 260, 15s)) << ReadFile(errorLog);

  // Replaced by a link to a file elsewhere: refused, and nothing of it read.
  const std::string secret = dir.write("elsewhere/secret", "event 999\n");
  ASSERT_EQ(rename(file.c_str(), (file + ".4").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), file.c_str()), 0);
  EXPECT_TRUE(started->waitForLine(errorLog, "Log source app: refused " + file +
                                                 ": it is a "
                                                 "symbolic link to " +
                                                 secret + ", outside the allowed directories"));
  EXPECT_EQ(started->stop(), 0);
  EXPECT_EQ(handled(), Range(1, 260));
  EXPECT_THAT(ReadFile(dir.file("logsource-app.position")), Not(HasSubstr(" 0 0")));
}

// "entry N" for N in [first, last] under the identifier appd, from a child process named comm
// running as uid; returns the child.
pid_t JournalEntriesFrom(const char* comm, uid_t uid, int first, int last) {
  std::vector<std::string> messages;
  for (int n = first; n <= last; ++n) messages.push_back("entry " + std::to_string(n));
  return LogEntriesAs(comm, uid, messages, "appd");
}

class JournalLogSourceTest : public LogSourcesTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateJournalNamespace(why)) GTEST_SKIP() << why;
  }
  const ConfigEntries journalConfig = {
      {"authLogSource", Str("none")},
      {"logSources",
       Arr({Dict(
           {{"name", Str("appd")},
            {"journalMatches", Dict({{"_COMM", Str("appd")}, {"_UID", Int(0)}})},
            {"patterns", Arr({Dict({{"pattern", Str("entry (?P<n>\\d+)")},
                                    {"eventType", Str("app.line")},
                                    {"captureTypes", Dict({{"n", Str("integer")}})}})})}})})}};
};

TEST_F(JournalLogSourceTest, EveryEntryOfTheTrustedWriterOnceAcrossARestartInABurst) {
  PrivateJournald journald;
  ASSERT_TRUE(journald.ready());
  start(rules, 1, journalConfig);
  waitpid(JournalEntriesFrom("appd", 0, 1, 50), nullptr, 0);
  // The same text under the same identifier from another user or another program.
  waitpid(JournalEntriesFrom("appd", 65534, 9001, 9001), nullptr, 0);
  waitpid(JournalEntriesFrom("logger", 0, 9002, 9002), nullptr, 0);
  // The journal held no entry of the source's when it started: the first ones are not skipped.
  ASSERT_TRUE(WaitForLines(out, 50, 15s)) << ReadFile(out) << ReadFile(errorLog);

  // Stopped and started again while a burst is being written.
  const pid_t burst = JournalEntriesFrom("appd", 0, 51, 3050);
  EXPECT_EQ(started->stop(), 0);
  start(rules, 1, journalConfig);
  waitpid(burst, nullptr, 0);
  ASSERT_TRUE(WaitForLines(out, 3050, 30s)) << CountLines(out) << ReadFile(errorLog);
  EXPECT_EQ(started->stop(), 0);
  EXPECT_EQ(handled(), Range(1, 3050));
}

}  // namespace
}  // namespace tarvod::testing
