// The mail actions in the real daemon: relay mode through femail to aiosmtpd, local mode through
// a recording mail program, and bsd-mailx handing the mail to a sendmail stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Each mail it accepts becomes a file: "MAIL FROM:<x>", one "RCPT TO:<y>" line per envelope
// recipient, an empty line, then the data as received. Recipients at refused.example are
// refused.
constexpr const char* kSmtpServer = R"(
import asyncio, email, email.policy, os, re, sys
from aiosmtpd.smtp import SMTP

class Recorder:
    count = 0
    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.endswith('@refused.example'):
            return '550 no such user here'
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        Recorder.count += 1
        path = os.path.join(sys.argv[1], 'mail-%d' % Recorder.count)
        head = 'MAIL FROM:<%s>\n' % envelope.mail_from
        head += ''.join('RCPT TO:<%s>\n' % r for r in envelope.rcpt_tos)
        # The reader's view first and the mail last, each whole by rename: a test that sees
        # the mail counted may read both at once.
        with open(path + '.read.tmp', 'w') as f:
            f.write(read(envelope.original_content))
        os.rename(path + '.read.tmp', path + '.read')
        with open(path + '.tmp', 'wb') as f:
            f.write(head.encode() + b'\n' + envelope.original_content)
        os.rename(path + '.tmp', path)
        return '250 OK'

# The mail as a reader shows it, parsed with the email package: one line "name hex-of-value" per
# field. "lineEnds" says whether every CR and LF of the data stood in a CRLF pair.
def read(data):
    fields = [('lineEnds', 'CRLF' if re.search(rb'\r(?!\n)|(?<!\r)\n', data) is None
               else 'bare'),
              ('longestLine', str(max(len(line) for line in data.split(b'\r\n'))))]
    try:
        msg = email.message_from_bytes(data.replace(b'\r\n', b'\n'),
                                       policy=email.policy.default)
        for name in ('Subject', 'Date', 'Message-ID', 'MIME-Version', 'Content-Type',
                     'Content-Transfer-Encoding'):
            if msg[name] is not None:
                fields.append((name, str(msg[name])))
        if msg['Date'] is not None and msg['Date'].datetime is not None:
            fields.append(('dateParsed', 'yes'))
        if msg['Content-Type'] is not None:
            fields.append(('charset', msg.get_content_charset()))
        for name in ('From', 'To', 'Cc'):
            if msg[name] is not None:
                for address in msg[name].addresses:
                    fields.append((name + '.name', address.display_name))
                    fields.append((name + '.address', address.addr_spec))
        fields.append(('body', msg.get_content()))
    except Exception as error:
        fields.append(('error', repr(error)))
    return ''.join('%s %s\n' % (name, value.encode('utf-8', 'surrogateescape').hex())
                   for name, value in fields)

async def main():
    server = await asyncio.get_running_loop().create_server(
        lambda: SMTP(Recorder()), '127.0.0.1', 0)
    with open(sys.argv[2] + '.tmp', 'w') as f:
        f.write('%d\n' % server.sockets[0].getsockname()[1])
    os.rename(sys.argv[2] + '.tmp', sys.argv[2])
    await server.serve_forever()

asyncio.run(main())
)";

// Writes dir/name, a program that records its argument vector and standard input in a file of
// its own in dir/rec; returns its path.
std::string Recorder(const TempDir& dir, std::string_view name) {
  // Every run of a recorded program writes one file named by its process id into rec, so the
  // directory must exist before the script's redirect; when a second recorder is made in the same
  // test it reuses the directory.
  std::filesystem::create_directories(dir.file("rec"));
  // The script prints each argument in square brackets on one line and then copies standard input,
  // writing to "$out.tmp" and renaming it, so a poller that skips ".tmp" sees only whole
  // recordings; arguments "-s" and "Disk full" with input "body\n" give "[-s][Disk full]\nbody\n".
  const std::string program =
      dir.write(name, "#!/bin/sh\nout=" + dir.file("rec") + "/$$\n" +
                          R"({ for a in "$@"; do printf '[%s]' "$a"; done; echo; cat; } > "$out.tmp"
mv "$out.tmp" "$out"
)");
  // The execute bits are needed for the daemon, or the bind mount below, to run the file as a
  // program.
  chmod(program.c_str(), 0755);
  return program;
}

// One mail as the SMTP recorder stored it; recipients is a set, so a repeated RCPT line appears
// once.
struct Mail {
  std::string from;
  std::set<std::string> recipients;
  std::map<std::string, std::string> headers;
  std::string body;  // line ends as LF
};

// The data's line ends are CRLF; anything else is kept, so that a stray CR shows.
Mail ParseMail(std::string text) {
  // Drops the CR of each CRLF pair: after the erase the LF sits at at, and ++at steps past it, so
  // "a\r\nb\rc" becomes "a\nb\rc" and a lone CR or bare LF is kept.
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; ++at) text.erase(at, 1);
  Mail mail;
  // The recorded text is envelope lines, a blank line, then the data, whose headers end at the
  // next blank line; headersEnd is searched only after the envelope.
  const size_t envelopeEnd = text.find("\n\n");
  const size_t headersEnd = text.find("\n\n", envelopeEnd + 2);
  std::istringstream envelope(text.substr(0, envelopeEnd));
  for (std::string line; std::getline(envelope, line);) {
    const std::string address = line.substr(line.find('<') + 1, line.size() - line.find('<') - 2);
    if (line.starts_with("MAIL FROM:")) mail.from = address;
    if (line.starts_with("RCPT TO:")) mail.recipients.insert(address);
  }
  std::istringstream headers(text.substr(envelopeEnd + 2, headersEnd - envelopeEnd - 2));
  for (std::string line; std::getline(headers, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) mail.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // Without a second blank line there is no body, and the body is left empty.
  mail.body = headersEnd == std::string::npos ? "" : text.substr(headersEnd + 2);
  return mail;
}

// A mail as the email package read it: each field's values in order ("To.name" once per
// address).
using ReadMail = std::multimap<std::string, std::string>;

// Each line is "name hex"; operator>> reads the name, and getline reads the rest, including the
// separating space. Because std::multimap places an equal key after those already present, the
// values of a name keep the recorder's order.
ReadMail ParseReadMail(const std::string& text) {
  ReadMail fields;
  std::istringstream lines(text);
  for (std::string name, hex; lines >> name;) {
    std::getline(lines, hex);
    std::string value;
    // Starts at index 1 to skip that space and decodes two hex digits per byte: " 6f6b" gives
    // "ok", and a field written with an empty value gives an empty string.
    for (size_t i = 1; i + 1 < hex.size(); i += 2) {
      value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    fields.emplace(name, value);
  }
  return fields;
}

// The first value of the field, or "(none)" when it is absent, so a test can check for absence by
// comparing with "(none)".
std::string Field(const ReadMail& mail, const std::string& name) {
  const auto found = mail.find(name);
  return found == mail.end() ? "(none)" : found->second;
}

// Every value of the field, in the order the recorder wrote them.
std::vector<std::string> Fields(const ReadMail& mail, const std::string& name) {
  std::vector<std::string> values;
  for (auto [at, end] = mail.equal_range(name); at != end; ++at) values.push_back(at->second);
  return values;
}

// Contents of each finished mail or recording in the directory, in directory order; ".tmp" files
// are still being written, and ".read" files are the reader's view rather than mails.
std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string extension = entry.path().extension();
    if (extension != ".tmp" && extension != ".read") texts.push_back(ReadFile(entry.path()));
  }
  return texts;
}

// Polls up to 200 times at 50 ms, about 10 s in all, and succeeds as soon as at least count
// finished files exist.
bool WaitForFiles(const std::string& directory, size_t count) {
  for (int i = 0; i < 200; ++i) {
    if (FilesIn(directory).size() >= count) return true;
    usleep(50000);
  }
  return false;
}

class SmtpServer {
 public:
  // Starts the Python recorder as a child; the child writes its listening port to portFile by
  // rename, so once the file exists it holds the whole number.
  explicit SmtpServer(const TempDir& dir) : mMailDir(dir.file("smtp")) {
    std::filesystem::create_directories(mMailDir);
    const std::string script = dir.write("smtp_server.py", kSmtpServer);
    const std::string portFile = dir.file("smtp.port");
    mPid = fork();
    if (mPid == 0) {
      // The full path as argv[0] too: from a bare name Python finds its installation through
      // PATH, and a virtual environment or another python3 there lacks aiosmtpd.
      const char* python = "/usr/bin/python3";
      execl(python, python, script.c_str(), mMailDir.c_str(), portFile.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves the parent's state alone, no port file appears,
      // and address() stays empty.
      _exit(127);
    }
    // Waits up to about 10 s for the server to report its port.
    for (int i = 0; i < 200 && !FileExists(portFile); ++i) usleep(50000);
    const std::string port = ReadFile(portFile);
    // Uses only the first line of the port file; if nothing was read, the address stays empty, and
    // tests assert on that.
    if (!port.empty()) mAddress = "127.0.0.1:" + port.substr(0, port.find('\n'));
  }
  // Kills and reaps the server so that no child outlives the test.
  ~SmtpServer() {
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }
  // Copies are deleted because each would kill and reap the same child.
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  const std::string& address() const { return mAddress; }  // empty: it did not start
  // The mails received, by envelope recipient.
  std::map<std::string, Mail> mails() const {
    std::map<std::string, Mail> byRecipient;
    for (const std::string& text : FilesIn(mMailDir)) {
      const Mail mail = ParseMail(text);
      for (const std::string& recipient : mail.recipients) byRecipient[recipient] = mail;
    }
    return byRecipient;
  }
  // Counts only finished mails, not ".tmp" or ".read" files.
  size_t count() const { return FilesIn(mMailDir).size(); }
  // The mails as a reader shows them, in no particular order.
  std::vector<ReadMail> readAll() const {
    std::vector<ReadMail> mails;
    for (const auto& entry : std::filesystem::directory_iterator(mMailDir)) {
      if (entry.path().extension() == ".read")
        mails.push_back(ParseReadMail(ReadFile(entry.path())));
    }
    return mails;
  }
  // The mails as a reader shows them, by envelope recipient.
  std::map<std::string, ReadMail> readMails() const {
    std::map<std::string, ReadMail> byRecipient;
    for (const auto& entry : std::filesystem::directory_iterator(mMailDir)) {
      if (entry.path().extension() == ".tmp" || entry.path().extension() == ".read") continue;
      const Mail mail = ParseMail(ReadFile(entry.path()));
      const ReadMail read = ParseReadMail(ReadFile(entry.path().string() + ".read"));
      for (const std::string& recipient : mail.recipients) byRecipient[recipient] = read;
    }
    return byRecipient;
  }

 private:
  std::string mMailDir;
  std::string mAddress;
  pid_t mPid = -1;
};

class MailTest : public TarvodTest {
 protected:
  // Runs the actions at debug level 3, femail as the relay program; returns the error log.
  std::string runMail(const std::vector<std::string>& actions, ConfigEntries config = {},
                      const std::vector<std::string>& launcher = {}) {
    // Appended after the caller's entries; config is taken by value, so the caller's list is left
    // unchanged.
    config.push_back({"authLogSource", Str("none")});
    config.push_back({"relayMailProgram", Str(FEMAIL_BINARY_PATH)});
    return runActions(actions, 3, config, launcher);
  }
};

// One SMTP server and one daemon run: each language through femail, header injection through
// each field, a refusal, and what a reader shows of the subject, the display names and the
// message (the email package parses what arrived; line ends aside, they come back as sent).
// Then femail alone takes its envelope from the header block only.
TEST_F(MailTest, RelayModeDeliversEachLanguageThroughFemailToAnSmtpServer) {
  // A single server receives every mail of the daemon run and then the direct femail runs.
  SmtpServer server(dir);
  ASSERT_FALSE(server.address().empty()) << "aiosmtpd did not start";
  const std::string relay = Str(server.address());
  dir.write("bundle/fr.lproj/Localizable.strings",
            "\"Hello ${event:eventType}\" = \"Bonjour ${event:eventType}\";\n"
            "\"Alert\" = \"Alerte urgente\";\n");
  dir.write("bundle/en.lproj/Localizable.strings", "\"Alert\" = \"Alert\";\n");
  // Four fixed actions, followed by one action per case appended below.
  std::vector<std::string> actions = {
      Dict({{"type", Str("sendemail")},
            {"recipientAddresses",
             Arr({Str("a@x.com, Ren\xC3\xA9 Dupont <r@x.com>"), Str("a@x.com")})},
            {"ccAddresses", Str("c@x.com")},
            {"relayHost", relay},
            {"adminEmail", Str("admin@x.com")},
            {"subject", Str("Disk full")},
            {"message", Str("Bcc: spy@evil.com\nfrom ${event:eventType}\n")}}),
      Dict({{"type", Str("SendEmail")},
            {"recipientAddresses", Str("fr:f@x.com, e@x.com")},
            {"ccAddresses", Str("fr\\:g@x.com")},
            {"relayHost", relay},
            {"subject", Str("Alert")},
            {"message", Str("Hello ${event:eventType}")},
            {"localizationBundlePath", Str(dir.file("bundle"))}}),
      // Header injection through each field: nothing reaches the envelope or the headers.
      Dict({{"type", Str("sendemail")},
            {"recipientAddresses", Arr({Str("victim@x.com\nBcc: spy@evil.com"), Str("ok@x.com")})},
            {"relayHost", relay},
            {"adminEmail", Str("admin@x.com\nBcc: spy2@evil.com")},
            {"subject", Str("Hi\nBcc: spy3@evil.com")},
            {"message", Str("m")}}),
      Dict({{"type", Str("sendpage")},
            {"recipientAddresses", Str("nobody@refused.example")},
            {"relayHost", relay},
            {"message", Str("m")}}),
  };
  // At 15 characters a repetition, the subject is far longer than one 78-character line once
  // encoded, which the longestLine check covers.
  std::string japanese;  // 120 characters
  for (int i = 0; i < 8; ++i) japanese += "ディスク容量が不足しています。";
  // For each case: the display name, the address, the sender's display name, the subject, the
  // message as sent, the body a reader should see, and the expected transfer encoding. The last
  // case carries bare CRs, lone dots and ".\r\n" to test line-end and dot handling.
  const struct {
    std::string name;
    std::string address;
    std::string senderName;
    std::string subject;
    std::string message;
    std::string body;  // as read: each line end a LF
    std::string encoding;
  } cases[] = {
      {"Ops Team", "ops@x.com", "Admin", "Disk full on web1", "Disk /var is 95% full.\nCheck it.\n",
       "Disk /var is 95% full.\nCheck it.\n", "7bit"},
      {"山田 太郎", "yamada@x.com", "管理者", japanese, "容量が不足しています。\n東京 \n",
       "容量が不足しています。\n東京 \n", "quoted-printable"},
      {"", "long@x.com", "", "Long line", std::string(2000, 'x') + "\nend\n",
       std::string(2000, 'x') + "\nend\n", "quoted-printable"},
      {"", "hostile@x.com", "", "a\rb\nc.d\r.\r\ne", "one\rtwo\nthree\r\nfour\r.\r\n.\n..x\r\n.",
       "one\ntwo\nthree\nfour\n.\n.\n..x\n.", "quoted-printable"},
  };
  for (const auto& c : cases) {
    // The display-name form is used only when a name is given; an empty senderName gives an empty
    // adminEmail.
    const std::string to = c.name.empty() ? c.address : c.name + " <" + c.address + ">";
    const std::string from = c.senderName.empty() ? "" : c.senderName + " <admin@x.com>";
    actions.push_back(Dict({{"type", Str("sendemail")},
                            {"recipientAddresses", Str(to)},
                            {"relayHost", relay},
                            {"adminEmail", Str(from)},
                            {"subject", Str(c.subject)},
                            {"message", Str(c.message)}}));
  }
  // All the actions run in one daemon run, and the error log is kept for the checks on dropped
  // addresses and refusals.
  const std::string log = runMail(actions);

  const auto mails = server.mails();
  const auto read = server.readMails();
  // 1 from the first action, 2 from the second (French and English), 1 from the injection action,
  // none from the refused page, and 4 from the cases: 8 mails.
  EXPECT_EQ(server.count(), 8u);
  for (const auto& [recipient, mail] : mails) EXPECT_THAT(recipient, Not(HasSubstr("evil")));

  const Mail& first = mails.at("a@x.com");
  EXPECT_THAT(first.recipients, UnorderedElementsAre("a@x.com", "r@x.com", "c@x.com"));
  EXPECT_EQ(first.from, "admin@x.com");
  EXPECT_EQ(first.headers.at("To"), "a@x.com,=?UTF-8?Q?Ren=C3=A9?= Dupont <r@x.com>");
  EXPECT_EQ(first.headers.at("Cc"), "c@x.com");
  // A "Bcc:" line inside the message stays in the body and does not become a header;
  // ${event:eventType} expands to startup.load.
  EXPECT_EQ(first.body, "Bcc: spy@evil.com\nfrom startup.load\n");

  const Mail& french = mails.at("f@x.com");
  EXPECT_THAT(french.recipients, UnorderedElementsAre("f@x.com", "g@x.com"));
  EXPECT_EQ(french.headers.at("Subject"), "Alerte urgente");
  EXPECT_EQ(Field(read.at("f@x.com"), "body"), "Bonjour startup.load");
  EXPECT_THAT(mails.at("e@x.com").recipients, ElementsAre("e@x.com"));
  EXPECT_EQ(mails.at("e@x.com").headers.at("Subject"), "Alert");

  const Mail& safe = mails.at("ok@x.com");
  EXPECT_THAT(safe.recipients, ElementsAre("ok@x.com"));
  // The adminEmail holding a newline is refused, so the envelope uses the null sender and no From
  // header is written.
  EXPECT_EQ(safe.from, "<>");  // the null sender
  EXPECT_EQ(safe.headers.count("From"), 0u);
  EXPECT_EQ(safe.headers.count("Bcc"), 0u);
  // The newline in the subject is encoded as =0A inside the encoded word, so "Bcc:" never starts a
  // header line.
  EXPECT_EQ(safe.headers.at("Subject"), "=?UTF-8?Q?Hi=0ABcc=3A?= spy3@evil.com");
  EXPECT_THAT(log, HasSubstr("SendMail: Dropping the address 'victim@x.com\\nBcc: spy@evil.com'"));

  // The relay's refusal reaches the error log, not only the daemon's standard error.
  EXPECT_THAT(log, HasSubstr(std::string("SendMail: ") + FEMAIL_BINARY_PATH +
                             " could not send the mail: femail: the relay did not take the mail: "
                             "smtp://" +
                             server.address() + ": "));
  // The recorder's 550 for refused.example is passed through femail to the daemon's log.
  EXPECT_THAT(log, HasSubstr("(reply 550 no such user here)"));
  EXPECT_THAT(log, HasSubstr("exited with status 1"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case's address must have exactly one reader view before the fields are checked.
    ASSERT_EQ(read.count(c.address), 1u) << log;
    const ReadMail& mail = read.at(c.address);
    EXPECT_EQ(Field(mail, "error"), "(none)");
    EXPECT_EQ(Field(mail, "Subject"), c.subject);
    EXPECT_THAT(Fields(mail, "To.name"), ElementsAre(c.name));
    EXPECT_THAT(Fields(mail, "To.address"), ElementsAre(c.address));
    if (!c.senderName.empty()) {
      EXPECT_THAT(Fields(mail, "From.name"), ElementsAre(c.senderName));
    }
    EXPECT_EQ(Field(mail, "body"), c.body);
    EXPECT_EQ(Field(mail, "MIME-Version"), "1.0");
    EXPECT_EQ(Field(mail, "charset"), "utf-8");
    EXPECT_EQ(Field(mail, "Content-Transfer-Encoding"), c.encoding);
    EXPECT_EQ(Field(mail, "dateParsed"), "yes");
    EXPECT_THAT(Field(mail, "Message-ID"), ::testing::MatchesRegex("<[^@<>]+@[^@<>]+>"));
    // Every line end arrives as CRLF, the hostile case included.
    EXPECT_EQ(Field(mail, "lineEnds"), "CRLF");
    EXPECT_LE(std::stoi(Field(mail, "longestLine")), 78);
  }
  // Plain text stays plain.
  EXPECT_EQ(mails.at("ops@x.com").headers.at("To"), "Ops Team <ops@x.com>");
  EXPECT_EQ(mails.at("ops@x.com").headers.at("Subject"), "Disk full on web1");
  EXPECT_EQ(mails.at("ops@x.com").headers.at("From"), "Admin <admin@x.com>");

  // femail runs alone with an empty environment except SMTPHOST; with -t it takes its recipients
  // from the header block.
  const auto femail = [](const std::string& host, const std::string& input) {
    return RunProgram({"/usr/bin/env", "-i", "SMTPHOST=" + host, FEMAIL_BINARY_PATH, "-t"}, input);
  };
  const RunResult sent = femail(server.address(),
                                "To: \"Doe, J\" <j@x.com>,\n k@x.com\n"
                                "cc: =?UTF-8?Q?L=C3=A9a?= <l@x.com>\r\n"
                                "From: Admin <adm@x.com>\n"
                                "\r\n"
                                "To: m@x.com\r\n");
  EXPECT_EQ(sent.status, 0) << sent.err;
  const auto after = server.mails();
  ASSERT_EQ(after.count("j@x.com"), 1u);
  const Mail& alone = after.at("j@x.com");
  EXPECT_THAT(alone.recipients, UnorderedElementsAre("j@x.com", "k@x.com", "l@x.com"));
  EXPECT_EQ(alone.from, "adm@x.com");
  EXPECT_EQ(alone.body, "To: m@x.com\n");
  // Nothing listens on port 1 and the recorder refuses refused.example, each giving status 1; a
  // SMTPHOST with a slash is rejected before any connection, with status 2.
  const struct {
    std::string relay;
    int status;
    std::string message;
  } failures[] = {
      {"127.0.0.1:1", 1, "femail: the relay did not take the mail: smtp://127.0.0.1:1"},
      {server.address(), 1, "(reply 550 no such user here)"},
      {"relay/x", 2, "femail: SMTPHOST is not a host or host:port"},
  };
  for (const auto& failure : failures) {
    const RunResult result = femail(failure.relay, "To: a@refused.example\n\nm");
    EXPECT_EQ(result.status, failure.status);
    EXPECT_THAT(result.err, HasSubstr(failure.message));
  }
}

// The daemon's startup and each reload fire the rule; the reload within the interval is held
// back, and the mail after the interval says so: the limit outlives the reload. At startup too,
// local mode gives the mail program its options and the message.
TEST_F(MailTest, MailIntervalHoldsBackMailsAcrossAReloadAndLocalModeUsesTheMailProgram) {
  SmtpServer server(dir);
  ASSERT_FALSE(server.address().empty()) << "aiosmtpd did not start";
  // The mail interval in seconds; it also sets the sleep before the second reload.
  constexpr int kInterval = 4;
  const std::string local = Arr({Dict({{"type", Str("sendemail")},
                                       {"recipientAddresses", Str("a@x.com,b@x.com,a@x.com")},
                                       {"ccAddresses", Str("c@x.com")},
                                       {"adminEmail", Str("admin@x.com")},
                                       {"subject", Str("Disk full")},
                                       {"message", Str("body\n")}}),
                                 Dict({{"type", Str("sendemail")},
                                       {"ccAddresses", Str("Ren\xC3\xA9 <r@x.com>")},
                                       {"message", Str("cc only")}})});
  // The "flood" rule matches "startup" events, firing on startup.load at start and on
  // startup.reload at each SIGHUP.
  Daemon& daemon = start(
      {RuleXml("local", {"startup.load"}, {{"actions", local}}),
       RuleXml("flood", {"startup"},
               {{"actions", Arr({Dict({{"type", Str("sendemail")},
                                       {"recipientAddresses", Str("ops@x.com")},
                                       {"relayHost", Str(server.address())},
                                       {"subject", Str("${event:eventType}")},
                                       {"message", Str("Started.\n")},
                                       {"mailInterval", Str(std::to_string(kInterval))}})})}})},
      3,
      {{"authLogSource", Str("none")},
       {"relayMailProgram", Str(FEMAIL_BINARY_PATH)},
       {"mailProgram", Str(Recorder(dir, "mail"))}});
  // The first mail comes from startup.load; its arrival starts the interval.
  ASSERT_TRUE(WaitForFiles(dir.file("smtp"), 1)) << ReadFile(errorLog);
  const auto first = std::chrono::steady_clock::now();
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForLine(errorLog, "SendMail: Holding back the mail to ops@x.com"));
  // The hold-back is proved only if the reload happened inside the interval, so a slow machine
  // fails here with a stated reason.
  ASSERT_LT(std::chrono::steady_clock::now() - first, std::chrono::seconds(kInterval))
      << "too slow to reload within the interval";
  EXPECT_EQ(server.count(), 1u);
  // Reloading 300 ms past the interval sends the next mail, which reports the held-back event.
  std::this_thread::sleep_until(first + std::chrono::milliseconds(kInterval * 1000 + 300));
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(WaitForFiles(dir.file("smtp"), 2)) << ReadFile(errorLog);
  std::vector<std::string> bodies;
  for (const ReadMail& mail : server.readAll()) bodies.push_back(Field(mail, "body"));
  // The second body appends the count and event type of the one held-back mail.
  EXPECT_THAT(bodies, UnorderedElementsAre("Started.\n",
                                           "Started.\n\n1 mail held back since the previous one "
                                           "(mailInterval 4 seconds):\n  startup.reload\n"));
  // The mail program ran once per local action; arguments are -E -n, then -s subject when there is
  // a subject, -c cc, and the recipient list last.
  ASSERT_TRUE(WaitForFiles(dir.file("rec"), 2));
  EXPECT_THAT(FilesIn(dir.file("rec")),
              UnorderedElementsAre("[-E][-n][-s][Disk full][-c][c@x.com][a@x.com,b@x.com]\nbody\n",
                                   "[-E][-n][-c][=?UTF-8?Q?Ren=C3=A9?= <r@x.com>][]\ncc only"));
}

TEST_F(MailTest, BsdMailxHandsTheMailToSendmail) {
  // unshare -m needs root; the bind mount stays inside that namespace, so the host's sendmail is
  // untouched.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // bsd-mailx depends on a mail transfer agent; the stand-in is mounted over its sendmail.
  if (!FileExists("/usr/sbin/sendmail")) GTEST_SKIP() << "no /usr/sbin/sendmail to stand in for";
  // The recorder named sendmail is bind-mounted over /usr/sbin/sendmail, so bsd-mailx hands it the
  // finished mail.
  const std::string sendmail = Recorder(dir, "sendmail");
  const std::string pwned = dir.file("pwned");
  // A message line starting "~!" is a mailx tilde escape that runs a shell command; the pwned file
  // shows whether it ran.
  const std::string log =
      runMail({Dict({{"type", Str("sendemail")},
                     {"recipientAddresses", Str("a@x.com, b@x.com")},
                     {"ccAddresses", Str("c@x.com")},
                     {"subject", Str("Disk full")},
                     {"message", Str("first\n~! touch " + pwned + "\nlast\n")}})},
              {},
              {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
               "mount --bind " + sendmail + " /usr/sbin/sendmail && exec \"$0\" \"$@\""});
  ASSERT_TRUE(WaitForFiles(dir.file("rec"), 1)) << log << started->stderrText();
  const std::string recorded = FilesIn(dir.file("rec")).at(0);
  EXPECT_THAT(recorded, HasSubstr("To: a@x.com,b@x.com\n"));
  EXPECT_THAT(recorded, HasSubstr("Cc: c@x.com\n"));
  EXPECT_THAT(recorded, HasSubstr("Subject: Disk full\n"));
  // bsd-mailx declares the charset and transfer encoding of the message itself.
  EXPECT_THAT(recorded, HasSubstr("Content-Type: text/plain; charset=\"UTF-8\"\n"));
  // The tilde line reaches sendmail as plain body text.
  EXPECT_THAT(recorded, HasSubstr("\n\nfirst\n~! touch " + pwned + "\nlast\n"));
  EXPECT_FALSE(FileExists(pwned));
}

}  // namespace
}  // namespace tarvod::testing
