/*
 * Drives LogAction::perform through a fixture that points the structured log at a JSON-lines file
 * in a scratch directory and gives the context two global variables. Each action dictionary gets
 * type "log" and runs under a rule from kRulesFile. The tests check file output byte for byte with
 * and without kept files, the complaints for paths that cannot be opened, and how kept files
 * follow rotation across EndLogBatch and ReopenKeptLogFiles. They also check the case-insensitive
 * choice of the structured log, level names mapped to priorities, and kvlog attributes. Records()
 * reads the whole records file again on every call.
 */
#include "actions/log_action.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/structured_log.h"
#include "platform/testing/json_lines.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

void WriteAll(const std::string& path, const std::string& text) {
  // Replaces whatever the file held; binary mode writes each "\n" as exactly one byte.
  std::ofstream(path, std::ios::binary) << text;
}

using plist::Dictionary;
using plist::Value;

constexpr const char* kRulesFile = "/rules/log.plist";

class LogActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = capture_.directory();
    records_ = dir_ + "/records.jsonl";
    // The structured log is configured per test and cleared in TearDown, so no later test writes
    // into this test's directory.
    ConfigureStructuredLog(records_);
    auto store = std::make_shared<VariableStore>();
    // "who" is the value that substitutions expect to see; "file" lets a logPath itself come from
    // substitution.
    store->set(kGlobalsKey, Dictionary{{"who", Value("root")}, {"file", Value(dir_ + "/v.log")}});
    context_ = std::make_unique<Context>(store, std::make_shared<Rulebase>(),
                                         Dictionary{{"eventType", "t"}});
  }
  void TearDown() override { ConfigureStructuredLog(""); }
  ActionOutcome Run(Dictionary action) {
    action.set("type", Value("log"));
    const Dictionary rule{{"filePath", kRulesFile}};
    // The rule dictionary carries only filePath; the handler is whichever Keep last installed.
    return handler_->perform(action, FiredRule{rule, "log", kRulesFile}, *context_);
  }
  // keepLogFilesOpen: a handler that keeps its files open, or one that does not.
  void Keep(bool keep) { handler_ = std::make_unique<LogAction>(keep); }
  std::vector<testing::JsonRecord> Records() const { return testing::ReadJsonRecords(records_); }

  testing::LogCapture capture_{3};
  std::string dir_;
  std::string records_;
  std::unique_ptr<Context> context_;
  // Without a call to Keep, every line opens, writes and closes its file.
  std::unique_ptr<LogAction> handler_ = std::make_unique<LogAction>(false);
};

// Kept open or not, the same bytes: the message and one newline, appended.
TEST_F(LogActionTest, AppendsTheMessageByteForByteOrCreatesTheFileWithMode0644) {
  // Both handlers must produce identical bytes; each uses a path of its own, so the kept handler
  // starts with no open descriptor.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Keep(keep);
    const std::string path = dir_ + (keep ? "/kept.log" : "/out.log");
    WriteAll(path, "existing\n");
    Run(Dictionary{{"message", "nine char"}, {"logPath", path}});
    // The newline inside the message stays, "%s%n" is written literally rather than used as a
    // format, and the escaped colon arrives as a plain ":".
    Run(Dictionary{{"message", "two\nlines ${global:who} 100%s%n \\:"}, {"logPath", path}});
    EXPECT_EQ(testing::ReadWholeFile(path), "existing\nnine char\ntwo\nlines root 100%s%n :\n");
  }
  Keep(false);
  // With umask 0 the created file's mode is exactly the 0644 the open asks for; the old mask is
  // restored at once.
  const mode_t mask = umask(0);
  Run(Dictionary{{"message", "m"}, {"logPath", "${global:file}"}});
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/v.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::ReadWholeFile(dir_ + "/v.log"), "m\n");
}

TEST_F(LogActionTest, DoesNothingForAnAbsentOrEmptyMessage) {
  // An absent message ends the action as done. Like the empty and empty-substituted messages after
  // it, nothing is logged, not even the level-3 trace, and no file is created.
  EXPECT_EQ(Run(Dictionary{{"logPath", dir_ + "/none.log"}}), ActionOutcome::kDone);
  Run(Dictionary{{"message", ""}, {"logPath", dir_ + "/none.log"}});
  Run(Dictionary{{"message", "${global:nothing}"}, {"logPath", dir_ + "/none.log"}});
  EXPECT_EQ(capture_.text(), "");
  EXPECT_NE(access((dir_ + "/none.log").c_str(), F_OK), 0);
}

TEST_F(LogActionTest, ReportsAFileThatCannotBeOpened) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool keep : {false, true}) {
    Keep(keep);
    // O_CREAT does not create the missing directory, so the open fails with errno 2, reported
    // under the path as given.
    EXPECT_EQ(Run(Dictionary{{"message", "m"}, {"logPath", dir_ + "/missing/out.log"}}),
              ActionOutcome::kFailed);
    EXPECT_NE(capture_.text().find("LOG: Cannot open " + dir_ +
                                   "/missing/out.log errno = 2 (No such file or directory)\n"),
              std::string::npos);
    // A FIFO is no log file: opened read-write, the daemon would be its own reader.
    Run(Dictionary{{"message", "m"}, {"logPath", fifo}});
    // Both handlers must report the FIFO with this exact text, errno 6 included.
    EXPECT_NE(capture_.text().find("LOG: Cannot open " + fifo +
                                   " errno = 6 (No such device or address)\n"),
              std::string::npos)
        << capture_.text();
  }
}

// A kept file follows a rotation by renaming at the next batch or after a reload, and one by
// copying and truncating at once.
TEST_F(LogActionTest, KeptFilesFollowTheirPath) {
  Keep(true);
  const std::string path = dir_ + "/kept.log";
  const auto line = [&](const std::string& message) {
    Run(Dictionary{{"message", message}, {"logPath", path}});
  };
  line("first");
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  // The rename has already moved the open file, but the kept descriptor still points to it within
  // the same batch.
  line("same batch");  // the path is looked up once per batch
  EndLogBatch();
  // After EndLogBatch the path is checked again. It names no file now, so the kept entry is
  // dropped and a new file is created at the path.
  line("next batch");
  EXPECT_EQ(testing::ReadWholeFile(path + ".1"), "first\nsame batch\n");
  EXPECT_EQ(testing::ReadWholeFile(path), "next batch\n");

  ASSERT_EQ(rename(path.c_str(), (path + ".2").c_str()), 0);
  // A reload closes every kept file on the next get, even though this handler already checked the
  // path in this batch.
  ReopenKeptLogFiles();
  line("after reload");
  EXPECT_EQ(testing::ReadWholeFile(path), "after reload\n");

  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  // Truncation leaves the same inode, so the kept descriptor stays; opened to append, it writes at
  // the new end, offset zero.
  line("after truncation");
  EXPECT_EQ(testing::ReadWholeFile(path), "after truncation\n");
  // None of these steps may produce an open or write complaint.
  EXPECT_EQ(capture_.text().find("Cannot"), std::string::npos) << capture_.text();
}

TEST_F(LogActionTest, SelectsTheStructuredLogByLogTypeInAnyCase) {
  // Only the two names are matched, in any letter case. "file" and an empty type fall through to
  // logPath, which explains the two lines in f.log.
  const std::pair<const char*, bool> cases[] = {
      {"syslog", true}, {"SysLog", true}, {"KVLOG", true}, {"file", false}, {"", false}};
  for (const auto& [type, structured] : cases) {
    const size_t before = Records().size();
    Run(Dictionary{{"message", "m"}, {"logType", type}, {"logPath", dir_ + "/f.log"}});
    EXPECT_EQ(Records().size(), before + (structured ? 1 : 0)) << type;
  }
  EXPECT_EQ(testing::ReadWholeFile(dir_ + "/f.log"), "m\nm\n");
}

TEST_F(LogActionTest, MapsLevelNamesToSeveritiesAndComplainsAboutAnythingElse) {
  // Each case is the logLevel value (nullopt: none set), the expected record priority, and whether
  // the complaint appears. An integer 4 is no string, so it gives notice (5) and not warning.
  const std::tuple<std::optional<Value>, int64_t, bool> cases[] = {
      {Value("warning"), 4, false}, {Value("WARNING"), 4, false}, {Value("emergency"), 0, false},
      {Value("debug"), 7, false},   {Value::Integer(4), 5, true}, {std::nullopt, 5, true},
      {Value("warnig"), 5, true},  // a misspelt name is no emergency
  };
  const std::string complaint =
      "The value for logLevel is not a valid level string. Using notice level. Valid strings "
      "are:\nemergency, alert, critical, error, warning, notice, info, debug\n";
  for (const auto& [level, priority, complains] : cases) {
    // Removing the records file leaves exactly this run's record to count.
    unlink(records_.c_str());
    // Only the text logged after this offset belongs to the current case.
    const size_t logged = capture_.text().size();
    Dictionary action{{"message", "m"}, {"logType", "syslog"}};
    if (level) action.set("logLevel", *level);
    Run(action);
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, priority);
    const std::string text = capture_.text().substr(logged);
    EXPECT_EQ(text.find(complaint) != std::string::npos, complains) << text;
  }
}

TEST_F(LogActionTest, SendsKvlogDetailsAndALiteralFacilityWithTheMessageIntact) {
  // The facility is copied as written, "${global:who}" included, while details are substituted and
  // an integer detail becomes "2"; the "%" sequences in the message reach the record intact.
  Run(Dictionary{{"message", "%s%n ${global:who}"},
                 {"logType", "kvlog"},
                 {"facility", "${global:who}"},
                 {"details", Dictionary{{"user", "${global:who}"}, {"n", Value::Integer(2)}}}});
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "%s%n root");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Facility", "${global:who}"}, {"user", "root"}, {"n", "2"}};
  EXPECT_EQ(records[0].attributes, expected);

  // A detail named like the facility attribute replaces it: one attribute per name.
  Run(Dictionary{{"message", "m"},
                 {"logType", "kvlog"},
                 {"facility", "f"},
                 {"details", Dictionary{{"a", "1"}, {"Facility", "${global:who}"}}}});
  ASSERT_EQ(Records().size(), 2u);
  const std::vector<std::pair<std::string, std::string>> replaced = {{"Facility", "root"},
                                                                     {"a", "1"}};
  EXPECT_EQ(Records()[1].attributes, replaced);
}

TEST_F(LogActionTest, RefusesKvlogDetailsThatAreNoDictionaryButSyslogIgnoresThem) {
  // A kvlog action with non-dictionary details sends nothing and is complained about; syslog never
  // looks at details, so it sends a record with no attributes.
  Run(Dictionary{{"message", "m"}, {"logType", "kvlog"}, {"details", "text"}});
  EXPECT_TRUE(Records().empty());
  EXPECT_NE(capture_.text().find("The value for details is not a dictionary. Aborting log action."),
            std::string::npos);
  Run(Dictionary{{"message", "m"}, {"logType", "syslog"}, {"details", "text"}});
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_TRUE(Records()[0].attributes.empty());
}

}  // namespace
}  // namespace tarvod
