/*
 * Tests FileFollower end to end against real files in a fresh temporary directory: following
 * through rename and copy-truncate, resuming from a saved position, a file that appears later,
 * cutting long lines, refusing unsafe files, and the position text format. The fixture's append
 * gives each file mode 0640 so it passes the write-permission check, open wraps FileFollower::Open
 * with the label "app", and Lines drains a follower completely.
 */
#include "platform/file_follower.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FileFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvod-follow-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDirectory = pattern;
    mPath = mDirectory + "/app.log";
  }
  void TearDown() override {
    std::filesystem::remove_all(mDirectory);
    // The sibling "-other" directory is created by the refusal test as a place outside the
    // followed directory, so it is removed too.
    std::filesystem::remove_all(mDirectory + "-other");
  }

  void append(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
    // Applied after each append, so a case that wants a group-writable file must chmod after
    // appending, as the refusal test does.
    chmod(path.c_str(), 0640);
  }
  std::unique_ptr<FileFollower> open(std::optional<FilePosition> saved = std::nullopt,
                                     std::vector<std::string> allowed = {},
                                     size_t maxLineBytes = 64) {
    Result<std::unique_ptr<FileFollower>> follower =
        FileFollower::Open(mPath, std::move(allowed), maxLineBytes, saved, "app");
    EXPECT_TRUE(follower.ok()) << follower.status().what();
    return follower.ok() ? std::move(follower.value()) : nullptr;
  }
  // Every line there is now, cut ones marked with a leading '!'.
  static std::vector<std::string> Lines(FileFollower& follower) {
    std::vector<std::string> texts;
    for (;;) {
      // A batch of two that comes back full may leave more, so the loop stops only on a short
      // batch: three waiting lines take one call returning two, then one returning one.
      const std::vector<FileFollower::Line> lines = follower.readLines(2);
      for (const auto& line : lines) texts.push_back((line.cut ? "!" : "") + line.text);
      if (lines.size() < 2) return texts;
    }
  }

  std::string mDirectory;
  std::string mPath;
};

TEST_F(FileFollowerTest, FollowsThroughRenameAndCopytruncateHoldingAPartialLine) {
  append(mPath, "before the start\n");
  auto follower = open();
  ASSERT_TRUE(follower);
  EXPECT_THAT(Lines(*follower), IsEmpty());  // a first start reads from the end
  append(mPath, "one\ntw");
  EXPECT_THAT(Lines(*follower), ElementsAre("one"));
  append(mPath, "o\n");
  EXPECT_THAT(Lines(*follower), ElementsAre("two"));

  // Renamed, a new empty file in its place: the writer still writes to the old one.
  ASSERT_EQ(rename(mPath.c_str(), (mPath + ".1").c_str()), 0);
  // The new file is empty, so readLines keeps reading the renamed one: it switches only once the
  // name leads to a file with some bytes.
  append(mPath, "");
  append(mPath + ".1", "three\n");
  EXPECT_THAT(Lines(*follower), ElementsAre("three"));
  // Then the writer reopens: its last words in the old file come before the new file's.
  append(mPath + ".1", "four\nunfinished");
  // Now the new file holds bytes, so the old one is read to its end first and "unfinished" is
  // handed out without its line break.
  append(mPath, "five\n");
  EXPECT_THAT(Lines(*follower), ElementsAre("four", "unfinished", "five"));

  // Copied and truncated in place.
  std::filesystem::copy_file(mPath, mPath + ".2");
  ASSERT_EQ(truncate(mPath.c_str(), 0), 0);
  // The open file's size, 0, is below what was read, so it is read again from offset 0, where
  // nothing is yet.
  EXPECT_THAT(Lines(*follower), IsEmpty());
  append(mPath, "six\n");
  EXPECT_THAT(Lines(*follower), ElementsAre("six"));
}

TEST_F(FileFollowerTest, ResumesAtItsPositionAndReadsTheRestOfAFileRotatedMeanwhile) {
  append(mPath, "");
  auto follower = open();
  append(mPath, "one\ntwo\npart");
  EXPECT_THAT(Lines(*follower), ElementsAre("one", "two"));
  // The offset is 8, after "two\n"; the pending "part" is not counted, which is why the resumed
  // read below yields "partial".
  const std::optional<FilePosition> saved = follower->position();
  ASSERT_TRUE(saved);
  EXPECT_EQ(ParseFilePosition(FormatFilePosition(*saved)), saved);
  follower.reset();

  // Same file: from the saved offset, the partial line included.
  append(mPath, "ial\n");
  follower = open(saved);
  EXPECT_THAT(Lines(*follower), ElementsAre("partial"));
  const std::optional<FilePosition> later = follower->position();
  follower.reset();

  // Rotated while stopped: the old file's rest first, then the new file from its start.
  append(mPath, "three\n");
  // The rotated name must start with the base name "app.log" for the saved inode to be found under
  // it.
  ASSERT_EQ(rename(mPath.c_str(), (mPath + "-20261207").c_str()), 0);
  append(mPath, "four\n");
  follower = open(later);
  EXPECT_THAT(Lines(*follower), ElementsAre("three", "four"));
  follower.reset();

  // Truncated while stopped: all of it is new.
  follower = open(later);
  EXPECT_THAT(Lines(*follower), ElementsAre("three", "four"));
  const std::optional<FilePosition> atEnd = follower->position();
  follower.reset();
  ASSERT_EQ(truncate(mPath.c_str(), 0), 0);
  append(mPath, "new\n");
  follower = open(atEnd);
  EXPECT_THAT(Lines(*follower), ElementsAre("new"));
}

TEST_F(FileFollowerTest, ReadsAFileThatAppearsLaterFromItsStart) {
  auto follower = open();
  EXPECT_THAT(Lines(*follower), IsEmpty());
  append(mPath, "first\nsecond\n");
  EXPECT_THAT(Lines(*follower), ElementsAre("first", "second"));
}

TEST_F(FileFollowerTest, CutsLinesOverTheLimitAndDropsTheirRest) {
  append(mPath, "");
  auto follower = open(std::nullopt, {}, 8);
  append(mPath, "12345678\n123456789abc\nok\n");
  // "12345678" is exactly the limit of 8 and stays whole; "123456789abc" is cut to its first 8
  // bytes and marked.
  EXPECT_THAT(Lines(*follower), ElementsAre("12345678", "!12345678", "ok"));
  // Longer than the limit with no line break yet: cut at once, the rest dropped when it comes.
  append(mPath, "abcdefghij");
  // Ten bytes without a break exceed 8, so the piece is cut now and "klm\n" is later dropped up to
  // its break.
  EXPECT_THAT(Lines(*follower), ElementsAre("!abcdefgh"));
  append(mPath, "klm\nnext\n");
  EXPECT_THAT(Lines(*follower), ElementsAre("next"));
}

TEST_F(FileFollowerTest, RefusesFilesOthersCouldWriteOrThatAreNoRegularFileOrLeadElsewhere) {
  testing::LogCapture log;
  const std::string elsewhere = mDirectory + "-other/secret";
  std::filesystem::create_directories(mDirectory + "-other");
  append(elsewhere, "secret\n");
  const std::tuple<const char*, std::function<void()>, std::string> cases[] = {
      {"group-writable",
       [&] {
         append(mPath, "x\n");
         chmod(mPath.c_str(), 0664);
       },
       "is writable by group or others"},
      {"fifo", [&] { mkfifo(mPath.c_str(), 0600); }, "is not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(mPath); }, "is not a regular file"},
      {"link outside", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), mPath.c_str()), 0); },
       "is a symbolic link to " + mDirectory + "-other/secret, outside"},
  };
  // Each follower starts with no file present, so the refusal is logged only when Lines opens what
  // make created.
  for (const auto& [name, make, refusal] : cases) {
    std::filesystem::remove_all(mPath);
    auto follower = open();
    make();
    EXPECT_THAT(Lines(*follower), IsEmpty()) << name;
    EXPECT_THAT(log.text(), HasSubstr(std::string("Log source app: refused ") + mPath)) << name;
    EXPECT_THAT(log.text(), HasSubstr(refusal)) << name;
  }

  // A link into an allowed directory is followed.
  std::filesystem::remove_all(mPath);
  auto follower = open(std::nullopt, {mDirectory + "-other"});
  ASSERT_EQ(symlink(elsewhere.c_str(), mPath.c_str()), 0);
  EXPECT_THAT(Lines(*follower), ElementsAre("secret"));
}

TEST(FilePosition, ReadsOnlyThreeDecimalNumbers) {
  EXPECT_EQ(ParseFilePosition("1 2 3"), (FilePosition{1, 2, 3}));
  for (const char* text :
       {"", "1 2", "1 2 3 ", "1  2 3", "-1 2 3", "1 2 x", "1 2 99999999999999999999"}) {
    EXPECT_EQ(ParseFilePosition(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tarvod
