/*
 * Starts nats-server child processes for tests. NatsServer forks and execs the first installed
 * binary with its configuration file, appends the child's output to a log, and kills and reaps the
 * child on kill or destruction. waitReady polls that log for the ready line. NatsCluster picks six
 * loopback ports, writes three configurations routed to each other, builds one NatsServer per node
 * (its constructor starts it), then waits for every node.
 */
#include "nats_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tarvod::testing {

std::string NatsServerPath() {
  for (const char* path :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back
// before the socket is closed.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

NatsServer::NatsServer(const TempDir& dir, std::string name, std::string configuration)
    : mLog(dir.file(name + ".log")), mConfig(dir.write(name + ".conf", configuration)) {
  start();
}

NatsServer::~NatsServer() { kill(SIGKILL); }

void NatsServer::start() {
  mPid = fork();
  // In the child, stdout and stderr go to the log opened for append, so a second start() adds to
  // the same file that waitReady reads; execl returns only on failure, and the child then exits
  // with 127.
  if (mPid == 0) {
    const int out = open(mLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const std::string program = NatsServerPath();
    execl(program.c_str(), "nats-server", "-c", mConfig.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

void NatsServer::kill(int signal) {
  // mPid of -1 marks no child, so a later kill or the destructor's SIGKILL after an earlier kill
  // does nothing; waitpid reaps the child before the mark is reset.
  if (mPid <= 0) return;
  ::kill(mPid, signal);
  int status = 0;
  waitpid(mPid, &status, 0);
  mPid = -1;
}

bool NatsServer::waitReady() {
  // 200 polls 50 ms apart give the 10 s bound, re-reading the whole log each time.
  for (int i = 0; i < 200; ++i) {
    if (ReadFile(mLog).find("Server is ready") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool NatsCluster::start(const TempDir& dir, std::string* why) {
  std::vector<int> routePorts;
  for (int i = 0; i < 3; ++i) {
    clientPorts.push_back(FreePort());
    routePorts.push_back(FreePort());
  }
  // Each node lists the other two nodes' route ports, e.g. n1 lists routePorts[1] and
  // routePorts[2], so the three form a full mesh.
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    for (int j = 0; j < 3; ++j) {
      if (j != i) routes += "\n  nats-route://127.0.0.1:" + std::to_string(routePorts[j]);
    }
    const std::string name = "n" + std::to_string(i + 1);
    nodes.push_back(std::make_unique<NatsServer>(
        dir, name,
        "server_name: " + name + "\nlisten: 127.0.0.1:" + std::to_string(clientPorts[i]) +
            "\njetstream { store_dir: \"" + dir.file(name + "-store") +
            "\" }\ncluster { name: fleet\n listen: 127.0.0.1:" + std::to_string(routePorts[i]) +
            "\n routes: [" + routes + "\n ] }\n"));
  }
  // Every node is waited for even after one fails, so why gathers the log of each node that is not
  // ready, appended to what it already holds.
  bool ready = true;
  for (auto& node : nodes) {
    if (node->waitReady()) continue;
    ready = false;
    if (why) *why += ReadFile(node->log());
  }
  return ready;
}

std::vector<std::string> NatsCluster::urls() const {
  std::vector<std::string> urls;
  for (const int port : clientPorts) urls.push_back("nats://127.0.0.1:" + std::to_string(port));
  return urls;
}

}  // namespace tarvod::testing
