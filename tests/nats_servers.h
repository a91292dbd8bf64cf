// nats-server processes for the fleet's tests and benchmark: one server, or a three-node
// JetStream cluster on local ports. Test-thread only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace tarvod::testing {

// Where nats-server is installed; empty when it is not (Debian puts it in /usr/sbin, which a
// test's PATH may lack).
std::string NatsServerPath();
// A TCP port on the loopback address that nothing listens on right now.
int FreePort();

// One nats-server process with its configuration file in dir, logging to NAME.log there;
// killed at the end.
class NatsServer {
 public:
  NatsServer(const TempDir& dir, std::string name, std::string configuration);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  void start();
  // Sends the signal and waits for the process.
  void kill(int signal);
  // Waits up to 10 s for "Server is ready" in the log.
  bool waitReady();
  const std::string& log() const { return mLog; }

 private:
  std::string mLog;
  std::string mConfig;
  pid_t mPid = -1;
};

// Three JetStream servers routed to each other as the cluster "fleet", each storing under dir.
struct NatsCluster {
  std::vector<int> clientPorts;
  std::vector<std::unique_ptr<NatsServer>> nodes;

  // Starts the nodes; false (with the logs of the nodes that did not come up in why) when
  // they are not all ready.
  bool start(const TempDir& dir, std::string* why);
  // nats://127.0.0.1:PORT for each node.
  std::vector<std::string> urls() const;
};

}  // namespace tarvod::testing
