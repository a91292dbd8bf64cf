// The event sources against the real daemon: senders under other identities and the sender
// filter, the event socket's message handling, the missing audit pipe, and tarvodctl.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "harness.h"
#include "platform/seqpacket.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A message for the event socket: { eventType; eventDetails = { tag }; }.
std::string EventMessage(std::string_view type, std::string_view tag) {
  return PlistDocument(
      Dict({{"eventType", Str(type)}, {"eventDetails", Dict({{"tag", Str(tag)}})}}));
}

// Sends one packet as the given identity, from a child process that takes the identity before
// it connects (the daemon reads the peer's IDs at connection time). True when it was sent.
bool SendAs(uid_t uid, gid_t gid, const std::string& socketPath, const std::string& message) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    const Result<UniqueFd> connection = ConnectSeqpacket(socketPath);
    if (!connection.ok()) _exit(4);
    _exit(SendPacket(connection.value().get(), message).ok() ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The daemon with one rule on "t" that appends "tag uid gid" for every event to out.log.
class SourcesTest : public TarvodTest {
 protected:
  void startDaemon(ConfigEntries config = {}) {
    config.push_back({"authLogSource", Str("auditpipe")});
    start({RuleXml("record", {"t"},
                   {{"actions",
                     Arr({FileLog("${event:tag} ${event:senderUID} ${event:senderGID}", out)})}})},
          4, config);
  }
  std::string log() const { return ReadFile(errorLog); }
  bool waitForEvent(std::string_view line) { return started->waitForLine(out, line); }
};

// The parsing and matching of the lists are the monitor's unit tests; here real senders'
// credentials go through the daemon's configuration.
TEST_F(SourcesTest, TheSenderFilterDecidesWhichSendersReachARule) {
  startDaemon({{"filterByUID", Str("1001")}, {"filterByGID", Str("3005")}});
  const struct {
    uid_t uid;
    gid_t gid;
    bool admitted;
  } senders[] = {{1001, 3000, true}, {1002, 3005, true}, {1002, 3000, false}};
  for (const auto& s : senders) {
    const std::string ids = std::to_string(s.uid) + " " + std::to_string(s.gid);
    // A refused sender's connection may be closed before its packet is written.
    const bool sent = SendAs(s.uid, s.gid, socket, EventMessage("t", "from " + ids));
    if (s.admitted) {
      ASSERT_TRUE(sent);
      EXPECT_TRUE(waitForEvent("from " + ids + " " + ids + "\n")) << log();
    } else {
      EXPECT_TRUE(started->waitForLine(errorLog, "XPC Event rejected from " +
                                                     std::to_string(s.uid) + ":" +
                                                     std::to_string(s.gid) + " (uid:gid)"))
          << log();
      EXPECT_THAT(log(), HasSubstr("Blocked event because user with ID " + std::to_string(s.uid) +
                                   " is not in the allowed UID list"));
    }
  }
  EXPECT_EQ(started->stop(), 0);
  EXPECT_THAT(ReadFile(out), Not(HasSubstr("from 1002 3000")));
}

// A rule acting as root trusts senderUID and eventSource: only root may set them, and only
// root may name a configured log source.
TEST_F(SourcesTest, OnlyRootSpeaksForOthersOrForTheDaemonsOwnSources) {
  startDaemon({{"logSources",
                Arr({Dict({{"name", Str("web")},
                           {"path", Str(dir.file("access.log"))},
                           {"patterns",
                            Arr({Dict({{"pattern", Str("x")}, {"eventType", Str("t")}})})}})})}});
  const auto message = [](std::string_view tag,
                          std::vector<std::pair<std::string, std::string>> extra) {
    extra.push_back({"eventType", Str("t")});
    extra.push_back({"eventDetails", Dict({{"tag", Str(tag)}})});
    return PlistDocument(Dict(extra));
  };
  ASSERT_TRUE(SendAs(65534, 65534, socket,
                     message("posing", {{"senderUID", Str("0")}, {"senderGID", Str("0")}})));
  EXPECT_TRUE(waitForEvent("posing 65534 65534\n")) << log();
  ASSERT_TRUE(SendAs(65534, 65534, socket, message("journal", {{"eventSource", Str("Journal")}})));
  ASSERT_TRUE(SendAs(
      65534, 65534, socket,
      PlistDocument(Dict(
          {{"eventType", Str("t")},
           {"eventDetails", Dict({{"tag", Str("audit")}, {"eventSource", Str("AUDITPIPE")}})}}))));
  ASSERT_TRUE(SendAs(65534, 65534, socket, message("web", {{"eventSource", Str("WEB")}})));
  ASSERT_TRUE(
      SendAs(0, 0, socket,
             message("relay", {{"senderUID", Str("1234")}, {"eventSource", Str("tarvod")}})));
  EXPECT_TRUE(waitForEvent("relay 1234 0\n")) << log();
  EXPECT_TRUE(started->waitForLine(
      errorLog, "Refused event from user ID 65534: eventSource \"AUDITPIPE\" is the daemon's own"))
      << log();
  EXPECT_THAT(log(), HasSubstr("Refused event from user ID 65534: eventSource \"Journal\" is the "
                               "daemon's own\n"));
  EXPECT_THAT(log(), HasSubstr("Refused event from user ID 65534: eventSource \"WEB\" is the "
                               "daemon's own\n"));
  EXPECT_EQ(started->stop(), 0);
  EXPECT_THAT(ReadFile(out), Not(HasSubstr("journal")));
  EXPECT_THAT(ReadFile(out), Not(HasSubstr("audit")));
  EXPECT_THAT(ReadFile(out), Not(HasSubstr("web")));
}

std::string BigEndian(uint64_t value, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>(value >> (8 * i));
  return out;
}

// A binary property list whose top object is a container holding `references` two-byte
// references to object 1, a string (0x5) or data (0x4) object of `length` bytes. A dictionary
// of n entries is 2n references, so the payload is then every key as well as every value.
std::string SharedPayloadList(char container, char payloadType, size_t references, size_t length) {
  const size_t count = container == 'd' ? references / 2 : references;
  std::string out = "bplist00";
  const uint64_t top = out.size();
  out += std::string(1, container == 'd' ? '\xDF' : '\xAF') + "\x11" + BigEndian(count, 2);
  for (size_t i = 0; i < references; ++i) out += BigEndian(1, 2);
  const uint64_t payload = out.size();
  out += std::string(1, static_cast<char>(payloadType << 4 | 0x0F)) + "\x12" +
         BigEndian(length, 4) + std::string(length, 'p');
  const uint64_t table = out.size();
  out += BigEndian(top, 4) + BigEndian(payload, 4);
  return out + std::string(6, '\0') + "\x04\x02" + BigEndian(2, 8) + BigEndian(0, 8) +
         BigEndian(table, 8);
}

// An event as a real writer encodes it: libplist's binary writer stores each distinct string
// once, so its 3,000 records share a handful of short strings.
std::string SharedShortStringsEvent() {
  plist_t details = plist_new_dict();
  plist_t records = plist_new_array();
  for (int i = 0; i < 3000; ++i) {
    plist_t record = plist_new_dict();
    plist_dict_set_item(record, "path", plist_new_string(i % 2 ? "/usr/bin/ssh" : "/bin/sh"));
    plist_dict_set_item(record, "user", plist_new_string("root"));
    plist_dict_set_item(record, "result", plist_new_string("allowed"));
    plist_array_append_item(records, record);
  }
  plist_dict_set_item(details, "tag", plist_new_string("shared"));
  plist_dict_set_item(details, "records", records);
  plist_t event = plist_new_dict();
  plist_dict_set_item(event, "eventType", plist_new_string("t"));
  plist_dict_set_item(event, "eventDetails", details);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(event, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(event);
  return out;
}

// One run with the default sources: the audit pipe is missing here, so it is reported and the
// other sources serve on; tarvodctl sends events from arguments and from a property-list file;
// shared payloads cannot exhaust the daemon's memory; idle connections of one user cannot shut
// out other senders.
TEST_F(SourcesTest, TarvodctlSendsAndNoSenderExhaustsTheDaemon) {
  startDaemon();
  EXPECT_TRUE(started->waitForLine(errorLog, "Failed to open the Auditpipe error = 2\n"));
  EXPECT_THAT(log(),
              HasSubstr("open of /dev/auditpipe failed errno = 2 (No such file or directory)\n"));
  EXPECT_THAT(started->stderrText(), HasSubstr("failed to open the auditpipe: "));
  RunResult sent = Tarvodctl({"-c", dir.file("tarvod.plist"), "send", "t", "tag=ctl"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(waitForEvent("ctl 0 0\n")) << log();
  const std::string file = dir.write("event.plist", EventMessage("t", "fromfile"));
  sent = Tarvodctl({"send", "--socket", socket, "--plist", file});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(waitForEvent("fromfile 0 0\n")) << log();

  const Result<UniqueFd> connection = ConnectSeqpacket(socket);
  ASSERT_TRUE(connection.ok()) << connection.status().what();
  const int fd = connection.value().get();
  const long before = PeakResidentKb(started->pid());
  ASSERT_GT(before, 0);
  // Each would expand to 1 to 4 GB: 32,000 references to one 32,000-byte payload in an
  // array, 64,000 to one of 64,000 bytes in a dictionary.
  const std::string hostile[] = {
      SharedPayloadList('a', 0x5, 32000, 32000),
      SharedPayloadList('a', 0x4, 32000, 32000),
      SharedPayloadList('d', 0x5, 64000, 64000),
      SharedPayloadList('d', 0x4, 64000, 64000),
  };
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& bytes : hostile) {
    const Status sentHostile = SendPacket(fd, bytes);
    ASSERT_TRUE(sentHostile.ok()) << sentHostile.what();
  }
  const Status sentShared = SendPacket(fd, SharedShortStringsEvent());
  ASSERT_TRUE(sentShared.ok()) << sentShared.what();
  ASSERT_TRUE(waitForEvent("shared 0 0\n")) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::string text = log();
  size_t malformed = 0;
  for (size_t at = text.find("XPC Malformed event received from 0:0 (uid:gid)");
       at != std::string::npos; at = text.find("XPC Malformed event", at + 1)) {
    ++malformed;
  }
  EXPECT_EQ(malformed, std::size(hostile));
  const long growthKb = PeakResidentKb(started->pid()) - before;
  EXPECT_LT(growthKb, 32 * 1024) << "peak grew by " << growthKb << " kB";

  // An unprivileged user opens far more connections than the daemon serves, sends one event
  // on each, and holds them open.
  const size_t lines = CountLines(out);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    for (int i = 0; i < 300; ++i) {
      Result<UniqueFd> connected = ConnectSeqpacket(socket);
      if (!connected.ok()) _exit(4);
      const int kept = connected.value().release();  // held open until the holder ends
      // A refused connection may be closed already.
      SendPacket(kept, EventMessage("t", "held " + std::to_string(i)));
    }
    if (write(ready[1], "r", 1) != 1) _exit(5);
    pause();
    _exit(0);
  }
  close(ready[1]);
  pollfd waiting{ready[0], POLLIN, 0};
  const bool opened = poll(&waiting, 1, 30'000) == 1;
  char byte = 0;
  const bool held = opened && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  ASSERT_TRUE(SendAs(0, 0, socket, EventMessage("t", "root")));
  EXPECT_TRUE(waitForEvent("root 0 0\n")) << log();
  // The first maxConnectionsPerUID (32 by default) were served, and no more (below).
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(waitForEvent("held " + std::to_string(i) + " 65534 65534\n")) << i;
  }
  EXPECT_EQ(started->stop(), 0);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(held) << "the 300 connections could not all be opened";
  EXPECT_THAT(log(), HasSubstr("XPC Connection refused from 65534:65534 (uid:gid): the user holds "
                               "32 connections\n"));
  EXPECT_EQ(CountLines(out), lines + 33) << ReadFile(out);  // and root's, and no other
}

TEST_F(SourcesTest, TarvodctlExplainsWhyItCouldNotSend) {
  const std::string array = dir.write("array.plist", PlistDocument("<array/>"));
  const std::string big =
      dir.write("big.plist", EventMessage("t", std::string(1024 * 1024 + 1, 'b')));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"send", "--socket", socket, "t", "a=b"}, 1, "tarvod is not listening"},
      {{"send", "--socket", socket, "--plist", array}, 1, array + " is not a dictionary"},
      {{"send", "--socket", socket, "--plist", big}, 1, "the message is too large"},
      {{"send"}, 2, "usage: tarvodctl"},
      {{"send", "--socket", socket, "t", "a=b", "c"},
       2,
       "tarvodctl: \"c\" is not a key=value pair"},
      {{"send", "--socket", socket, "t", "user", "a=b"},
       2,
       "tarvodctl: \"user\" is not a key=value pair"},
  };
  for (const auto& c : cases) {
    const RunResult result = Tarvodctl(c.args);
    EXPECT_EQ(result.status, c.status) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace tarvod::testing
