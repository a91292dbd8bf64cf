// Every text every action shows in the error log, with a keychain value in it: the value never
// reaches the error log (nor a dry run's description, nor a log action's output), while the
// action itself uses the real value. Event text that equals a password is shown as it is.
// Against a real store file and, for runcommand, real children: the tests run as root, as the
// daemon does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "actions/debug_dump.h"
#include "actions/log_action.h"
#include "actions/post_notification.h"
#include "actions/run_command_action.h"
#include "actions/send_email_action.h"
#include "platform/structured_log.h"
#include "platform/testing/fake_notification_center.h"
#include "platform/testing/fake_process_launcher.h"
#include "platform/testing/log_capture.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// Every action runs as a rule of this file, which is passed as the file path to substitution.
constexpr const char* kRulesFile = "/rules/secrets.plist";
const std::string kSecret = "Sw0rdf1sh-77";
// A reference to the first stored item (service mail.example.com, account relay), whose password
// is kSecret.
const std::string kKey = "${keychain:relay@mail.example.com}";
// Where a path with the secret in it cannot be opened, created or entered.
const std::string kNowhere = "/nonexistent/" + kKey;

// Each test gets a fresh store file, structured log file, context and fake notification centre and
// mail launcher.
class KeychainMaskingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store lives in the capture's directory, next to the log action's output and the
    // structured records.
    const std::string store = capture_.directory() + "/system.keychain";
    const auto item = [](const char* service, const char* account, const std::string& password) {
      return Value(Dictionary{{"service", service}, {"account", account}, {"password", password}});
    };
    // The second item's password begins with "de:", so the recipient case exercises
    // AddressLanguage on a keychain value: the colon at index 2 splits off "de".
    std::ofstream(store) << *plist::WriteXmlPropertyList(Value(
        Array{item("mail.example.com", "relay", kSecret), item("lang", "a", "de:Lang-Secret")}));
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    // chown to uid 0 fails unless the test runs as root, and the failed ASSERT ends SetUp.
    ASSERT_EQ(chown(store.c_str(), 0, 0), 0);
    records_ = capture_.directory() + "/records.jsonl";
    // kvlog records go to records_ so that they can be searched for the secret; TearDown points
    // the log back at "" so that later tests do not write there.
    ConfigureStructuredLog(records_);
    context_ = std::make_unique<Context>(
        std::make_shared<VariableStore>(), std::make_shared<Rulebase>(),
        Dictionary{{"eventType", "t"}, {"eventDetails", Dictionary{{"host", "a:b"}}}},
        std::make_shared<Keychain>(store));
    // The mail handler reaches both programs only through mailLauncher_, so nothing is sent.
    sendMail_.setPrograms(MailPrograms{"/usr/bin/mail", "/usr/libexec/tarvod/femail"});
  }
  void TearDown() override { ConfigureStructuredLog(""); }

  // Performs the action, then describes it, as a rule of kRulesFile.
  void Run(Action& handler, const Dictionary& action) {
    const Dictionary rule{{"filePath", kRulesFile}};
    // The name and path are views of kRulesFile and a literal, both alive for the whole test.
    const FiredRule fired{rule, "secrets", kRulesFile};
    handler.perform(action, fired, *context_);
    // A dry run that fails adds an empty line instead of nothing, so description_ gathers every
    // case for the single check after the loop.
    description_ += handler.describe(action, fired, *context_).value_or("") + "\n";
  }

  testing::LogCapture capture_{6};
  std::string records_;
  std::unique_ptr<Context> context_;
  std::string description_;
  FakeNotificationCenter center_;
  FakeProcessLauncher mailLauncher_;
  SendEmailAction sendMail_{mailLauncher_, false};
};

// The cases run one after another on one capture, so the shape checks after the loop see every
// case's messages together.
TEST_F(KeychainMaskingTest, NoTextAnActionShowsEverCarriesAKeychainValue) {
  const std::string dir = capture_.directory();
  // A plain address and one built from the reference, used both as recipients and as copies.
  const Value list{Array{Value("first@example.com"), Value(kKey + "@example.com")}};
  LogAction log;
  RunCommandAction run{ProcessLauncher::Real()};
  PostNotificationAction post{center_};
  DebugDumpAction dump;
  SendEmailAction page{mailLauncher_, true};
  // Each entry holds the label printed on failure, the handler, and the action it performs;
  // failing paths, such as kNowhere, user, group and timeout, are included so that error messages
  // are masked too.
  const std::tuple<const char*, Action&, Dictionary> cases[] = {
      {"log message to a file", log, {{"message", "m " + kKey}, {"logPath", dir + "/out.log"}}},
      {"log to a file that cannot be opened", log, {{"message", "m"}, {"logPath", kNowhere}}},
      {"syslog message", log, {{"message", kKey}, {"logType", "syslog"}}},
      {"kvlog details",
       log,
       {{"message", "m" + kKey},
        {"logType", "kvlog"},
        {"details",
         Dictionary{{kKey, Value(kKey)}, {"n", Value("${keychain:relay@mail.example.com%d}")}}}}},
      {"command that cannot be executed", run, {{"command", kNowhere}}},
      {"arguments",
       run,
       {{"command", "/bin/sh"}, {"arguments", Array{Value("-c"), Value("exit 2"), Value(kKey)}}}},
      {"argument alone", run, {{"command", "/bin/sh"}, {"arguments", Value("-c exit 2 " + kKey)}}},
      {"user", run, {{"command", "/bin/true"}, {"user", kKey}}},
      {"group", run, {{"command", "/bin/true"}, {"group", kKey}}},
      {"stdinPath", run, {{"command", "/bin/true"}, {"stdinPath", kNowhere}}},
      {"stdoutPath", run, {{"command", "/bin/true"}, {"stdoutPath", kNowhere}}},
      {"stderrPath", run, {{"command", "/bin/true"}, {"stderrPath", kNowhere}}},
      {"workingDirectory", run, {{"command", "/bin/true"}, {"workingDirectory", kNowhere}}},
      {"timeout", run, {{"command", "/bin/true"}, {"timeout", kKey}}},
      {"environment", run, {{"command", "/bin/true"}, {"environment", Dictionary{{"PW", kKey}}}}},
      {"recipients and copies, local",
       sendMail_,
       {{"recipientAddresses", list}, {"ccAddresses", list}, {"subject", kKey}, {"message", kKey}}},
      {"recipients and copies, relayed",
       sendMail_,
       {{"recipientAddresses", list},
        {"ccAddresses", list},
        {"subject", "s " + kKey},
        {"message", kKey},
        {"relayHost", kKey + ".example.com"},
        {"adminEmail", kKey + "@example.com"}}},
      {"recipients that are dropped",
       sendMail_,
       {{"recipientAddresses", Array{Value("-" + kKey), Value(kKey + "\r\nBcc: x@example.com")}},
        {"message", "m"}}},
      {"sender that is dropped",
       sendMail_,
       {{"recipientAddresses", "a@example.com"},
        {"relayHost", "relay.example.com"},
        {"adminEmail", kKey + "\r\nBcc: x@example.com"},
        {"message", "m"}}},
      {"recipient whose keychain value begins with a language",
       sendMail_,
       {{"recipientAddresses", "${keychain:a@lang}@example.com"}, {"message", "m"}}},
      {"page", page, {{"recipientAddresses", kKey}, {"message", kKey}}},
      {"notification",
       post,
       {{"name", kKey}, {"message", kKey}, {"details", Dictionary{{kKey, Value(kKey)}}}}},
      {"debugdump all", dump, {{"data", "all"}}},
      {"debugdump globals", dump, {{"data", "globals"}}},
  };
  // A variable assigned a keychain value (under a name made of one, too), for the dumps.
  context_->setVariableValue(Value("pw " + kKey), "global:pw", kRulesFile);
  // The reference as a variable name checks that dumps also mask keys, not only values.
  context_->setVariableValue(Value("x"), "global:" + kKey, kRulesFile);
  for (const auto& [what, handler, action] : cases) {
    // The offset is taken before each run, so text below holds only this case's output.
    const size_t logged = capture_.text().size();
    Run(handler, action);
    const std::string text = capture_.text().substr(logged);
    EXPECT_THAT(text, Not(HasSubstr(kSecret))) << what;
    EXPECT_THAT(text, Not(HasSubstr("Lang-Secret"))) << what;
    // Each case must log something: an empty slice would pass the two secret checks without
    // showing any masking.
    EXPECT_NE(text, "") << what;
  }
  // The whole capture, across all cases, for the checks on each message's masked shape.
  const std::string written = capture_.text();
  EXPECT_THAT(description_, Not(HasSubstr(kSecret)));
  // Only the first case writes out.log; the log action's file output is masked as its log line is.
  EXPECT_THAT(testing::ReadWholeFile(dir + "/out.log"), Not(HasSubstr(kSecret)));
  EXPECT_THAT(testing::ReadWholeFile(records_), Not(HasSubstr(kSecret)));
  // Only the notification case posts, so this loop checks the one posting.
  for (const Notification& posted : center_.posted()) {
    // The notification itself carries the real values.
    EXPECT_EQ(posted.name, kSecret);
    // The details key was the reference itself, so the posted dictionary is keyed by the secret.
    EXPECT_EQ(*posted.userInfo->findString(kSecret), kSecret);
    // What the center logs should the bus refuse it.
    ASSERT_TRUE(posted.shown.has_value());
    // The pair the centre would log holds the masked name and message, not the real ones.
    EXPECT_EQ(posted.shown->first, "<keychain value>");
    EXPECT_EQ(posted.shown->second, "<keychain value>");
  }
  // The masking keeps each message's shape: every case's message was written.
  for (const std::string& line : std::initializer_list<std::string>{
           "LOG: Cannot open /nonexistent/<keychain value> errno = 2 (No such file or directory)",
           "DoRunAction: The value for timeout is not a number of seconds: <keychain value>",
           "DoRunAction (child): chdir to /nonexistent/<keychain value> failed",
           "DoRunAction: /nonexistent/<keychain value> exited with status 2",
           "    Executing command:\n      /bin/sh \"-c\" \"exit 2\" \"<keychain value>\"",
           "    Executing command:\n      /bin/sh \"-c exit 2 <keychain value>\"",
           "DoRunAction: /bin/sh exited with status 2",
           "DoRunAction: User '" + kKey + "' not found. Aborting action",
           "DoRunAction: Group '" + kKey + "' not found. Aborting action",
           "DoLogAction: logMessage is [m<keychain value>]",
           "    Recipients: <keychain value>",
           "\tProcessing language <keychain value> using bundle  and table ",
           "    Relay Host: <keychain value>",
           "    Headers: To: <keychain value>\nCc: <keychain value>\nSubject: <keychain value>\n",
           "SendMail: Dropping the address '<keychain value>': it holds a line break",
           "SendMail: Dropping the address '<keychain value>': the mail command would read it as "
           "an option",
           "SendMail: Dropping the sender '<keychain value>': it holds a line break",
           "DoNotificationAction: name = <keychain value> message = <keychain value> details = {",
           "\"<keychain value>\" = \"<keychain value>\";",
           "pw = \"pw <keychain value>\";"}) {
    // Each expected line is the masked form of one case's message; the user and group lines show
    // the reference text as written, not the placeholder.
    EXPECT_THAT(written, HasSubstr(line));
  }
  // The three redirect cases fail in the child, each with errno 2 for the missing directory.
  for (const char* stream : {"stdin", "stdout", "stderr"}) {
    EXPECT_THAT(written, HasSubstr(std::string("DoRunAction (child): Redirect of ") + stream +
                                   " to /nonexistent/<keychain value> failed errno = 2"));
  }
}

// The fake launchers record each request instead of starting a program, so the real substituted
// values can be read back.
TEST_F(KeychainMaskingTest, CommandsAndMailGetTheRealValue) {
  FakeProcessLauncher launcher;
  RunCommandAction run{launcher};
  Run(run, Dictionary{{"command", "/bin/echo"},
                      {"arguments", Array{Value("--password=" + kKey)}},
                      {"environment", Dictionary{{"PW", kKey}}}});
  ASSERT_EQ(launcher.requests.size(), 1u);
  // Element 1 holds the single argument given, fully substituted.
  EXPECT_EQ(launcher.requests[0].arguments.at(1), "--password=" + kSecret);
  // The environment holds only the one entry the action names.
  EXPECT_EQ(launcher.requests[0].environment->at(0), "PW=" + kSecret);

  Run(sendMail_, Dictionary{{"recipientAddresses", "a@example.com"},
                            {"relayHost", "relay.example.com"},
                            {"subject", "s"},
                            {"message", "code " + kKey}});
  ASSERT_EQ(mailLauncher_.requests.size(), 1u);
  // The mail body handed to the program carries the secret, while the check below shows the log
  // still does not.
  EXPECT_THAT(*mailLauncher_.requests[0].input, HasSubstr("code " + kSecret));
  // The capture covers both runs, the command and the mail.
  EXPECT_THAT(capture_.text(), Not(HasSubstr(kSecret)));
}

// Masking by content would answer guesses: an event naming the password would come back as
// the placeholder. Only what came from the keychain is masked.
TEST_F(KeychainMaskingTest, EventTextEqualToAPasswordIsShownAsItIs) {
  // A sender's guess, right this time.
  context_->setEvent(
      Dictionary{{"eventType", "t"}, {"eventDetails", Dictionary{{"guess", kSecret}}}});
  const std::string out = capture_.directory() + "/out.log";
  LogAction log;
  // The event value appears twice around the reference; only the reference's part is masked, as
  // the file check shows: secret, placeholder, secret.
  Run(log, Dictionary{{"message", "${event:guess} " + kKey + " ${event:guess}"}, {"logPath", out}});
  // A variable set from event text keeps the secret shown; one set from the reference is masked.
  context_->setVariableValue(Value("${event:guess}"), "global:guessed", kRulesFile);
  context_->setVariableValue(Value(kKey), "global:known", kRulesFile);
  EXPECT_EQ(testing::ReadWholeFile(out), kSecret + " <keychain value> " + kSecret + "\n");
  const std::string text = capture_.text();
  EXPECT_THAT(text, HasSubstr("DoLogAction: logMessage is [" + kSecret + " <keychain value> " +
                              kSecret + "]"));
  // The guessed value came from the event, so its log line shows the secret itself.
  EXPECT_THAT(text, HasSubstr("  Set variable: guessed = " + kSecret + "\n"));
  EXPECT_THAT(text, HasSubstr("  Set variable: known = <keychain value>\n"));
  EXPECT_THAT(context_->variablesDescription(), HasSubstr("guessed = " + kSecret + ";"));
  EXPECT_THAT(context_->variablesDescription(), HasSubstr("known = \"<keychain value>\";"));
  // The event is posted, and dumped, as it came.
  PostNotificationAction post{center_};
  // Posting logs the event it came with, which brings the guess into the capture unmasked.
  Run(post, Dictionary{{"name", "n"}, {"message", "m"}});
  EXPECT_THAT(capture_.text(), HasSubstr("    guess = " + kSecret + ";\n"));
}

}  // namespace
}  // namespace tarvod
