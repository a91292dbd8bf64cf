// The fleet's one connection to the NATS servers (libnats), and what the publish action and the
// fleet source do through it: core and JetStream publishing, the stream, durable pull
// consumers. The connection is made on a thread of its own and retried with back-off, so that
// servers that are down at startup never hold the daemon up; libnats then reconnects by
// itself. Every change of state is logged. All methods may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tarvod {

struct NatsSettings {
  std::vector<std::string> servers;  // nats://host:port or tls://host:port
  std::string name;                  // the connection's name, as the servers show it
  // At most one way to authenticate: a credentials file (JWT and nkey seed), an nkey seed file
  // with its public key, or a user and password.
  std::string credentialsFile;
  std::string nkey;
  std::string nkeySeedFile;
  std::string user;
  std::string password;
  // TLS: the servers' certificate must chain to caFile; an optional client certificate.
  std::string caFile;
  std::string certificateFile;
  std::string keyFile;
};

struct NatsOutgoing {
  std::string subject;
  std::string msgId;  // Nats-Msg-Id: the stream drops a repeat within its duplicate window
  std::string payload;
};

// A message fetched from a pull consumer. ack() tells the servers it was handled; one that is
// never acknowledged is delivered again after the consumer's acknowledgement wait.
class NatsIncoming {
 public:
  virtual ~NatsIncoming() = default;
  virtual const std::string& subject() const = 0;
  virtual const std::string& msgId() const = 0;  // empty when the publisher set none
  virtual std::string_view data() const = 0;
  virtual uint64_t streamSequence() const = 0;
  virtual void ack() = 0;
  // Refused for good: never delivered again.
  virtual void terminate() = 0;
};

class NatsPullConsumer {
 public:
  virtual ~NatsPullConsumer() = default;
  // Up to batch messages, waiting at most timeoutMs for the first. An error (the connection
  // lost, the consumer gone) says the consumer should be made again.
  virtual Status fetch(int batch, int64_t timeoutMs,
                       std::vector<std::unique_ptr<NatsIncoming>>* messages) = 0;
};

struct NatsStreamSettings {
  std::string name;
  std::vector<std::string> subjects;
  int64_t replicas = 1;
  double maxAgeSeconds = 0;             // 0: kept until maxBytes
  int64_t maxBytes = -1;                // -1: no limit
  double duplicateWindowSeconds = 120;  // how long a message id is remembered
};

class NatsClient {
 public:
  // Starts connecting; returns at once. nullptr, with *why, when the settings cannot be used
  // (an unreadable credentials or CA file, no server).
  static std::unique_ptr<NatsClient> Start(const NatsSettings& settings, std::string* why);
  virtual ~NatsClient() = default;

  virtual bool connected() const = 0;
  // Waits up to timeoutMs for a connection.
  virtual bool waitConnected(int64_t timeoutMs) = 0;

  // A plain publish, buffered by the library while the servers are away.
  virtual Status publish(const NatsOutgoing& message) = 0;
  // Publishes the batch through JetStream and waits up to timeoutMs for the stream's
  // acknowledgements; (*acknowledged)[i] says whether batch[i] was stored.
  virtual Status publishAcknowledged(const std::vector<NatsOutgoing>& batch, int64_t timeoutMs,
                                     std::vector<bool>* acknowledged) = 0;
  // Creates the stream when it does not exist (an existing one is used as it is).
  virtual Status ensureStream(const NatsStreamSettings& stream) = 0;
  // A durable pull consumer on the stream for filterSubject, created when it does not exist,
  // with explicit acknowledgement; ackWaitSeconds before an unacknowledged message is
  // delivered again; at most maxAckPending messages out at once.
  virtual Result<std::unique_ptr<NatsPullConsumer>> pullConsumer(const std::string& stream,
                                                                 const std::string& durable,
                                                                 const std::string& filterSubject,
                                                                 double ackWaitSeconds,
                                                                 int64_t maxAckPending) = 0;
  // Sends what the library still buffers, waiting up to timeoutMs.
  virtual void flush(int64_t timeoutMs) = 0;
};

}  // namespace tarvod
