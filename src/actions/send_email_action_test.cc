/*
 * Checks the mail action in two layers. Table tests cover the free helpers (recipient flattening,
 * encoded words and addresses, short bodies, repeated addresses). Fixture tests drive send()
 * through a fake process launcher and a fake clock, then inspect each recorded launch request
 * (program, arguments, environment, input, redirections) and the captured log. Within a test, the
 * calls share one handler, so held-back mail state carries from one Send to the next and their
 * order matters.
 */
#include "actions/send_email_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_process_launcher.h"
#include "platform/testing/log_capture.h"

namespace tarvod {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Serves both as the rule's filePath and as the store key under which file variables are looked
// up, as the relay host test shows by storing them there.
constexpr const char* kRulesFile = "/rules/mail.plist";

// Only the nesting warning is expected for the last case, checked by address. In the third case
// "\:" becomes ":" only when the pair ends within the first six characters, so "abcd\:x" is
// unescaped and "abcde\:x" is not.
TEST(SendEmail, FlattensNestedCommaSeparatedListsAndUnescapesOnlyAPrefixColon) {
  const Array levelFour{Array{Array{Array{Value("deep4@x.com")}}}};
  const Array levelFive{Array{Array{Array{Array{Value("deep5@x.com")}}}}};
  struct Case {
    Array list;
    std::vector<std::string> addresses;
  } cases[] = {
      {{Value(" a@x.com,b@y.com ,\nc@z.com ")}, {"a@x.com", "b@y.com", "c@z.com"}},
      {{Value("a@x.com,"), Value::Integer(4)}, {"a@x.com", ""}},
      {{Value("fr\\:a@x.fr"), Value("abcd\\:x"), Value("abcde\\:x"), Value("a\\:b\\:c\\:d")},
       {"fr:a@x.fr", "abcd:x", "abcde\\:x", "a:b:c\\:d"}},
      {{Value("top@x.com"), Value(levelFour), Value(levelFive)}, {"top@x.com", "deep4@x.com"}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the nesting warning of one case cannot leak into the next.
    testing::LogCapture capture(1);
    EXPECT_THAT(FlattenRecipients(c.list), ElementsAreArray(c.addresses));
    EXPECT_EQ(capture.text().find("too many levels of nesting") != std::string::npos,
              &c == &cases[3]);
  }
}

TEST(SendEmail, EncodesOnlyTheWordsThatNeedItInWordsOfAtMost75Characters) {
  using enum HeaderText;
  // e is "é" in UTF-8, two bytes, which encodes as "=C3=A9".
  const std::string e = "\xC3\xA9", a60(60, 'a'), b20(20, 'b');
  // The fold case: starting at column 9, the 60 a's end at 69, and one space plus 20 b's would
  // reach 90, past 76, so the break goes between the words. In a phrase, CR and LF each become an
  // encoded space ("__"), whereas a subject keeps them as =0D=0A. "J. Doe" is encoded in a phrase
  // because "." is not an atom character.
  const std::tuple<std::string, HeaderText, std::optional<size_t>, std::string> cases[] = {
      {"Alert", kUnstructured, {}, "Alert"},
      {"", kUnstructured, {}, ""},
      {"Disk full", kUnstructured, 9, "Disk full"},
      {"x=1 y: 50% used.", kUnstructured, 9, "x=1 y: 50% used."},
      {"Caf" + e + " au lait", kUnstructured, 9, "=?UTF-8?Q?Caf=C3=A9?= au lait"},
      {"on caf" + e + " caf" + e + " now", kPhrase, {}, "on =?UTF-8?Q?caf=C3=A9_caf=C3=A9?= now"},
      {"a?b\tc\r\nd_", kUnstructured, {}, "=?UTF-8?Q?a=3Fb=09c=0D=0Ad=5F?="},
      {"a\r\nb", kPhrase, {}, "=?UTF-8?Q?a__b?="},
      {" lead", kUnstructured, {}, "=?UTF-8?Q?_lead?="},
      {"two  spaces", kUnstructured, {}, "=?UTF-8?Q?two__spaces?="},
      {"=?x?= y", kUnstructured, {}, "=?UTF-8?Q?=3D=3Fx=3F=3D?= y"},
      {"Ops Team", kPhrase, {}, "Ops Team"},
      {"J. Doe", kPhrase, {}, "=?UTF-8?Q?J=2E?= Doe"},
      // Folded before a word that would pass 76 characters, never inside one.
      {a60 + " " + b20, kUnstructured, 9, a60 + "\n " + b20},
      {a60 + " " + b20, kUnstructured, {}, a60 + " " + b20},
  };
  for (const auto& [text, kind, fold, encoded] : cases) {
    EXPECT_EQ(EncodedWords(text, kind, fold), encoded) << text;
  }

  // 120 three-byte characters: words of whole characters, each line within 76 characters.
  std::string japanese;
  // 360 bytes, each of which encodes to three characters "=XX", so one character costs nine.
  for (int i = 0; i < 120; ++i) japanese += "\xE3\x83\x87";
  for (const std::optional<size_t> fold : {std::optional<size_t>(9), std::optional<size_t>()}) {
    const std::string encoded = EncodedWords(japanese, kUnstructured, fold);
    std::string decoded;
    size_t column = fold.value_or(0);
    for (size_t at = 0; at < encoded.size();) {
      // The search starts past the 10-character prefix because its last "?" followed by the first
      // "=XX" would otherwise match "?=".
      const size_t end = encoded.find("?=", at + 10);
      ASSERT_EQ(encoded.compare(at, 10, "=?UTF-8?Q?"), 0) << encoded;
      EXPECT_LE(end + 2 - at, 75u);
      // The payload length being a multiple of nine shows no word splits a three-byte character.
      EXPECT_EQ((end - at - 10) % 9, 0u);  // whole characters
      for (size_t i = at + 10; i < end; i += 3) {
        // Decodes the word by reading the two hex digits after each "=".
        decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      }
      // Adds the word's length to the current line's column. Only folded output is held to 76.
      column += end + 2 - at;
      if (fold) {
        EXPECT_LE(column, 76u);
      }
      at = end + 2;
      if (at < encoded.size()) {
        const std::string separator = fold ? "\n " : " ";
        EXPECT_EQ(encoded.substr(at, separator.size()), separator);
        at += separator.size();
        // After a fold the continuation line starts with one space, so the next word begins at
        // column 1.
        column = 1;
      }
    }
    EXPECT_EQ(decoded, japanese);
  }

  const std::pair<std::string, std::string> addresses[] = {
      {"Ren" + e + " Dupont <r@x.fr>", "=?UTF-8?Q?Ren=C3=A9?= Dupont <r@x.fr>"},
      {"Ops Team <ops@x.com>", "Ops Team <ops@x.com>"},
      {"Bob<b@x.com>", "Bob <b@x.com>"},
      {"\"Doe, J\" <j@x.com>", "\"Doe, J\" <j@x.com>"},
      {" <n@x.com>", "<n@x.com>"},
      {"a <b> <c@x.com>", "a =?UTF-8?Q?=3Cb=3E?= <c@x.com>"},
      {"plain@x.com", "plain@x.com"},
  };
  for (const auto& [address, encoded] : addresses) EXPECT_EQ(EncodedAddress(address), encoded);
}

TEST(SendEmail, ShortMessagesKeepAtMost159BytesOfWholeCharacters) {
  const std::string e = "\xC3\xA9";  // two bytes
  // 158 a's plus "é" is 160 bytes, so the whole "é" is dropped. With 157 a's, "é" fits exactly at
  // 159 bytes, so only the "b" is cut. An empty message still gets its newline.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(500, 'a'), std::string(159, 'a') + "\n"},
      {"ten chars!", "ten chars!\n"},
      {"", "\n"},
      {std::string(158, 'a') + e, std::string(158, 'a') + "\n"},
      {std::string(157, 'a') + e + "b", std::string(157, 'a') + e + "\n"},
  };
  for (const auto& [message, body] : cases) EXPECT_EQ(ShortMessageBody(message), body);
  // The empty string counts as an address too, so only its first occurrence stays.
  EXPECT_THAT(RemoveRepeatedAddresses({"a", "b", "a", "", "b", ""}), ElementsAre("a", "b", ""));
}

class SendEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<VariableStore>();
    // "evil" carries a CRLF and a Bcc header, for the forgery test; "host" supplies a
    // colon-bearing value for substitution.
    store_->set(kGlobalsKey, Dictionary{{"pair", Array{Value("p1@x.com"), Value("p2@x.com")}},
                                        {"evil", Value("x@y.com>\r\nBcc: spy@z.com")},
                                        {"host", Value("a:b")}});
    context_ = std::make_unique<Context>(store_, std::make_shared<Rulebase>(),
                                         Dictionary{{"eventType", "t"}});
    // The local program first, then the relay one, in MailPrograms order.
    handler_.setPrograms({"/bin/mail", "/bin/femail"});
  }
  int Send(const Dictionary& action, const char* rule = "mail",
           SendEmailAction* handler = nullptr) {
    // The rule dictionary names kRulesFile, so file variables resolve from the store entry of that
    // path.
    const Dictionary dictionary{{"filePath", kRulesFile}};
    return (handler ? *handler : handler_)
        .send(action, FiredRule{dictionary, rule, kRulesFile}, *context_);
  }
  // The argument vector after the program name.
  std::vector<std::string> Arguments(size_t i) const {
    // Element 0 is the program name.
    const auto& arguments = launcher_.requests.at(i).arguments;
    return {arguments.begin() + 1, arguments.end()};
  }

  // Declared before the launcher, clock and handler so that logging is captured from the handler's
  // construction on. The handler is declared after launcher_ and clock_ because it holds
  // references to both.
  testing::LogCapture capture_{3};
  FakeProcessLauncher launcher_;
  FakeClock clock_{1000};
  SendEmailAction handler_{launcher_, false, clock_};
  VariableStorePtr store_;
  std::unique_ptr<Context> context_;
};

TEST_F(SendEmailTest, RelayModeWritesTheHeaderBlockAnEmptyLineAndTheMessage) {
  // Level 5 produces the "Recipients:" and "Mail command:" lines checked below.
  SetDebugLevel(5);
  EXPECT_EQ(
      Send(Dictionary{{"recipientAddresses", Array{Value("a@x.com, b@x.com"), Value("a@x.com")}},
                      {"ccAddresses", "Ren\xC3\xA9 <r@x.com>"},
                      {"relayHost", "smtp.x.com:587"},
                      {"adminEmail", "root@x.com"},
                      {"subject", "Disk full on ${global:host}"},
                      {"message", "To: injected@x.com\nbody ${global:host}"}}),
      0);
  ASSERT_EQ(launcher_.requests.size(), 1u);
  const LaunchRequest& request = launcher_.requests[0];
  EXPECT_EQ(request.program, "/bin/femail");
  // Relay mode passes only "-t"; the sender travels as the From header.
  EXPECT_THAT(Arguments(0), ElementsAre("-t"));
  // SMTPHOST is the only environment entry.
  EXPECT_THAT(*request.environment, ElementsAre("SMTPHOST=smtp.x.com:587"));
  EXPECT_EQ(*request.input,
            "To: a@x.com,b@x.com\n"
            "Cc: =?UTF-8?Q?Ren=C3=A9?= <r@x.com>\n"
            "Subject: Disk full on a:b\n"
            "From: root@x.com\n"
            "\n"
            "To: injected@x.com\nbody a:b");
  EXPECT_EQ(request.redirections[1].descriptor, 1);
  EXPECT_NE(request.redirections[2].descriptor, 2);  // a pipe to the error log
  EXPECT_TRUE(testing::LinesInOrder(
      capture_.text(), {"    Recipients: a@x.com, b@x.com\n",
                        "    CC'd Recipients: =?UTF-8?Q?Ren=C3=A9?= <r@x.com>\n",
                        "    Relay Host: smtp.x.com:587\n", "    Admin EMail: root@x.com\n",
                        "    Headers: To: ", "    Mail command:\n      /bin/femail \"-t\"\n"}))
      << capture_.text();
}

TEST_F(SendEmailTest, RelayHostFallsBackToTheFileVariableThenTheGlobalOne) {
  // The action's relayHost, the file's variable, the global one, and the host ("": local mode).
  using Host = std::optional<std::string>;
  // The fourth case: an action value naming an undefined variable resolves to the global host, not
  // the file's. The last case: an empty file variable selects local mode even though a global host
  // is set.
  const std::tuple<Host, Host, Host, std::string> cases[] = {
      {std::nullopt, "file.x", "global.x", "file.x"},
      {std::nullopt, std::nullopt, "global.x", "global.x"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"${undefined}", "file.x", "global.x", "global.x"},
      {"key.x", "file.x", "global.x", "key.x"},
      {std::nullopt, "", "global.x", ""},
  };
  for (const auto& [key, fileVariable, globalVariable, expected] : cases) {
    launcher_.requests.clear();
    // Starts from a copy of the seeded globals so that pair, evil and host survive while relayHost
    // is replaced.
    Dictionary file, globals = store_->find(kGlobalsKey)->dictionary();
    if (fileVariable) file.set("relayHost", Value(*fileVariable));
    globals.erase("relayHost");
    if (globalVariable) globals.set("relayHost", Value(*globalVariable));
    store_->set(kRulesFile, file);
    store_->set(kGlobalsKey, globals);
    Dictionary action{{"recipientAddresses", "a@x.com"}};
    if (key) action.set("relayHost", Value(*key));
    Send(action);
    ASSERT_EQ(launcher_.requests.size(), 1u);
    EXPECT_EQ(launcher_.requests[0].program, expected.empty() ? "/bin/mail" : "/bin/femail");
    if (!expected.empty()) {
      EXPECT_THAT(*launcher_.requests[0].environment, ElementsAre("SMTPHOST=" + expected));
    }
  }
}

TEST_F(SendEmailTest, AddressesThatWouldForgeHeadersOrOptionsAreDropped) {
  Send(Dictionary{{"recipientAddresses", Array{Value("${global:evil}"), Value("ok@x.com")}},
                  {"ccAddresses", Array{Value("Line\nBreak <n@x.com>")}},
                  {"adminEmail", "root@x.com\nBcc: spy@z.com"},
                  {"relayHost", "smtp.x.com"}});
  ASSERT_EQ(launcher_.requests.size(), 1u);
  EXPECT_EQ(*launcher_.requests[0].input, "To: ok@x.com\nCc: =?UTF-8?Q?Line_Break?= <n@x.com>\n\n");
  const std::string log = capture_.text();
  EXPECT_THAT(log, HasSubstr("SendMail: Dropping the address 'x@y.com>\\r\\nBcc: spy@z.com'"));
  EXPECT_THAT(log, HasSubstr("SendMail: Dropping the sender 'root@x.com\\nBcc: spy@z.com'"));

  launcher_.requests.clear();
  // In local mode an address starting with "-" aborts the whole send, so nothing is launched.
  Send(Dictionary{{"recipientAddresses", "-oQ/tmp/x"}, {"message", "m"}});
  EXPECT_TRUE(launcher_.requests.empty());
  EXPECT_THAT(capture_.text(), HasSubstr("the mail command would read it as an option"));
}

TEST_F(SendEmailTest, FailuresAbortTheActionOrAreRemembered) {
  // A recipient list that is not an array, or a variable reference missing its "}", aborts with 1.
  // With no recipients at all, send returns 0 and launches nothing.
  EXPECT_EQ(Send(Dictionary{{"recipientAddresses", Value::Integer(3)}}), 1);
  EXPECT_THAT(capture_.text(), HasSubstr("The recipientAddresses key is not an array"));
  EXPECT_EQ(Send(Dictionary{{"ccAddresses", Array{Value("${global:pair")}}}), 1);
  EXPECT_EQ(Send(Dictionary{}), 0);
  EXPECT_THAT(capture_.text(), HasSubstr("Skipping sending mail message because there are no "
                                         "recipients"));
  EXPECT_TRUE(launcher_.requests.empty());

  launcher_.status = 75;
  // The two domains fall into different language groups, giving two mails. The result is the last
  // non-zero status, 75.
  EXPECT_EQ(Send(Dictionary{{"recipientAddresses", "a@x.com, b@x.de"}}), 75);
  EXPECT_EQ(launcher_.requests.size(), 2u);  // the second language is still served

  launcher_.failLaunch = true;
  EXPECT_EQ(Send(Dictionary{{"recipientAddresses", "a@x.com"}}), 1);
  EXPECT_THAT(capture_.text(), HasSubstr("SendMail: Can't start /bin/mail"));

  launcher_.failLaunch = false;
  launcher_.runsForever = true;
  handler_.setTimeout(5);
  // The program never exits, so after the 5-second limit it is terminated; 128 + 9 is the status
  // of a process killed by signal 9. The same limit also bounds the time spent writing its input.
  EXPECT_EQ(Send(Dictionary{{"recipientAddresses", "a@x.com"}}), 128 + 9);
  EXPECT_EQ(launcher_.terminations, 1);
  EXPECT_EQ(launcher_.requests.back().inputSeconds, 5);
}

TEST_F(SendEmailTest, MailIntervalSendsOneMailPerIntervalAndCountsTheRest) {
  // Returns the input of the mail launched by this call, or "(held back)" when none was launched.
  const auto mail = [&](const char* to, const std::string& subject, const char* rule = "mail",
                        const char* interval = "60") {
    const size_t before = launcher_.requests.size();
    Send({{"recipientAddresses", to},
          {"subject", subject},
          {"message", "Disk full"},
          {"mailInterval", interval}},
         rule);
    // The message of the mail that went, or nothing.
    return launcher_.requests.size() == before ? std::string("(held back)")
                                               : *launcher_.requests.back().input;
  };
  EXPECT_EQ(mail("a@x.com, b@x.com", "one"), "Disk full");
  clock_.advance(10);
  // The same two addresses in another order count as the same set. Its subject's newline is later
  // listed as a space.
  EXPECT_EQ(mail("b@x.com,a@x.com", "two\nlines"), "(held back)");  // the same set
  EXPECT_THAT(capture_.text(), HasSubstr("SendMail: Holding back the mail to b@x.com, a@x.com: "
                                         "the last one went 10 seconds ago (mailInterval 60); 1 "
                                         "held back"));
  // An empty subject is listed as "(no subject)".
  EXPECT_EQ(mail("a@x.com, b@x.com", ""), "(held back)");
  EXPECT_EQ(mail("a@x.com", "other set"), "Disk full");
  EXPECT_EQ(mail("a@x.com, b@x.com", "other rule", "mail2"), "Disk full");
  // A zero interval sends at once and neither counts nor resets the set's held state, since the
  // note below lists only two mails.
  EXPECT_EQ(mail("a@x.com, b@x.com", "no limit", "mail", "0"), "Disk full");
  clock_.advance(50);
  // After 60 seconds in all since the first mail, the interval has passed, so the mail goes with a
  // note of the two held back.
  EXPECT_EQ(mail("a@x.com, b@x.com", "three"),
            "Disk full\n\n2 mails held back since the previous one (mailInterval 60 seconds):\n"
            "  two lines\n  (no subject)\n");
  EXPECT_EQ(mail("a@x.com, b@x.com", "four"), "(held back)");

  // The list is bounded; a mail that fails keeps the count for the next one.
  for (int i = 0; i < 25; ++i) mail("a@x.com, b@x.com", "s" + std::to_string(i));
  clock_.advance(60);
  launcher_.status = 1;
  const std::string failed = mail("a@x.com, b@x.com", "five");
  // 26 held back: "four" plus s0 to s24. The list shows 20 subjects ("four", s0 to s18) and
  // summarizes the other 6. The failed mail puts the count back, so the next mail to go repeats it
  // unchanged rather than adding itself.
  EXPECT_THAT(failed, HasSubstr("26 mails held back"));
  EXPECT_THAT(failed, HasSubstr("  s18\n  and 6 more\n"));
  launcher_.status = 0;
  clock_.advance(60);
  EXPECT_THAT(mail("a@x.com, b@x.com", "six"), HasSubstr("26 mails held back"));
  clock_.advance(60);
  EXPECT_EQ(mail("a@x.com, b@x.com", "seven"), "Disk full");

  // A level-0 capture of errors. A non-numeric interval is logged each time, and the mail goes
  // without a limit.
  testing::LogCapture errors(0);
  EXPECT_EQ(mail("a@x.com, b@x.com", "soon", "mail", "soon"), "Disk full");
  EXPECT_EQ(mail("a@x.com, b@x.com", "soon", "mail", "soon"), "Disk full");
  EXPECT_THAT(errors.text(),
              HasSubstr("SendMail: The value for mailInterval is not a number of seconds: soon"));
}

TEST_F(SendEmailTest, MailIntervalPutsTheCountBeforeAShortMessage) {
  SendEmailAction page(launcher_, true, clock_);
  const Dictionary action{{"recipientAddresses", "p@x.com"},
                          {"message", std::string(300, 'm')},
                          {"mailInterval", "60"}};
  // The first of four sends goes; the other three are held.
  for (int i = 0; i < 4; ++i) Send(action, "page", &page);
  clock_.advance(60);
  Send(action, "page", &page);
  ASSERT_EQ(launcher_.requests.size(), 2u);
  // The 14-byte prefix "[3 held back] " plus 145 m's fills the 159-byte short body, followed by
  // its newline.
  EXPECT_EQ(*launcher_.requests[1].input, "[3 held back] " + std::string(145, 'm') + "\n");
}

// The mail program's complaint is what it writes on the standard error it is given.
TEST_F(SendEmailTest, TheRelayHelpersReasonForAFailureIsLoggedAtLevelZero) {
  // The relay, the exit status, the complaint, and what is logged at level 0.
  const std::tuple<const char*, ExitStatus, std::string, std::string> cases[] = {
      {"smtp.x.com", 1, std::string(3000, 'x') + "\n",
       "SendMail: /bin/femail could not send the mail: " + std::string(1024, 'x') + "\n"},
      {"smtp.x.com", 1,
       "femail: the relay did not take the mail: smtp://smtp.x.com:25: (reply 550 no such "
       "user)\n",
       "SendMail: /bin/femail could not send the mail: femail: the relay did not take the "
       "mail: smtp://smtp.x.com:25: (reply 550 no such user)\n"},
      {"smtp.x.com", 2, "",
       "SendMail: /bin/femail could not send the mail: it exited with status 2\n"},
      {"smtp.x.com", 0, "femail: a warning\n", ""},
      {"", 1, "mail: trouble\n", ""},  // local mode: the mail command's stream is the daemon's
  };
  for (const auto& [relay, status, complaint, logged] : cases) {
    testing::LogCapture capture(0);
    launcher_.status = status;
    launcher_.complaint = complaint;
    // send returns the mail program's exit status unchanged.
    EXPECT_EQ(Send({{"recipientAddresses", "a@x.com"}, {"relayHost", relay}}), status);
    EXPECT_EQ(capture.text(), logged);
  }
  // The last case ran in local mode, so standard error was left as descriptor 2 rather than a
  // pipe.
  EXPECT_EQ(launcher_.requests.back().redirections[2].descriptor, 2);
}

}  // namespace
}  // namespace tarvod
