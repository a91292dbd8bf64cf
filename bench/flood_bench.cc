// The worst memory flood local users can send through the event socket, against the real
// daemon with its default limits: 4 senders (as 4 users when run as root, else as the caller),
// each sending as fast as the daemon takes them, for a fixed time, packets that decode to as
// much as one event may (kMaxEventHeapBytes): a binary property list whose array names one
// 16-byte string hundreds of thousands of times. A second run sends 1 MiB packets naming the
// string a million times, which the decoder refuses. Reports the daemon's peak resident memory
// (VmHWM) before and after each flood, the events that reached the rule and the pauses.
//
// Options: --seconds S (10 per run), --binary PATH.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/seqpacket.h"
#include "process_status.h"
#include "sources/queued_event_bytes.h"

using tarvod::bench::ProcStatusKb;
using tarvod::bench::XmlString;

namespace {

std::string BigEndian(uint64_t value, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string AsciiObject(const std::string& text) {
  if (text.size() < 15) return std::string(1, static_cast<char>(0x50 | text.size())) + text;
  return "\x5F\x10" + std::string(1, static_cast<char>(text.size())) + text;
}

// { eventType = flood; eventDetails = { blob = ( S, S, ... ); }; } with `references` references
// to one 16-byte string S.
std::string FloodPacket(size_t references) {
  std::vector<std::string> objects = {
      "\xD2\x01\x02\x03\x04",  // the event: keys 1 and 2, values 3 and 4
      AsciiObject("eventType"),
      AsciiObject("eventDetails"),
      AsciiObject("flood"),
      "\xD1\x05\x06",  // eventDetails
      AsciiObject("blob"),
      "\xAF\x12" + BigEndian(references, 4) + std::string(references, '\x07'),
      AsciiObject("0123456789abcdef"),
  };
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) out += BigEndian(offset, 4);
  return out + std::string(6, '\0') + '\x04' + '\x01' + BigEndian(objects.size(), 8) +
         BigEndian(0, 8) + BigEndian(table, 8);
}

struct Run {
  long rssBeforeKb = 0;
  long peakRssKb = 0;
  size_t sent = 0;
  size_t lines = 0;
};

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Sends packet over one connection as user uid (when root) until the deadline; the number of
// packets sent goes to the pipe.
void Sender(const std::string& socketPath, const std::string& packet, uid_t uid, double seconds,
            int reportFd) {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0)) {
    _exit(2);
  }
  const tarvod::Result<tarvod::UniqueFd> socket = tarvod::ConnectSeqpacket(socketPath);
  if (!socket.ok()) _exit(3);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (!tarvod::SendPacket(socket.value().get(), packet).ok()) break;
    ++sent;
  }
  [[maybe_unused]] ssize_t n = write(reportFd, &sent, sizeof sent);
  _exit(0);
}

Run Flood(pid_t daemon, const std::string& socketPath, const std::string& output,
          const std::string& packet, double seconds) {
  Run run;
  run.rssBeforeKb = ProcStatusKb(daemon, "VmRSS:");
  const size_t linesBefore = CountLines(output);
  int report[2];
  if (pipe(report) != 0) return run;
  std::vector<pid_t> senders;
  for (uid_t uid : {65534u, 65533u, 65532u, 65531u}) {
    const pid_t child = fork();
    if (child == 0) Sender(socketPath, packet, uid, seconds, report[1]);
    senders.push_back(child);
  }
  close(report[1]);
  for (pid_t child : senders) waitpid(child, nullptr, 0);
  uint64_t sent = 0;
  while (read(report[0], &sent, sizeof sent) == sizeof sent) run.sent += sent;
  close(report[0]);
  // What was taken drains before the count.
  for (size_t last = SIZE_MAX, now = CountLines(output); now != last;
       last = now, now = CountLines(output)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  run.lines = CountLines(output) - linesBefore;
  run.peakRssKb = ProcStatusKb(daemon, "VmHWM:");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string binary = TARVOD_BINARY_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
  }
  char pattern[] = "/tmp/tarvod-flood-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string directory = pattern;
  chmod(directory.c_str(), 0755);  // the senders run as other users
  const std::string socketPath = directory + "/evtq";
  const std::string output = directory + "/out.log";
  std::ofstream(directory + "/tarvod.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>config"
         "</key><dict><key>eventSocketPath</key>"
      << XmlString(socketPath) << "<key>errorLogPath</key>" << XmlString(directory + "/error.log")
      << "<key>structuredLogPath</key>" << XmlString(directory + "/records.json")
      << "<key>authLogSource</key><string>none</string></dict></dict></plist>\n";
  // The event record (JSON lines) holds the text of the whole array.
  std::ofstream(directory + "/rules.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
         "<key>name</key><string>flood</string><key>eventTypes</key><array><string>flood"
         "</string></array>"
         "<key>actions</key><array><dict><key>type</key><string>log</string><key>message"
         "</key><string>${event:eventType}</string><key>logPath</key>"
      << XmlString(output) << "</dict></array></dict></array></plist>\n";

  const pid_t daemon = fork();
  if (daemon == 0) {
    const std::string config = directory + "/tarvod.plist";
    const std::string rules = directory + "/rules.plist";
    execl(binary.c_str(), binary.c_str(), "-c", config.c_str(), "-r", rules.c_str(), "-n",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(socketPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The most references whose value stays within kMaxEventHeapBytes: 40 bytes a Value and 32 a
  // 16-byte string each, with room for the rest of the event.
  const size_t accepted = (tarvod::kMaxEventHeapBytes - 4096) / 72;
  std::printf("flood_bench: 4 senders (%s), %.0f s each run, default limits\n",
              geteuid() == 0 ? "users 65531-65534" : "one user", seconds);
  const struct {
    const char* name;
    std::string packet;
  } runs[] = {
      {"largest accepted", FloodPacket(accepted)},
      {"1 MiB expanding (refused)", FloodPacket(1024 * 1024 - 200)},
  };
  for (const auto& r : runs) {
    const Run run = Flood(daemon, socketPath, output, r.packet, seconds);
    std::printf(
        "  %-26s packet %7zu B: sent %6zu, reached the rule %6zu, RSS before %6ld kB, "
        "peak RSS %7ld kB\n",
        r.name, r.packet.size(), run.sent, run.lines, run.rssBeforeKb, run.peakRssKb);
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  if (std::getenv("TARVOD_BENCH_KEEP")) {
    std::printf("  files kept in %s\n", directory.c_str());
  } else {
    std::filesystem::remove_all(directory);
  }
  return 0;
}
