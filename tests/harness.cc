/*
 * Provides the integration-test harness: scratch directories and files, plist configuration text,
 * one-shot child processes with captured output, and a long-lived tarvod child. Daemon forks the
 * binary with its output redirected to files and, unless NOTIFY_SOCKET is already set, binds its
 * own datagram socket to stand in for the service manager. waitUntil polls a condition while
 * draining that socket and reaping the child; waitForLine and waitForStartup build on it, while
 * stop and wait poll running(). TarvodTest ties these together: writeConfig fills in paths inside
 * the test's directory, start writes the config and rules and launches the daemon, and run and
 * runActions add a stop that must succeed.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/seqpacket.h"
#include "rules_xml.h"

namespace tarvod::testing {

namespace fs = std::filesystem;

// A missing or unreadable file yields an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink or a socket file still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/tarvod-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  // mkdtemp replaces the XXXXXX in pattern in place; when it fails, a fixed path is used instead.
  mPath = made ? made : "/tmp/tarvod-test-failed";
  chmod(mPath.c_str(), 0755);  // senders under other identities must reach sockets inside
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(mPath, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const std::string path = file(name);
  // Creating parent directories lets names such as "state/x" work.
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

std::string TarvodBinary() {
  // The environment variable, when set, overrides the path fixed at build time.
  if (const char* env = std::getenv("TARVOD_BINARY")) return env;
  return TARVOD_BINARY_PATH;
}

std::string TarvodctlBinary() {
  if (const char* env = std::getenv("TARVODCTL_BINARY")) return env;
  return TARVODCTL_BINARY_PATH;
}

std::string PlistDocument(std::string_view bodyXml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(bodyXml) + "\n</plist>\n";
}

std::string ConfigPlist(const ConfigEntries& config, std::string_view initialGlobalsXml) {
  std::string body = "<dict>\n<key>config</key>\n<dict>\n";
  // Values are raw XML inserted verbatim after their key, e.g. {"shutdownTimeout",
  // "<integer>1</integer>"} gives "<key>shutdownTimeout</key><integer>1</integer>".
  for (const auto& [key, xml] : config) body += "<key>" + key + "</key>" + xml + "\n";
  body += "</dict>\n";
  // The initialGlobals key appears only when globals XML is given.
  if (!initialGlobalsXml.empty()) {
    body += "<key>initialGlobals</key>\n" + std::string(initialGlobalsXml) + "\n";
  }
  return PlistDocument(body + "</dict>");
}

namespace {

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from the strings in args, so args must outlive the returned vector; the
  // trailing nullptr ends the list as execv and execve require.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void DrainInto(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    // Stops at EOF or at any error, including EAGAIN on a non-blocking descriptor, so it returns
    // once the pipe is empty.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, std::string_view stdinText,
                     std::chrono::milliseconds timeout) {
  RunResult result;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the extra pipe ends out of the executed program; the copies dup2 makes onto 0,
  // 1 and 2 do not carry the flag. If a pipe cannot be made, the result keeps status -1 and empty
  // output.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    auto args = Argv(argv);
    // execv does no PATH search, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    // _exit skips the parent's atexit handlers and buffered output copied by fork; 127 marks a
    // failed exec.
    _exit(127);
  }
  // The parent must close the child's ends, or its reads would never see EOF.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is small in every test; write it all, then close.
  size_t written = 0;
  while (written < stdinText.size()) {
    const ssize_t n = write(in[1], stdinText.data() + written, stdinText.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Closing the write end gives the child EOF on stdin.
  close(in[1]);
  // Non-blocking reads let DrainInto return when a pipe is empty instead of stalling the loop.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Waits up to 20 ms; both pipes are drained every round regardless, so a full pipe never
    // blocks the child.
    poll(fds, 2, 20);
    DrainInto(out[0], result.out);
    DrainInto(err[0], result.err);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A final drain picks up output written just before the exit.
      DrainInto(out[0], result.out);
      DrainInto(err[0], result.err);
      // For example, a child killed by SIGTERM (15) reports 143.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // On timeout the child is killed and reaped, and the status is -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.status = -1;
      break;
    }
  }
  close(out[0]);
  close(err[0]);
  return result;
}

Daemon::Daemon(const std::vector<std::string>& args, const TempDir& dir,
               const std::vector<std::string>& launcher) {
  mStderrPath = dir.file("daemon.stderr");
  const std::string stdoutPath = dir.file("daemon.stdout");
  std::vector<std::string> full = launcher;
  full.push_back(TarvodBinary());
  // With a launcher, argv becomes e.g. {"unshare", "--user", <binary>, args...}.
  full.insert(full.end(), args.begin(), args.end());
  // The daemon says READY=1 on the service manager's socket once its sources listen; the
  // harness plays the service manager, unless the test does it itself.
  std::vector<std::string> environment;
  // The environment is copied so NOTIFY_SOCKET can be added for the child alone.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  if (getenv("NOTIFY_SOCKET") == nullptr) {
    const std::string notifyPath = dir.file("harness.notify");
    // Removes a stale socket file, which would otherwise make bind fail.
    unlink(notifyPath.c_str());
    mNotifyFd = BindUnixDatagram(notifyPath);
    // If bind fails, the child gets no NOTIFY_SOCKET and waitForStartup returns false.
    if (mNotifyFd >= 0) environment.push_back("NOTIFY_SOCKET=" + notifyPath);
  }
  auto argv = Argv(full);
  auto envp = Argv(environment);
  mPid = fork();
  if (mPid == 0) {
    // If either open fails, the child keeps the corresponding inherited descriptor.
    const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(mStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Daemon::~Daemon() {
  if (mNotifyFd >= 0) close(mNotifyFd);
  // Only a child not yet reaped is killed; it is then waited for so no zombie remains.
  if (mPid > 0 && mStatus < 0) {
    kill(mPid, SIGKILL);
    int status = 0;
    waitpid(mPid, &status, 0);
  }
}

bool Daemon::running() {
  // Once reaped, the status is cached, since a second waitpid on the pid would fail.
  if (mStatus >= 0) return false;
  int status = 0;
  if (waitpid(mPid, &status, WNOHANG) == mPid) {
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool Daemon::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read what the daemon told the service manager at every look: a socket left full would
    // block its next notification (each reload sends two).
    drainNotifications();
    // The condition is checked before liveness, and once more after an exit, so output written
    // just before exiting still counts.
    if (done()) return true;
    if (!running()) return done();
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void Daemon::drainNotifications() {
  if (mNotifyFd < 0) return;
  char message[4096];
  // MSG_DONTWAIT ends the loop once the socket is empty; a datagram longer than 4096 bytes is cut
  // to that size.
  for (ssize_t n; (n = recv(mNotifyFd, message, sizeof message, MSG_DONTWAIT)) > 0;) {
    // One message may carry several assignments, one a line.
    std::istringstream lines(std::string(message, static_cast<size_t>(n)));
    // mReady stays true once any line was exactly READY=1.
    for (std::string line; std::getline(lines, line);) mReady = mReady || line == "READY=1";
  }
}

bool Daemon::waitForLine(const std::string& file, std::string_view text,
                         std::chrono::milliseconds timeout) {
  // Rereads the whole file on every poll.
  return waitUntil([&] { return ReadFile(file).find(text) != std::string::npos; }, timeout);
}

bool Daemon::waitForStartup(std::chrono::milliseconds timeout) {
  // Without the harness's own socket, READY=1 cannot be seen.
  if (mNotifyFd < 0) return false;
  return waitUntil([&] { return mReady; }, timeout);
}

int Daemon::stop(int signal, std::chrono::milliseconds timeout) {
  // A reaped child is not signalled, so its pid is never targeted after the exit.
  if (running()) kill(mPid, signal);
  return wait(timeout);
}

int Daemon::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returns -1 when the daemon is still running at the deadline.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return mStatus;
}

std::string Daemon::stderrText() const { return ReadFile(mStderrPath); }

namespace {
long StatusField(pid_t pid, std::string_view field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // For "VmHWM:   1234 kB", strtol skips the spaces and stops at " kB", giving 1234; -1 when the
    // field or file is missing.
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}
}  // namespace

int BindUnixDatagram(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

size_t CountLines(const std::string& path) {
  const std::string text = ReadFile(path);
  // Only '\n' is counted, so an unterminated last line does not count.
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool WaitForLines(const std::string& path, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountLines(path) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string SendEvents(const std::string& socketPath, int count,
                       const std::function<std::string(int)>& eventXml) {
  Result<UniqueFd> connection = ConnectSeqpacket(socketPath);
  // Up to 150 attempts 100 ms apart, about 15 s in all.
  for (int attempt = 1; attempt < 150 && !connection.ok(); ++attempt) {
    std::this_thread::sleep_for(100ms);
    connection = ConnectSeqpacket(socketPath);
  }
  if (!connection.ok()) return connection.status().what();
  for (int i = 0; i < count; ++i) {
    const Status sent = SendPacket(connection.value().get(), eventXml(i));
    if (!sent.ok()) return sent.what();
  }
  return "";
}

LineCount CountLogLine(const std::string& log, std::string_view line) {
  const std::string summary = std::string(line) + " repeated ";
  LineCount count;
  std::istringstream in(log);
  std::string text;
  while (std::getline(in, text)) {
    if (text == line) {
      ++count.written;
    } else if (text.rfind(summary, 0) == 0) {
      // "X repeated 5 times in the last ..." adds 5: strtoull stops at " times".
      count.repeated += std::strtoull(text.c_str() + summary.size(), nullptr, 10);
    }
  }
  return count;
}

long PeakResidentKb(pid_t pid) { return StatusField(pid, "VmHWM:"); }

RunResult Tarvodctl(std::vector<std::string> args, std::string_view stdinText) {
  // The binary becomes argv[0].
  args.insert(args.begin(), TarvodctlBinary());
  return RunProgram(args, stdinText);
}

RunResult TarvodctlUntil(const std::vector<std::string>& args, std::string_view text) {
  RunResult result = Tarvodctl(args);
  // Up to 50 reruns 100 ms apart, about 5 s.
  for (int i = 0; i < 50 && result.out.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    result = Tarvodctl(args);
  }
  return result;
}

std::string TarvodTest::writeConfig(const ConfigEntries& extra, std::string_view globalsXml) const {
  ConfigEntries entries;
  for (const auto& [key, path] : {std::pair{"errorLogPath", errorLog},
                                  {"structuredLogPath", records},
                                  {"eventSocketPath", socket},
                                  {"stateDirectory", dir.path()}}) {
    // A default is left out whenever extra names its key at all; below, entries with empty XML are
    // dropped, so empty XML removes the default and non-empty XML replaces it.
    const bool given = std::any_of(extra.begin(), extra.end(),
                                   [&](const auto& entry) { return entry.first == key; });
    if (!given) entries.emplace_back(key, Str(path));
  }
  for (const auto& entry : extra) {
    if (!entry.second.empty()) entries.push_back(entry);
  }
  return dir.write("tarvod.plist", ConfigPlist(entries, globalsXml));
}

Daemon& TarvodTest::start(const std::vector<std::string>& rules, int level,
                          const ConfigEntries& config, const std::vector<std::string>& launcher) {
  const std::string configPath = writeConfig(config);
  // Written to the same path as rulesPath, which is passed with -r below.
  dir.write("rules.plist", RulesDocument(rules));
  started = std::make_unique<Daemon>(std::vector<std::string>{"-c", configPath, "-r", rulesPath,
                                                              "-v", std::to_string(level), "-n"},
                                     dir, launcher);
  if (level > 0) {
    // On failure, the daemon's stderr and error log are printed.
    EXPECT_TRUE(started->waitForStartup()) << started->stderrText() << ReadFile(errorLog);
  }
  return *started;
}

std::string TarvodTest::run(const std::vector<std::string>& rules, int level,
                            const ConfigEntries& config,
                            const std::function<void(Daemon&)>& whileRunning,
                            const std::vector<std::string>& launcher) {
  start(rules, level, config, launcher);
  if (whileRunning) whileRunning(*started);
  // The default stop sends SIGTERM and requires exit status 0.
  EXPECT_EQ(started->stop(), 0);
  return ReadFile(errorLog);
}

std::string TarvodTest::runActions(std::vector<std::string> actions, int level,
                                   const ConfigEntries& config,
                                   const std::vector<std::string>& launcher) {
  const std::string marker = dir.file("done");
  // The marker action is appended last; the wait below looks for its text in the marker file.
  actions.push_back(FileLog("done", marker));
  return run(
      {RuleXml("actions", {"startup.load"}, {{"actions", Arr(actions)}})}, level, config,
      [&](Daemon& running) {
        EXPECT_TRUE(running.waitForLine(marker, "done", 60s)) << ReadFile(errorLog);
      },
      launcher);
}

}  // namespace tarvod::testing
