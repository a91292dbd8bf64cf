// The control socket: root's request/response channel to the running daemon (`tarvodctl
// stats`, `tarvodctl status`). A SOCK_SEQPACKET socket of mode 0600 served by a thread of its
// own: each connection sends one request packet and receives the answer in packets of at most
// kControlAnswerPacketBytes, then one empty packet that says the answer is whole, then is
// closed. Callers whose effective user is not root are answered "refused" whatever the file's
// mode. The answer callback runs on the socket's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/seqpacket.h"
#include "platform/status.h"

namespace tarvod {

// The control socket sits beside the event socket.
inline std::string ControlSocketPath(const std::string& eventSocketPath) {
  return eventSocketPath + ".control";
}

// Longest request read; longer ones are answered "refused: request longer than 256 bytes".
inline constexpr size_t kMaxControlRequestBytes = 256;
// The answer travels in packets of at most this size; a client takes answers up to
// kMaxControlAnswerBytes and reports a longer one, or one that ends before its empty packet.
inline constexpr size_t kControlAnswerPacketBytes = 64 * 1024;
inline constexpr size_t kMaxControlAnswerBytes = 256 * 1024 * 1024;

class ControlSocket {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  // Listens at path; the failure says why when the socket cannot be made.
  static Result<std::unique_ptr<ControlSocket>> Start(const std::string& path, Answer answer);
  // Stops the thread and removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  ControlSocket(std::string path, SeqpacketListener listener, int stopFd, Answer answer);
  void run();
  void serve(int fd);

  std::string mPath;
  SeqpacketListener mListener;
  int mStopFd;
  Answer mAnswer;
  std::thread mThread;
};

// Sends request to the control socket at path and returns the whole answer; the failure says
// why there is none (an answer cut short or too long among them).
Result<std::string> AskControlSocket(const std::string& path, const std::string& request);

}  // namespace tarvod
