// The SSH login source against a real sshd and a real systemd-journald of the test's own, in
// private network and mount namespaces the daemon inherits: sshd logs to the journal as a
// service does (its standard error a journal stream), and the daemon follows that journal.
// Root only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "private_journal.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr uint16_t kPort = 2222;

// Empty journal directories and a network of loopback alone, for this process and its
// children only.
bool EnterPrivateNamespaces(std::string& why) {
  static const std::string failure = []() -> std::string {
    for (const char* program : {kSshd, kSshKeygen, kSsh}) {
      if (access(program, X_OK) != 0) return std::string("no ") + program;
    }
    if (std::string journal; !EnterPrivateJournalNamespace(journal, CLONE_NEWNET)) return journal;
    std::error_code ignored;
    // sshd's privilege separation directory, which its service unit would create.
    std::filesystem::create_directories("/run/sshd", ignored);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) close(fd);
    if (!up) return "cannot bring up the loopback interface";
    return "";
  }();
  why = failure;
  return failure.empty();
}

// The journal files of both storages whose names journald gave them when it archived them.
std::vector<std::string> ArchivedJournalFiles() {
  std::vector<std::string> files;
  for (const char* dir : {"/run/log/journal", "/var/log/journal"}) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename();
      if (name.find('@') != std::string::npos) files.push_back(it->path());
    }
  }
  return files;
}

// sshd in the foreground on the loopback port, with a throwaway host key and configuration,
// its log on standard error, connected to journald's stream socket as a service's is.
class Sshd {
 public:
  explicit Sshd(const TempDir& dir) {
    const std::string key = dir.file("host_key");
    if (RunProgram({kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-f", key}).status != 0) return;
    const std::string config = dir.write("sshd_config",
                                         "ListenAddress 127.0.0.1\n"
                                         "HostKey " +
                                             key +
                                             "\n"
                                             "PidFile none\n"
                                             "UsePAM no\n"
                                             "StrictModes no\n");
    mPid = fork();
    if (mPid == 0) {
      const int stream = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, kJournalStdoutSocket);
      // The stream's header: identifier, unit, priority, level prefix and three forwardings.
      const std::string header = "sshd\n\n6\n0\n0\n0\n0\n";
      if (connect(stream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          write(stream, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        _exit(126);
      }
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(stream, 2);
      execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), "-p", std::to_string(kPort).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !mListening; ++i) {
      const int fd = Connect();
      mListening = fd >= 0;
      if (fd >= 0) close(fd);
      if (!mListening) usleep(50000);
    }
  }
  ~Sshd() {
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      waitpid(mPid, nullptr, 0);
    }
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  bool listening() const { return mListening; }

  static int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
  }

 private:
  pid_t mPid = -1;
  bool mListening = false;
};

void AppendUint32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// A client that says goodbye before any key exchange: the version lines, then one unencrypted
// SSH_MSG_DISCONNECT (type 1) with reason 11 and a description of its choosing, which sshd
// logs. The empty string, or what failed.
std::string SendDisconnect(const std::string& description) {
  const int fd = Sshd::Connect();
  if (fd < 0) return "cannot connect to sshd";
  const timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string version = "SSH-2.0-Probe\r\n";
  std::string reply;
  char c = 0;
  bool ok = write(fd, version.data(), version.size()) == static_cast<ssize_t>(version.size());
  while (ok && reply.find('\n') == std::string::npos && reply.size() < 256) {
    ok = read(fd, &c, 1) == 1;
    reply.push_back(c);
  }
  if (!ok || reply.rfind("SSH-2.0-", 0) != 0) {
    close(fd);
    return "no version line from sshd: " + reply;
  }
  std::string payload(1, '\x01');
  AppendUint32(payload, 11);
  AppendUint32(payload, static_cast<uint32_t>(description.size()));
  payload += description;
  AppendUint32(payload, 0);  // no language tag
  // Length, padding length, payload and at least four bytes of padding fill whole 8-byte blocks.
  size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  std::string packet;
  AppendUint32(packet, static_cast<uint32_t>(1 + payload.size() + padding));
  packet.push_back(static_cast<char>(padding));
  packet += payload;
  packet.append(padding, '\0');
  ok = write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
  // sshd closes the connection once it has read and logged the message.
  char buffer[4096];
  while (ok && read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
  return ok ? "" : "cannot send the disconnect message";
}

// sshd's messages in the journal, one a line. Selected by the name sshd gives them: journald
// cannot name the command of a connection's process that has exited before it read the line.
std::string SshdJournal() {
  return RunProgram({"/bin/journalctl", "--no-pager", "-o", "cat", "SYSLOG_IDENTIFIER=sshd"}).out;
}

class SshdTest : public TarvodTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNamespaces(why)) GTEST_SKIP() << why;
  }
  // Every SSH login as a line of the out file.
  void startDaemon() {
    start({RuleXml("ssh", {"auth"},
                   {{"actions", Arr({FileLog("${event:eventType}|${event:clientIP}|"
                                             "${event:username}|${event:clientPort}",
                                             out)})}})},
          1);
  }
};

// Text a client sends sshd never names the client. Then the journal file holding the entry
// read last is archived and deleted while the daemon is stopped (as a vacuum does): the daemon
// resumes from that entry's time, not from the end.
TEST_F(SshdTest, TextAClientSendsNeverNamesItAndARestartAfterAVacuumMissesNothing) {
  PrivateJournald journald;
  ASSERT_TRUE(journald.ready());
  std::string event;
  {
    Sshd sshd(dir);
    ASSERT_TRUE(sshd.listening()) << SshdJournal();
    startDaemon();
    // Each names 192.0.2.1 in a form sshd writes; sshd logs it inside its "Received disconnect"
    // line.
    const std::vector<std::string> descriptions = {
        "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
        "rhost=192.0.2.1  user=root",
        "Failed password for root from 192.0.2.1 port 22 ssh2",
        "Connection closed by invalid user root 192.0.2.1 port 22",
    };
    for (const std::string& description : descriptions) {
      ASSERT_EQ(SendDisconnect(description), "");
    }
    // A real failed login after them: once its events are in, the lines before have been read.
    const RunResult ssh =
        RunProgram({kSsh, "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                    "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                    "LogLevel=ERROR", "-p", std::to_string(kPort), "nosuchuser@127.0.0.1", "true"});
    EXPECT_NE(ssh.status, 0);
    // "Invalid user ..." and "Connection closed by invalid user ... [preauth]".
    ASSERT_TRUE(WaitForLines(out, 2, 15s)) << ReadFile(out) << SshdJournal();
    EXPECT_EQ(started->stop(), 0);

    const std::string logged = SshdJournal();
    for (const std::string& description : descriptions) {
      EXPECT_THAT(logged, HasSubstr(":11: " + description + " [preauth]\n"));
    }
    // Both lines of the real login name its port.
    const std::string invalidUser = "Invalid user nosuchuser from 127.0.0.1 port ";
    const size_t at = logged.find(invalidUser);
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string port = logged.substr(at + invalidUser.size());
    event = "auth.failure|127.0.0.1|nosuchuser|" + port.substr(0, port.find('\n')) + "\n";
    EXPECT_EQ(ReadFile(out), event + event);
    EXPECT_THAT(ReadFile(out), Not(HasSubstr("192.0.2.1")));
  }

  startDaemon();
  LogAs("sshd", 0, "Failed password for before from 192.0.2.10 port 1 ssh2");
  ASSERT_TRUE(started->waitForLine(out, "|before|"));
  EXPECT_EQ(started->stop(), 0);

  journald.rotate();
  for (int i = 0; i < 100 && ArchivedJournalFiles().empty(); ++i) usleep(50000);
  ASSERT_FALSE(ArchivedJournalFiles().empty());
  LogAs("sshd", 0, "Failed password for during1 from 192.0.2.11 port 2 ssh2");
  LogAs("sshd", 0, "Failed password for during2 from 192.0.2.12 port 3 ssh2");
  for (const std::string& file : ArchivedJournalFiles()) ASSERT_EQ(unlink(file.c_str()), 0);

  startDaemon();
  LogAs("sshd", 0, "Failed password for after from 192.0.2.13 port 4 ssh2");
  ASSERT_TRUE(started->waitForLine(out, "|after|")) << ReadFile(out) << SshdJournal();
  EXPECT_EQ(started->stop(), 0);
  EXPECT_EQ(ReadFile(out), event + event +
                               "auth.failure|192.0.2.10|before|1\n"
                               "auth.failure|192.0.2.11|during1|2\n"
                               "auth.failure|192.0.2.12|during2|3\n"
                               "auth.failure|192.0.2.13|after|4\n");
}

}  // namespace
}  // namespace tarvod::testing
