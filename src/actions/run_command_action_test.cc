/*
 * Runs RunCommandAction against a fake launcher that records each LaunchRequest, each wait limit
 * and each termination instead of starting a process, while a log capture collects the messages
 * the tests search. Every test builds one context whose globals and event give the substitutions
 * known values, then calls Run, which completes the action and fires it from a fixed rule file.
 * The assertions read the recorded requests and waits, the log text and the returned outcome.
 */
#include "actions/run_command_action.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_queue.h"
#include "platform/testing/fake_process_launcher.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The same path goes into the rule dictionary and the FiredRule, so both name one file.
constexpr const char* kRulesFile = "/rules/commands.plist";

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<VariableStore>();
    // Known values for substitution: pair joins to "x,y", count gives "5" and dir gives "/srv".
    store->set(kGlobalsKey, Dictionary{{"pair", Array{Value("x"), Value("y")}},
                                       {"count", Value::Integer(5)},
                                       {"dir", Value("/srv")}});
    // The event's host holds a colon, so an argument drawn from it shows that resolved text is not
    // unescaped a second time.
    context_ = std::make_unique<Context>(store, std::make_shared<Rulebase>(),
                                         Dictionary{{"eventType", "t"}, {"host", "a:b"}});
  }
  ActionOutcome Run(Dictionary action) {
    // Every case leaves out the type; the action is taken by value, so the caller's dictionary
    // stays as it was.
    action.set("type", Value("runcommand"));
    const Dictionary rule{{"filePath", kRulesFile}};
    return handler_.perform(action, FiredRule{rule, "commands", kRulesFile}, *context_);
  }

  testing::LogCapture capture_{3};
  FakeProcessLauncher launcher_;
  RunCommandAction handler_{launcher_};
  std::unique_ptr<Context> context_;
};

TEST_F(RunCommandTest, OnlyACommandRunsAsUser99Group99InTheRootWithStreamsOnDevNull) {
  Run(Dictionary{{"command", "/bin/true"}, {"environment", Dictionary{}}});
  ASSERT_EQ(launcher_.requests.size(), 1u);
  const LaunchRequest& request = launcher_.requests[0];
  EXPECT_EQ(request.program, "/bin/true");
  EXPECT_THAT(request.arguments, ElementsAre("/bin/true"));
  EXPECT_FALSE(request.environment.has_value());  // an empty one is the daemon's own
  ASSERT_TRUE(request.identity.has_value());
  EXPECT_EQ(request.identity->uid, 99u);
  EXPECT_EQ(request.identity->gid, 99u);
  EXPECT_THAT(request.identity->groups, ElementsAre(99u));
  EXPECT_EQ(request.workingDirectory, "/");
  EXPECT_TRUE(request.chdirFailure.text.empty());
  // stdin opens read-only; stdout and stderr are created and appended to; all three are
  // non-blocking.
  const int flags[3] = {O_RDONLY | O_NONBLOCK, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK,
                        O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request.redirections[i].path, "/dev/null");
    EXPECT_EQ(request.redirections[i].flags, flags[i]);
    EXPECT_EQ(request.redirections[i].descriptor, -1);
  }
  EXPECT_EQ(request.redirections[1].mode, 0640u);
  EXPECT_EQ(request.redirections[0].failure.text,
            "DoRunAction (child): Redirect of stdin to /dev/null failed errno = ");
  // No timeout key and no default set, so the one wait has no limit.
  EXPECT_THAT(launcher_.waits, ElementsAre(std::nullopt));
}

TEST_F(RunCommandTest, BuildsTheArgumentsAndEnvironmentFromTheirResolvedValues) {
  Run(Dictionary{
      {"command", "/bin/echo\\:${global:count}"},
      {"arguments", Array{Value("${global:pair}"), Value("${global:count}"), Value("a\\:b"),
                          Value("${event:host}"), Value("in ${global:dir}"),
                          Value(Array{Value("p"), Value::Integer(2)})}},
      {"workingDirectory", "${global:dir}"},
      {"environment", Dictionary{{"PATH", "/bin"}, {"N", "${global:count}"}}},
  });
  ASSERT_EQ(launcher_.requests.size(), 1u);
  const LaunchRequest& request = launcher_.requests[0];
  ASSERT_TRUE(request.environment.has_value());
  EXPECT_THAT(*request.environment, ElementsAre("PATH=/bin", "N=5"));
  // The command keeps its escape; every string argument loses it; arrays are joined.
  EXPECT_EQ(request.program, "/bin/echo\\:5");
  EXPECT_THAT(request.arguments,
              ElementsAre("/bin/echo\\:5", "x,y", "5", "a:b", "a:b", "in /srv", "p,2"));
  EXPECT_EQ(request.workingDirectory, "/srv");
  // With the root as directory the chdir message stays empty (see the first test); here it names
  // the resolved directory.
  EXPECT_EQ(request.chdirFailure.text, "DoRunAction (child): chdir to /srv failed");
  // The trace shows each argument's text form, an array's over several lines.
  EXPECT_THAT(capture_.text(),
              HasSubstr("    Executing command:\n      /bin/echo\\:5 \"(\n    x,\n    y\n)\" "
                        "\"5\" \"a:b\" \"a:b\" \"in /srv\""));
}

TEST_F(RunCommandTest, EndsTheActionWithoutAChildOnEveryFailureBeforeTheStart) {
  // Each case fails at a different step before launching: user look-up, group look-up,
  // substitution in a stream path, and a missing command.
  const std::pair<Dictionary, const char*> cases[] = {
      {Dictionary{{"command", "/bin/true"}, {"user", "tarvod-no-such-user"}},
       "DoRunAction: User 'tarvod-no-such-user' not found. Aborting action\n"},
      {Dictionary{{"command", "/bin/true"}, {"group", "tarvod-no-such-group"}},
       "DoRunAction: Group 'tarvod-no-such-group' not found. Aborting action\n"},
      {Dictionary{{"command", "/bin/true"}, {"stdoutPath", "out ${p"}},
       "Error: Unterminated token"},
      {Dictionary{{"arguments", Array{Value("a")}}}, "DoRunAction: No command to run."},
  };
  for (const auto& [action, message] : cases) {
    Run(action);
    EXPECT_THAT(capture_.text(), HasSubstr(message));
  }
  // Checked after all four cases, so no case may reach the launcher.
  EXPECT_TRUE(launcher_.requests.empty());
}

TEST_F(RunCommandTest, TakesTheUsersGroupsWithTheChosenGroup) {
  // Root as both user and group: the chosen group leads the supplementary list.
  Run(Dictionary{{"command", "/bin/true"}, {"user", "root"}, {"group", "root"}});
  ASSERT_EQ(launcher_.requests.size(), 1u);
  const Identity& identity = *launcher_.requests[0].identity;
  EXPECT_EQ(identity.uid, 0u);
  EXPECT_EQ(identity.gid, 0u);
  ASSERT_FALSE(identity.groups.empty());
  EXPECT_EQ(identity.groups.front(), 0u);
  // The group default does not follow the user.
  Run(Dictionary{{"command", "/bin/true"}, {"user", "root"}});
  EXPECT_EQ(launcher_.requests[1].identity->gid, 99u);
  EXPECT_EQ(launcher_.requests[1].identity->groups.front(), 99u);
}

// runsForever makes every limited wait run out, so each one ends in a termination.
TEST_F(RunCommandTest, EndsAProgramThatOutlivesItsLimitAndTakesTheDefaultWithoutOne) {
  launcher_.runsForever = true;
  handler_.setDefaultTimeout(30);
  Run(Dictionary{{"command", "/bin/sleep"}, {"timeout", "1.5"}});
  Run(Dictionary{{"command", "/bin/sleep"}});
  Run(Dictionary{{"command", "/bin/sleep"}, {"timeout", Value::Integer(0)}});
  Run(Dictionary{{"command", "/bin/sleep"}, {"timeout", "soon"}});
  // Traced: "1.5" waits 1.5; no key takes the default 30; integer 0 waits without a limit; "soon"
  // is reported and falls back to 30. The three limited waits give the three terminations.
  EXPECT_THAT(launcher_.waits, ElementsAre(1.5, 30.0, std::nullopt, 30.0));
  EXPECT_EQ(launcher_.terminations, 3);
  const std::string log = capture_.text();
  EXPECT_THAT(log, HasSubstr("DoRunAction: /bin/sleep still running after 1.5 seconds; ending "
                             "its process group (SIGTERM, SIGKILL 2 seconds later)\n"));
  EXPECT_THAT(log, HasSubstr("DoRunAction: The value for timeout is not a number of seconds: "
                             "soon\n"));
}

// A start or a program may take any time: while the action is in either, the store stays
// reachable to the main thread (a stop saves the state).
TEST_F(RunCommandTest, TheLaunchAndTheWaitLeaveTheStoreReachable) {
  SerialQueue queue("test");
  int reachable = 0;
  // Another thread asks for exclusive use of the queue for up to 0.5 seconds; it gets it only
  // while the action is in a blocking section. The join holds the hook until the count is set.
  const auto tryStore = [&] {
    std::thread([&] { reachable += queue.runExclusive([] {}, 0.5) ? 1 : 0; }).join();
  };
  launcher_.duringLaunch = tryStore;
  launcher_.duringWait = tryStore;
  // Run must execute on the queue for its blocking sections to free it.
  queue.sync([&] { Run(Dictionary{{"command", "/bin/true"}}); });
  // One success during the launch and one during the wait.
  EXPECT_EQ(reachable, 2);
}

// A start that fails, and a program that ends with a failure status, fail the action; only
// the stop's refusal to start anything goes unreported.
TEST_F(RunCommandTest, AFailedStartOrStatusFailsTheAction) {
  EXPECT_EQ(Run(Dictionary{{"command", "/bin/true"}}), ActionOutcome::kDone);
  launcher_.status = 1;
  EXPECT_EQ(Run(Dictionary{{"command", "/bin/false"}}), ActionOutcome::kFailed);
  launcher_.failLaunch = true;
  // A start that fails must not be waited on: the wait count stays where it was.
  const size_t waits = launcher_.waits.size();
  EXPECT_EQ(Run(Dictionary{{"command", "/bin/true"}}), ActionOutcome::kFailed);
  EXPECT_EQ(launcher_.waits.size(), waits);
  // The expected text pairs errno 11 with strerror(EAGAIN).
  EXPECT_THAT(capture_.text(),
              HasSubstr("DoRunAction: /bin/true not started: clone failed errno = 11 (" +
                        std::string(std::strerror(EAGAIN)) + ")\n"));
  launcher_.failError = ECANCELED;
  // Only the text logged from here on is searched, so the earlier "not started" message does not
  // count.
  const size_t before = capture_.text().size();
  EXPECT_EQ(Run(Dictionary{{"command", "/bin/true"}}), ActionOutcome::kFailed);
  EXPECT_THAT(capture_.text().substr(before), ::testing::Not(HasSubstr("not started")));
}

}  // namespace
}  // namespace tarvod
