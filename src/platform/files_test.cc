// The real file operations of saved state and the journal cursor: the order in which an
// atomic write reaches the disk, and which files the owner-only reader refuses. This binary
// defines fsync, rename and renameat2 itself, ahead of the C library's, to see the calls
// files.cc makes.
#include "platform/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/log_capture.h"

namespace {

// The fsync and rename calls made while a test records, in order, with the paths involved.
std::optional<std::vector<std::string>> gCalls;

std::string PathOf(int fd) {
  char target[4096];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  if (gCalls) gCalls->push_back("fsync " + PathOf(fd));
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (gCalls) gCalls->push_back(std::string("rename ") + from + " " + to);
  return renameat(AT_FDCWD, from, AT_FDCWD, to) == 0 ? 0 : -1;
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) noexcept {
  if (gCalls) {
    gCalls->push_back(std::string(flags == RENAME_EXCHANGE ? "exchange " : "renameat2 ") + from +
                      " " + to);
  }
  return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace tarvod {
namespace {

// A crash at any instant must leave the old copy or all of the new: the new bytes are synced
// before the rename makes them the file, and the directory after it, so that the rename
// itself survives.
TEST(Files, AReplacementSyncsTheNewCopyBeforeItsRenameAndTheDirectoryAfter) {
  testing::LogCapture capture(0);
  const std::string dir = capture.directory();
  const std::string path = dir + "/state";
  const std::tuple<const char*, std::function<Status()>, std::vector<std::string>> cases[] = {
      {"writeAtomically",
       [&] { return Files::Real().writeAtomically(path, "new"); },
       {"fsync " + path + ".new", "rename " + path + ".new " + path, "fsync " + dir}},
      {"rename",
       [&] {
         Files::Real().writeAtomically(dir + "/temp", "renamed");
         gCalls.emplace();
         return Files::Real().rename(dir + "/temp", path);
       },
       {"rename " + dir + "/temp " + path, "fsync " + dir}},
  };
  for (const auto& [name, replace, calls] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Files::Real().writeAtomically(path, "old").ok());
    gCalls.emplace();
    EXPECT_TRUE(replace().ok());
    EXPECT_EQ(*gCalls, calls);
    gCalls.reset();
  }
  EXPECT_EQ(testing::ReadWholeFile(path), "renamed");
}

// The metrics file is replaced without syncs every interval. An old file is exchanged with the
// new one rather than renamed over (on ext4 that would start writing the new one out at once),
// and then removed; what is no regular file is renamed over, or refused, as a rename does.
TEST(Files, AReplacementWithoutSyncsExchangesTheOldFileAndLeavesNothingBeside) {
  testing::LogCapture capture(0);
  const std::string dir = capture.directory();
  const std::string path = dir + "/tarvod.prom";
  const std::string target = dir + "/target";
  // What is at path before, the calls, and whether the content is replaced.
  const std::tuple<const char*, std::function<void()>, std::vector<std::string>, bool> cases[] = {
      {"old file",
       [&] { ASSERT_TRUE(Files::Real().writeAtomically(path, "old").ok()); },
       {"exchange " + path + ".new " + path},
       true},
      {"nothing", [] {}, {"rename " + path + ".new " + path}, true},
      {"link",
       [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
       {"rename " + path + ".new " + path},
       true},
      {"directory",
       [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       {"rename " + path + ".new " + path},
       false},
  };
  ASSERT_TRUE(Files::Real().writeAtomically(target, "target").ok());
  for (const auto& [name, plant, calls, replaced] : cases) {
    SCOPED_TRACE(name);
    unlink(path.c_str());
    rmdir(path.c_str());
    plant();
    gCalls.emplace();
    EXPECT_EQ(Files::Real().replaceContent(path, "new", 0644).ok(), replaced);
    EXPECT_EQ(*gCalls, calls);
    gCalls.reset();
    if (replaced) {
      EXPECT_EQ(testing::ReadWholeFile(path), "new");
    }
    EXPECT_EQ(access((path + ".new").c_str(), F_OK), -1);
  }
  struct stat info {};
  EXPECT_TRUE(stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  EXPECT_EQ(testing::ReadWholeFile(target), "target");
}

// The metrics file is read by another user: the mode asked for holds whatever the umask.
TEST(Files, WritesAtomicallyWithTheModeAskedFor) {
  testing::LogCapture capture(0);
  const std::string path = capture.directory() + "/tarvod.prom";
  const mode_t old = umask(077);
  const Status written = Files::Real().writeAtomically(path, "text", 0644);
  umask(old);
  ASSERT_TRUE(written.ok()) << written.what();
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_TRUE(Files::Real().writeAtomically(path, "state").ok());
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Saved state and the journal cursor are read with readOwnedFile: whatever else sits at their
// paths may have been planted by another user. Root only, to give a file to another user.
TEST(Files, ReadsOnlyARegularFileOfItsOwnUserReachedWithoutALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testing::LogCapture capture(0);
  const std::string dir = capture.directory();
  const std::string own = dir + "/original";
  ASSERT_TRUE(Files::Real().writeAtomically(own, "ours").ok());
  // What is made at the path (0 on success) and the error of the read (0: read).
  const std::tuple<const char*, std::function<int(const std::string&)>, int> cases[] = {
      {"own", [&](const std::string& p) { return link(own.c_str(), p.c_str()); }, 0},
      {"another user's",
       [](const std::string& p) {
         return Files::Real().writeAtomically(p, "planted").ok() ? chown(p.c_str(), 65534, 65534)
                                                                 : -1;
       },
       EPERM},
      {"a link to our own", [&](const std::string& p) { return symlink(own.c_str(), p.c_str()); },
       ELOOP},
      {"a pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }, EPERM},
  };
  for (const auto& [name, make, error] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    ASSERT_EQ(make(path), 0);
    const Result<std::string> read = Files::Real().readOwnedFile(path);
    EXPECT_EQ(read.ok() ? 0 : read.status().error(), error);
    EXPECT_EQ(read.ok() ? read.value() : "", error ? "" : "ours");
  }
}

}  // namespace
}  // namespace tarvod
