/*
 * Checks ParseSshLogLine and SshLoginEvent against the messages sshd and PAM write about login
 * attempts. A table of LineCase rows, each checked by ExpectLogin, gives the user, address, zone,
 * port and method that every accepted form must yield. The next tests embed a whole accepted form
 * where a client's text goes: a disconnect description, a user name, a certificate key ID or a
 * hostbased client name. They require that such a line either does not parse or still takes its
 * address from sshd's fixed place. Further tests list lines that must not parse, and compare the
 * dictionary SshLoginEvent builds with the expected one.
 */
#include "sources/ssh_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvod {
namespace {

// One expected parse result. The zone defaults to empty, so rows for addresses without a zone can
// leave it out.
struct LineCase {
  std::string line;
  bool success;
  std::string user;
  std::string ip;
  // A negative value marks a line with no port field. ExpectLogin turns it into nullopt, so it is
  // never compared as a number.
  int64_t port;  // -1: none
  std::string method;
  std::string zone = "";
};

// Asserts that the line parses, then compares every SshLogin field. A failed ASSERT returns from
// this helper only, so the caller's loop goes on to the remaining cases.
void ExpectLogin(const LineCase& c) {
  // All cases run through one loop and one source location, so the line itself is what tells
  // failures apart.
  SCOPED_TRACE(c.line);
  const std::optional<SshLogin> login = ParseSshLogLine(c.line);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->success, c.success);
  EXPECT_EQ(login->username, c.user);
  EXPECT_EQ(login->clientIP, c.ip);
  EXPECT_EQ(login->clientZone, c.zone);
  EXPECT_EQ(login->clientPort, c.port < 0 ? std::nullopt : std::optional<int64_t>(c.port));
  EXPECT_EQ(login->authMethod, c.method);
}

// PAM's line up to the remote host's address.
const std::string kPam =
    "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=";

// The longest address text there is, and tokens one and two bytes longer.
const std::string kLongest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";

// Covers every accepted opening of a message. The rows also fix how the method is read:
// "keyboard-interactive/pam" gives "keyboard-interactive", "Invalid user" gives "none", PAM's line
// gives "password", and the closed, disconnected and maximum-attempts forms give an empty method.
// An empty user name between two spaces stays empty instead of failing.
TEST(SshLogLine, EveryFormOfALoginAttemptGivesUserAddressPortAndMethod) {
  // The too-long address rows in the rejection test add one or two bytes to this text, so they
  // only test the bound while it is exactly 45 bytes.
  ASSERT_EQ(kLongest.size(), 45u);
  const std::vector<LineCase> cases = {
      {"Accepted password for alice from 192.0.2.7 port 51234 ssh2", true, "alice", "192.0.2.7",
       51234, "password"},
      {"Accepted publickey for alice from 2001:db8::1 port 22 ssh2: ED25519 SHA256:Zm9v", true,
       "alice", "2001:db8::1", 22, "publickey"},
      {"Accepted publickey for alice from 192.0.2.7 port 22 ssh2: ED25519-CERT SHA256:Zm9v ID "
       "alice@example (serial 7) CA ED25519 SHA256:Q0E=",
       true, "alice", "192.0.2.7", 22, "publickey"},
      {"Failed password for root from 192.0.2.7 port 4 ssh2", false, "root", "192.0.2.7", 4,
       "password"},
      {"Failed password for invalid user bob from 192.0.2.8 port 5 ssh2", false, "bob", "192.0.2.8",
       5, "password"},
      {"Failed none for invalid user bob from 192.0.2.8 port 5 ssh2", false, "bob", "192.0.2.8", 5,
       "none"},
      {"Failed keyboard-interactive/pam for carol from ::ffff:192.0.2.9 port 6 ssh2", false,
       "carol", "::ffff:192.0.2.9", 6, "keyboard-interactive"},
      {"Failed password for root from 192.0.2.7 port 65535 ssh2", false, "root", "192.0.2.7", 65535,
       "password"},
      {"Invalid user bob from 192.0.2.8 port 5", false, "bob", "192.0.2.8", 5, "none"},
      {"Invalid user bob from 192.0.2.8", false, "bob", "192.0.2.8", -1, "none"},
      {"Invalid user  from 192.0.2.8 port 5", false, "", "192.0.2.8", 5, "none"},
      {"Connection closed by authenticating user alice 192.0.2.7 port 7 [preauth]", false, "alice",
       "192.0.2.7", 7, ""},
      {"Connection closed by invalid user bob 2001:db8::2 port 8 [preauth]", false, "bob",
       "2001:db8::2", 8, ""},
      {"Connection closed by invalid user  2001:db8::2 port 8 [preauth]", false, "", "2001:db8::2",
       8, ""},
      {"Disconnected from invalid user bob 192.0.2.8 port 9 [preauth]", false, "bob", "192.0.2.8",
       9, ""},
      {"Disconnected from authenticating user alice 192.0.2.8 port 9", false, "alice", "192.0.2.8",
       9, ""},
      {"error: maximum authentication attempts exceeded for root from 192.0.2.7 port 10 ssh2 "
       "[preauth]",
       false, "root", "192.0.2.7", 10, ""},
      {"error: maximum authentication attempts exceeded for invalid user bob from 192.0.2.7 port "
       "10 ssh2 [preauth]",
       false, "bob", "192.0.2.7", 10, ""},
      {kPam + "192.0.2.7  user=alice", false, "alice", "192.0.2.7", -1, "password"},
      // Without a user PAM ends the line with a space.
      {kPam + "2001:db8::3 ", false, "", "2001:db8::3", -1, "password"},
      {kPam + "2001:db8::3", false, "", "2001:db8::3", -1, "password"},
      // The mark is removed once, as a whole: what is left of it belongs to the user name.
      {"Connection closed by invalid user bob [preauth] 192.0.2.7 port 7 [preauth]", false,
       "bob [preauth]", "192.0.2.7", 7, ""},
      {"Disconnected from invalid user [preauth] 192.0.2.7 port 7", false, "[preauth]", "192.0.2.7",
       7, ""},
      // A link-local peer: the address without its zone, the zone apart.
      {"Failed password for root from fe80::1%eth0 port 29 ssh2", false, "root", "fe80::1", 29,
       "password", "eth0"},
      {"Connection closed by invalid user bob fe80::2%3 port 8 [preauth]", false, "bob", "fe80::2",
       8, "", "3"},
      {kPam + "fe80::1%enp0s31f6  user=root", false, "root", "fe80::1", -1, "password",
       "enp0s31f6"},
      {"Failed password for root from fe80::1%abcdefghijklmno port 29 ssh2", false, "root",
       "fe80::1", 29, "password", "abcdefghijklmno"},
      // The longest address, alone and with a zone.
      {"Failed password for root from " + kLongest + " port 1 ssh2", false, "root", kLongest, 1,
       "password"},
      {"Connection closed by invalid user bob " + kLongest + "%eth0 port 2", false, "bob", kLongest,
       2, "", "eth0"},
      {"Invalid user bob from " + kLongest, false, "bob", kLongest, -1, "none"},
      {kPam + kLongest + "  user=root", false, "root", kLongest, -1, "password"},
  };
  // Each row is checked independently; one row's failed parse does not stop the rest.
  for (const LineCase& c : cases) ExpectLogin(c);
}

// Every form sshd writes once, each naming 192.0.2.1 as the client.
const std::vector<std::string> kForms = {
    "Accepted password for root from 192.0.2.1 port 22 ssh2",
    "Failed password for root from 192.0.2.1 port 22 ssh2",
    "Failed publickey for root from 192.0.2.1 port 22 ssh2: ED25519 SHA256:Zm9v",
    "Invalid user root from 192.0.2.1 port 22",
    "Invalid user root from 192.0.2.1",
    "error: maximum authentication attempts exceeded for root from 192.0.2.1 port 22 ssh2",
    "Connection closed by authenticating user root 192.0.2.1 port 22",
    "Connection closed by invalid user root 192.0.2.1 port 22",
    "Disconnected from authenticating user root 192.0.2.1 port 22",
    "Disconnected from invalid user root 192.0.2.1 port 22",
    kPam + "192.0.2.1  user=root",
};

// A client writes a whole form where sshd prints its text: as a disconnect description, a user
// name, a certificate's key ID. The form it wrote, a login on its own, never names the client.
TEST(SshLogLine, AFormThatAClientWroteIntoALineIsNoLogin) {
  for (const std::string& form : kForms) {
    SCOPED_TRACE(form);
    const std::optional<SshLogin> login = ParseSshLogLine(form);  // on its own, a login
    ASSERT_TRUE(login);
    EXPECT_EQ(login->clientIP, "192.0.2.1");
    EXPECT_EQ(login->username, "root");
    // Every line puts the form after text that no accepted form starts with, or inside a form the
    // parser does not accept. Because forms are matched from the start of the message, none may
    // yield a login. The "sshd[12]: " prefix shows the parser expects the message without a syslog
    // tag.
    for (const std::string& line : {
             "Received disconnect from 203.0.113.90 port 4000:11: " + form + " [preauth]",
             "Received disconnect from 203.0.113.90 port 4000:11: " + form,
             "Received disconnect from invalid user x 203.0.113.90 port 4000:11: " + form,
             "Connection reset by invalid user " + form + " 203.0.113.90 port 4000 [preauth]",
             "Connection reset by authenticating user " + form + " 203.0.113.90 port 4000",
             "Postponed keyboard-interactive for invalid user " + form +
                 " from 203.0.113.90 port 4000 ssh2 [preauth]",
             "Postponed keyboard-interactive/pam for " + form + " from 203.0.113.90 port 4000 ssh2",
             "Partial publickey for " + form + " from 203.0.113.90 port 4000 ssh2: ED25519 x",
             "Disconnecting invalid user " + form +
                 " 203.0.113.90 port 4000: Too many authentication failures [preauth]",
             "User " + form + " from 203.0.113.90 not allowed because not listed in AllowUsers",
             "x " + form,
             " " + form,
             "sshd[12]: " + form,
             "pam_unix(sshd:session): " + form,
         }) {
      // Any parsed login fails here, whatever address it carries.
      EXPECT_FALSE(ParseSshLogLine(line)) << line;
    }
    // Junk after a form, other than PAM's user name, which is last and may hold anything.
    if (form.find("pam_unix") == 0) continue;
    // The junk includes a bare "\n" and "\r", so a line ending left on the message is not
    // tolerated. It also includes " [preauth]" twice and "[preauth]" without its space: the mark
    // is accepted once, and only with its leading space.
    for (const char* junk : {" ", " x", " [preauth] x", " [preauth] [preauth]", "\n", "\r", " ssh2",
                             ": x", "[preauth]"}) {
      // Each combination of form and junk must fail on its own; one match is enough to fail the
      // test.
      EXPECT_FALSE(ParseSshLogLine(form + junk)) << form + junk;
    }
  }
}

// Here the user name or key text holds a whole form, yet the line's own address at sshd's fixed
// place must win. The user name must come back as the whole embedded form, spaces and all.
TEST(SshLogLine, AUserNameOrKeyIdHoldingAFormLeavesTheAddressAtItsPlace) {
  for (const std::string& form : kForms) {
    // The first twelve lines put the form in the user name. The last two keep root as the user and
    // put the form in the key text that follows the address.
    const std::vector<std::string> lines = {
        "Failed password for invalid user " + form + " from 203.0.113.90 port 4000 ssh2",
        "Failed password for invalid user " + form + " from 203.0.113.90 port 4000 ssh2 [preauth]",
        "Accepted keyboard-interactive/pam for " + form + " from 203.0.113.90 port 4000 ssh2",
        "Invalid user " + form + " from 203.0.113.90 port 4000",
        "Invalid user " + form + " from 203.0.113.90",
        "error: maximum authentication attempts exceeded for invalid user " + form +
            " from 203.0.113.90 port 4000 ssh2 [preauth]",
        "Connection closed by invalid user " + form + " 203.0.113.90 port 4000 [preauth]",
        "Connection closed by authenticating user " + form + " 203.0.113.90 port 4000",
        "Disconnected from invalid user " + form + " 203.0.113.90 port 4000 [preauth]",
        "Disconnected from authenticating user " + form + " 203.0.113.90 port 4000",
        kPam + "203.0.113.90  user=" + form,
        // After the public-key and host-based methods the key text follows the address.
        "Failed publickey for invalid user " + form +
            " from 203.0.113.90 port 4000 ssh2: ED25519 SHA256:Zm9v",
        // The last two are root's, with the form in the key ID and the client's names.
        "Failed publickey for root from 203.0.113.90 port 4000 ssh2: ED25519-CERT SHA256:Zm9v ID " +
            form + " (serial 0) CA ED25519 SHA256:Q0E=",
        "Failed hostbased for root from 203.0.113.90 port 4000 ssh2: ED25519 SHA256:Zm9v, client "
        "user \"" +
            form + "\", client host \"" + form + "\"",
    };
    // An index is used because the expected user name depends on the line's position in the list.
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const std::optional<SshLogin> login = ParseSshLogLine(lines[i]);
      ASSERT_TRUE(login);
      EXPECT_EQ(login->clientIP, "203.0.113.90");
      // With fourteen lines, indexes 12 and 13 (the key ID and hostbased lines) expect "root";
      // every earlier index expects the form as the user name.
      EXPECT_EQ(login->username, i + 2 < lines.size() ? form : "root");
    }
  }
}

// A certificate's key ID is the client's text as much as the user name: when both can be read
// as the place of the address, the line names none.
TEST(SshLogLine, ALineWithTwoPlacesForItsAddressIsNoLogin) {
  const std::string line =
      "Failed publickey for invalid user a from 203.0.113.90 port 4000 ssh2: ED25519-CERT "
      "SHA256:Zm9v ID b from 192.0.2.1 port 22 ssh2: ED25519-CERT SHA256:Zm9v ID c (serial 0) CA "
      "ED25519 SHA256:Q0E=";
  // An ambiguous line yields no login rather than either address.
  EXPECT_FALSE(ParseSshLogLine(line));
  // One reading alone: the key ID holds an address but no key after it.
  ExpectLogin(
      {"Failed publickey for invalid user a from 203.0.113.90 port 4000 ssh2: ED25519-CERT "
       "SHA256:Zm9v ID b from 192.0.2.1 port 22 ssh2: c (serial 0) CA ED25519 SHA256:Q0E=",
       false, "a", "203.0.113.90", 4000, "publickey"});
}

// A mix of lines: lines sshd writes that are no login attempt; addresses, ports and zones out of
// range; a wrong case or a missing word in a fixed form; and PAM lines with a field missing,
// moved, extra or malformed. Ports stop at 65535, so 65536 and six digits fail. A zone is rejected
// on an IPv4 address, when empty, at sixteen characters, when it holds a slash, or when a second
// zone follows.
TEST(SshLogLine, OtherLinesAndLinesWithoutAnAddressAreNoLogin) {
  // PAM's opening without its fields, so each field variant below can be written out in full.
  const std::string pam = "pam_unix(sshd:auth): authentication failure; ";
  for (const std::string& line : std::vector<std::string>{
           "Server listening on 0.0.0.0 port 22.",
           "Received disconnect from 192.0.2.7 port 5:11: Bye Bye [preauth]",
           "Accepted password for alice from nowhere port 1 ssh2",
           "Failed password for",
           "Invalid user bob from 999.1.1.1",
           "",
           "pam_unix(sshd:session): session opened for user alice",
           // The key text belongs to the public-key methods.
           "Failed password for root from 192.0.2.7 port 4 ssh2: ED25519 SHA256:Zm9v",
           "Failed publickey for root from 192.0.2.7 port 4",
           "Failed password for root from 192.0.2.7 port 65536 ssh2",
           "Failed password for root from 192.0.2.7 port 123456 ssh2",
           "Failed password for root from 192.0.2.7 port -1 ssh2",
           "Failed password for root from 192.0.2.7 port  ssh2",
           "Failed password for root from  port 4 ssh2",
           "Failed password for root 192.0.2.7 port 4 ssh2",
           "Failed Password for root from 192.0.2.7 port 4 ssh2",
           "Failed  for root from 192.0.2.7 port 4 ssh2",
           "Connection closed by invalid user 192.0.2.7 port 7",
           // Zones belong to IPv6 addresses and are interface names or indexes.
           "Failed password for root from 192.0.2.7%eth0 port 29 ssh2",
           "Failed password for root from fe80::1% port 29 ssh2",
           "Failed password for root from fe80::1%abcdefghijklmnop port 29 ssh2",
           "Failed password for root from fe80::1%eth/0 port 29 ssh2",
           "Failed password for root from fe80::1%eth0%1 port 29 ssh2",
           // One and two bytes more than the longest address, alone and with a zone.
           "Failed password for root from " + kLongest + "5 port 1 ssh2",
           "Failed password for root from " + kLongest + "55 port 1 ssh2",
           "Failed password for root from 0" + kLongest + " port 1 ssh2",
           "Connection closed by invalid user bob " + kLongest + "5%eth0 port 2",
           "Invalid user bob from " + kLongest + "5",
           "Invalid user bob from " + kLongest + "55",
           pam + "logname= uid=0 euid=0 tty=ssh ruser= rhost=" + kLongest + "5  user=root",
           // PAM's fields, each in its place and nothing else.
           pam + "logname= uid=0 euid=0 tty=ssh ruser= rhost=192.0.2.1 user=root",
           pam + "logname= uid=0 euid=0 tty=ssh ruser= rhost=192.0.2.1 x  user=root",
           pam + "logname= uid=0 euid=0 tty=ssh ruser= rhost=192.0.2.1  user=",
           pam + "logname= uid=0 euid=0 tty=ssh ruser= rhost=192.0.2.1  ",
           pam + "logname= uid=0 euid=0 tty=ssh ruser= rhost=  user=root",
           pam + "logname= uid=0 euid=0 tty=ssh ruser= rhost=host.example  user=root",
           pam + "logname= uid=0 euid=0 tty=ssh rhost=192.0.2.1  user=root",
           pam + "logname= uid=0 euid=0 tty=ssh ruser= x=1 rhost=192.0.2.1  user=root",
           pam + "logname= euid=0 uid=0 tty=ssh ruser= rhost=192.0.2.1  user=root",
           pam + "logname= uid= euid=0 tty=ssh ruser= rhost=192.0.2.1  user=root",
           pam + "logname= uid=x euid=0 tty=ssh ruser= rhost=192.0.2.1  user=root",
           pam + "logname=a b uid=0 euid=0 tty=ssh ruser= rhost=192.0.2.1  user=root",
           pam + " logname= uid=0 euid=0 tty=ssh ruser= rhost=192.0.2.1  user=root",
           "pam_unix(sshd:auth): authentication failure;logname= uid=0 euid=0 tty=ssh ruser= "
           "rhost=192.0.2.1  user=root",
       }) {
    // Each line must yield nullopt; printing the line shows which one parsed.
    EXPECT_FALSE(ParseSshLogLine(line)) << line;
  }
}

// Both events come from lines parsed with a fixed timestamp of 12.5, so the whole dictionary can
// be compared with a literal.
TEST(SshLogLine, TheEventCarriesTheDetailsOfTheAttempt) {
  const std::string message = "Failed password for root from 192.0.2.7 port 4 ssh2";
  // The message is an accepted form, so the parse result is dereferenced without a check.
  const plist::Dictionary event = SshLoginEvent(*ParseSshLogLine(message), message, 12.5);
  // The timestamp is a Real and the port an Integer. The zone's key is absent because the zone is
  // empty, so empty fields are left out rather than stored as empty strings.
  const plist::Dictionary expected{
      {"eventType", "auth.failure"},
      {"eventSource", "Journal"},
      {"eventTimestamp", plist::Value::Real(12.5)},
      {"eventDetails", plist::Dictionary{{"clientIP", "192.0.2.7"},
                                         {"message", message},
                                         {"protocolName", "SSH"},
                                         {"username", "root"},
                                         {"clientPort", plist::Value::Integer(4)},
                                         {"authMethod", "password"}}}};
  // The whole dictionary is compared, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(event, expected);

  // A link-local peer: the zone apart from the address.
  const std::string linkLocal = "Connection closed by invalid user bob fe80::2%eth0 port 8";
  // Only eventDetails is compared. A closed-connection line carries no method, so authMethod is
  // absent, while clientZone appears with "eth0".
  EXPECT_EQ(*SshLoginEvent(*ParseSshLogLine(linkLocal), linkLocal, 12.5).find("eventDetails"),
            plist::Value(plist::Dictionary{{"clientIP", "fe80::2"},
                                           {"message", linkLocal},
                                           {"protocolName", "SSH"},
                                           {"username", "bob"},
                                           {"clientZone", "eth0"},
                                           {"clientPort", plist::Value::Integer(8)}}));
}

}  // namespace
}  // namespace tarvod
