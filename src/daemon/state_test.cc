// Saved state: the merge at startup, the state/state_temp/state_prev files of each save and
// what every failure leaves on disk (in memory, with FakeFiles), then the real file system:
// a save killed at any instant, and a full disk.
#include "daemon/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "engine/testing/fake_actions.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_files.h"
#include "platform/testing/log_capture.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

using plist::Dictionary;
using plist::Value;

constexpr const char* kDir = "/state";
const std::string kState = std::string(kDir) + "/state";

Dictionary Config(int saveState = 1, const std::string& directory = kDir) {
  return Dictionary{{"saveState", Value::Integer(saveState)}, {"stateDirectory", directory}};
}

std::string Xml(const Dictionary& dictionary) {
  return *plist::WriteXmlPropertyList(Value(dictionary));
}

Dictionary Parsed(const std::string& bytes) {
  std::optional<Value> value = plist::ReadPropertyList(bytes);
  return value && value->isDictionary() ? value->dictionary() : Dictionary{};
}

class StateTest : public ::testing::Test {
 protected:
  void set(const char* file, const char* name, Value value) {
    engine_.withVariables([&](VariableStore& store) {
      Dictionary locals = store.findDictionary(file) ? *store.findDictionary(file) : Dictionary{};
      locals.set(name, std::move(value));
      store.set(file, Value(std::move(locals)));
    });
  }
  Dictionary store() {
    Dictionary copy;
    engine_.withVariables([&](VariableStore& store) { copy = store; });
    return copy;
  }
  std::string file(const char* name) { return files_.files[std::string(kDir) + "/" + name]; }
  bool has(const char* name) { return files_.exists(std::string(kDir) + "/" + name); }

  testing::LogCapture capture_{1};
  FakeClock clock_;
  Engine engine_{clock_, Dictionary{{"g", "initial"}}, InertActionTable()};
  FakeFiles files_;
};

TEST_F(StateTest, SavesReplaceStateAndKeepTheReplacedCopyAsStatePrev) {
  set("/rules/a.plist", "n", Value::Integer(1));
  SaveState(Config(), engine_, files_);
  EXPECT_TRUE(files_.directories.contains(kDir));
  const std::string first = file("state");
  EXPECT_EQ(Parsed(first), store());
  EXPECT_FALSE(has("state_temp"));
  EXPECT_FALSE(has("state_prev"));

  files_.files[std::string(kDir) + "/state_prev"] = "stale";
  set("/rules/a.plist", "n", Value::Integer(2));
  SaveState(Config(), engine_, files_);
  EXPECT_EQ(file("state_prev"), first);
  EXPECT_EQ(Parsed(file("state")), store());
  EXPECT_FALSE(has("state_temp"));
  EXPECT_EQ(capture_.text(), "");
}

TEST_F(StateTest, RestoreMergesWholeEntriesAndTheStoreWins) {
  files_.files[kState] = Xml(Dictionary{{"_globals", Dictionary{{"g", "saved"}, {"h", "saved"}}},
                                        {"/rules/a.plist", Dictionary{{"n", Value::Integer(7)}}}});
  RestoreState(Config(), engine_, files_);
  const Dictionary restored = store();
  EXPECT_EQ(*restored.findDictionary("_globals"), (Dictionary{{"g", "initial"}}));
  EXPECT_EQ(*restored.findDictionary("/rules/a.plist"), (Dictionary{{"n", Value::Integer(7)}}));
}

// saveState 0 neither restores nor saves; it only creates the directory.
TEST_F(StateTest, RestoresAndSavesNothingWhenOff) {
  const Dictionary before = store();
  files_.files[kState] = Xml(Dictionary{{"/rules/b", Dictionary{}}});
  EXPECT_TRUE(RestoreState(Config(0), engine_, files_));
  EXPECT_EQ(store(), before);
  SaveState(Config(0), engine_, files_);
  EXPECT_TRUE(files_.directories.contains(kDir));
  EXPECT_EQ(files_.files.size(), 1u);
  EXPECT_EQ(capture_.text(), "");
}

// A state that does not load is the only copy of what the rules kept: it restores nothing,
// is renamed out of the next save's way and reported; the next save writes a new "state".
TEST_F(StateTest, AStateThatDoesNotLoadIsKeptAsideAndNeverOverwritten) {
  const std::string good = Xml(Dictionary{{"/rules/b", Dictionary{}}});
  // The file's bytes, the failure to read it ("foreign", "read" or "") and the reason logged.
  const std::tuple<std::string, const char*, std::string> cases[] = {
      {*plist::WriteXmlPropertyList(Value(plist::Array{Value("x")})), "",
       "its root is not a dictionary"},
      {"not a property list", "", "not a property list"},
      {"", "", "not a property list"},
      {good + std::string(kMaxStateBytes + 1 - good.size(), ' '), "",
       std::to_string(kMaxStateBytes + 1) + " bytes, more than the limit of " +
           std::to_string(kMaxStateBytes)},
      {good, "foreign", "read " + kState + " errno = 1"},
      {good, "read", "read " + kState + " errno = 5"},
  };
  const Dictionary before = store();
  size_t logged = 0;  // of the log, what earlier cases wrote
  for (const auto& [content, failure, reason] : cases) {
    SCOPED_TRACE(reason);
    FakeFiles files;
    files.files[kState] = content;
    if (std::string(failure) == "foreign") files.foreign.insert(kState);
    if (std::string(failure) == "read") files.failOn("read", kState);
    EXPECT_TRUE(RestoreState(Config(), engine_, files));
    EXPECT_EQ(store(), before);
    ASSERT_EQ(files.files.size(), 1u);
    const auto& [aside, bytes] = *files.files.begin();
    EXPECT_EQ(aside.rfind(kState + ".bad-", 0), 0u) << aside;
    EXPECT_TRUE(bytes == content);
    EXPECT_EQ(capture_.text().substr(logged), "RestoreState: " + kState + " cannot be restored (" +
                                                  reason + "); kept as " + aside + "\n");

    SaveState(Config(), engine_, files);
    EXPECT_TRUE(files.files[aside] == content);
    EXPECT_EQ(Parsed(files.files[kState]), store());
    logged = capture_.text().size();
  }
  // Once more within the same second: the earlier copy keeps its name.
  FakeFiles files;
  for (int i = 0; i < 2; ++i) {
    files.files[kState] = "bad " + std::to_string(i);
    RestoreState(Config(), engine_, files);
  }
  EXPECT_EQ(files.files.size(), 2u);

  // A missing file is no failure.
  logged = capture_.text().size();
  FakeFiles empty;
  EXPECT_TRUE(RestoreState(Config(), engine_, empty));
  EXPECT_EQ(capture_.text().substr(logged), "");
}

TEST_F(StateTest, AStateThatCanBeNeitherLoadedNorRenamedIsLeftInPlace) {
  files_.files[kState] = "not a property list";
  files_.failOn("rename", kState);
  EXPECT_FALSE(RestoreState(Config(), engine_, files_));
  SaveState(Config(), engine_, files_, false);
  EXPECT_EQ(file("state"), "not a property list");
  EXPECT_EQ(files_.files.size(), 1u);
  EXPECT_EQ(capture_.text(),
            "RestoreState: /state/state cannot be restored (not a property list) nor renamed "
            "(rename /state/state errno = 5); the next save leaves it in place\n"
            "SaveState: not saved: /state/state, which could not be restored, stays in place\n");
}

// A state a start would not read back is not written, and the previous copy stays.
TEST_F(StateTest, AStateOverTheLimitIsNotSavedAndThePreviousCopyStays) {
  files_.files[kState] = "previous";
  set("/rules/a.plist", "text", Value(std::string(kMaxStateBytes, 'x')));
  SaveState(Config(), engine_, files_);
  EXPECT_EQ(file("state"), "previous");
  EXPECT_FALSE(has("state_temp"));
  EXPECT_THAT(capture_.text(),
              ::testing::MatchesRegex("SaveState: not saved: the state data has [0-9]+ bytes, "
                                      "more than the limit of " +
                                      std::to_string(kMaxStateBytes) +
                                      "; /state/state keeps the previous copy\n"));
}

TEST_F(StateTest, AnUnserialisableStoreFailsWholeAndKeepsThePreviousFile) {
  files_.files[kState] = "previous";
  set("/rules/a.plist", "bad", Value(std::string("nul\0inside", 10)));
  SaveState(Config(), engine_, files_);
  EXPECT_EQ(file("state"), "previous");
  EXPECT_EQ(capture_.text(), "Failed to prepare the state data for saving\n");
}

TEST_F(StateTest, EveryFailedStepLeavesACompleteStateFile) {
  const std::string dir = std::string(kDir) + "/";
  // The step that fails, on which file, and what state_temp holds afterwards: "" none, "new"
  // the new copy.
  for (const auto& [op, path, temp] :
       {std::tuple{"write", "state_temp", ""}, std::tuple{"link", "state", "new"},
        std::tuple{"rename", "state_temp", "new"}, std::tuple{"write", "state", ""}}) {
    SCOPED_TRACE(std::string(op) + " " + path);
    FakeFiles files;
    const bool first = std::string(op) == "write" && std::string(path) == "state";
    if (!first) files.files[dir + "state"] = "old";
    files.failOn(op, dir + path);
    SaveState(Config(), engine_, files);
    EXPECT_EQ(files.files.contains(dir + "state") ? files.files[dir + "state"] : "none",
              first ? "none" : "old");
    EXPECT_EQ(files.files.contains(dir + "state_temp"), *temp != '\0');
  }
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += "Failed to save the state data\n";
  EXPECT_EQ(capture_.text(), expected);
}

// A child saves a growing store over and over on the real file system; it is killed at a
// random instant, and "state" must then parse whole and hold one of the saves.
TEST(StateOnDisk, AKilledSaveAlwaysLeavesACompleteStateFile) {
  testing::LogCapture capture(0);
  const std::string dir = capture.directory() + "/state";
  std::mt19937 random(12345);
  int64_t lastSeen = -1;
  for (int round = 0; round < 200; ++round) {
    // The child says when its first save is done, so that each kill lands in a later save
    // however slowly the child starts (sanitizers, a loaded machine).
    int saved[2];
    ASSERT_EQ(pipe(saved), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(saved[0]);
      FakeClock clock;
      // A large value so that each save takes long enough to be cut in the middle.
      Engine engine(clock, Dictionary{{"padding", std::string(256 * 1024, 'p')}},
                    InertActionTable());
      for (int64_t n = 0;; ++n) {
        engine.withVariables([&](VariableStore& store) {
          store.set("/rules/a.plist", Value(Dictionary{{"n", Value::Integer(n)}}));
        });
        SaveState(Config(1, dir), engine, Files::Real());
        if (n == 0) {
          (void)!write(saved[1], "s", 1);
          close(saved[1]);
        }
      }
    }
    close(saved[1]);
    char mark;
    ASSERT_EQ(read(saved[0], &mark, 1), 1) << "the child made no save in round " << round;
    close(saved[0]);
    usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    Result<std::string> bytes = Files::Real().readOwnedFile(dir + "/state");
    ASSERT_TRUE(bytes.ok()) << "state vanished after round " << round;
    const Dictionary savedState = Parsed(bytes.value());
    ASSERT_NE(savedState.findDictionary("/rules/a.plist"), nullptr) << "round " << round;
    lastSeen = savedState.findDictionary("/rules/a.plist")->find("n")->integerValue();
  }
  EXPECT_GE(lastSeen, 0);
}

// A tmpfs too small for the new copy, in a private mount namespace (root only).
TEST(StateOnDisk, AFullDiskKeepsTheOldCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture capture(1);
  const std::string dir = capture.directory() + "/small";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mkdir(dir.c_str(), 0700) != 0 || mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k")) {
      _exit(2);
    }
    FakeClock clock;
    Engine engine(clock, Dictionary{{"small", "x"}}, InertActionTable());
    SaveState(Config(1, dir), engine, Files::Real());
    const std::string old = Files::Real().readOwnedFile(dir + "/state").value();
    engine.withVariables([](VariableStore& store) {
      store.set("/big", Value(Dictionary{{"v", std::string(128 * 1024, 'b')}}));
    });
    SaveState(Config(1, dir), engine, Files::Real());
    const Result<std::string> now = Files::Real().readOwnedFile(dir + "/state");
    _exit(now.ok() && now.value() == old ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(capture.text(), "Failed to save the state data\n");
}

}  // namespace
}  // namespace tarvod
