#include "platform/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/worker_thread.h"

namespace tarvod {
namespace {

constexpr int kListenBacklog = 8;
// A client has this long to send its request once connected, and to take each packet of the
// answer; the daemon has as long to send each packet.
constexpr int kRequestTimeoutMs = 1000;
constexpr int kPacketTimeoutMs = 10000;

// Sends one packet on a non-blocking socket, waiting while the receiver's queue is full.
bool SendWaiting(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd writable = {fd, POLLOUT, 0};
    if (poll(&writable, 1, kPacketTimeoutMs) <= 0) return false;
  }
}

// Sends a whole answer: in packets of a size any socket buffer takes, then the empty packet
// that ends it. A client that stops reading costs the thread at most the packet time limit.
void Reply(int fd, std::string_view answer) {
  for (size_t at = 0; at < answer.size(); at += kControlAnswerPacketBytes) {
    if (!SendWaiting(fd, answer.substr(at, kControlAnswerPacketBytes))) return;
  }
  SendWaiting(fd, {});
}

}  // namespace

Result<std::unique_ptr<ControlSocket>> ControlSocket::Start(const std::string& path,
                                                            Answer answer) {
  Result<SeqpacketListener> listened = ListenSeqpacket(path, kListenBacklog);
  if (!listened.ok()) return listened.status();
  SeqpacketListener& listener = listened.value();
  // Root's alone; the credentials are checked on every connection as well.
  if (chmod(path.c_str(), 0600) != 0) {
    const int error = errno;
    RemoveSeqpacketPath(path, listener);
    return Status::Error(error, "cannot make " + path + " root-only: " + std::strerror(error));
  }
  const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    const int error = errno;
    RemoveSeqpacketPath(path, listener);
    return Status::Error(error, std::string("eventfd: ") + std::strerror(error));
  }
  std::unique_ptr<ControlSocket> socket(
      new ControlSocket(path, std::move(listener), stopFd, std::move(answer)));
  socket->mThread = StartWorkerThread([raw = socket.get()] { raw->run(); });
  return socket;
}

ControlSocket::ControlSocket(std::string path, SeqpacketListener listener, int stopFd,
                             Answer answer)
    : mPath(std::move(path)),
      mListener(std::move(listener)),
      mStopFd(stopFd),
      mAnswer(std::move(answer)) {}

ControlSocket::~ControlSocket() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(mStopFd, &one, sizeof one);
  if (mThread.joinable()) mThread.join();
  RemoveSeqpacketPath(mPath, mListener);
  close(mStopFd);
}

void ControlSocket::run() {
  for (;;) {
    pollfd fds[2] = {{mListener.fd.get(), POLLIN, 0}, {mStopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const Result<UniqueFd> accepted = AcceptSeqpacket(mListener.fd.get());
    if (accepted.ok()) serve(accepted.value().get());
  }
}

void ControlSocket::serve(int fd) {
  PeerCredentials peer;
  const bool root = ReadPeerCredentials(fd, &peer) && peer.uid == 0;
  // Every answer, a refusal too, waits for the request: a connection closed with its request
  // unread is reset, and the caller would get the reset instead of the answer.
  pollfd readable = {fd, POLLIN, 0};
  if (poll(&readable, 1, kRequestTimeoutMs) <= 0) return;
  std::vector<uint8_t> buffer(kMaxControlRequestBytes);
  size_t length = 0;
  const ReceiveStatus received = ReceivePacket(fd, buffer, &length);
  if (!root) {
    Reply(fd, "refused: the control socket answers root only");
    return;
  }
  if (received == ReceiveStatus::kOversize) {
    Reply(fd, "refused: request longer than " + std::to_string(kMaxControlRequestBytes) + " bytes");
    return;
  }
  if (received != ReceiveStatus::kMessage) {
    Reply(fd, "refused: no request");
    return;
  }
  Reply(fd, mAnswer(std::string(buffer.begin(), buffer.begin() + length)));
}

Result<std::string> AskControlSocket(const std::string& path, const std::string& request) {
  Result<UniqueFd> connected = ConnectSeqpacket(path);
  if (!connected.ok()) return connected.status();
  const int fd = connected.value().get();
  std::string failure;
  std::string* error = &failure;
  // With credentials passed, the empty packet that ends the answer reads apart from the end of
  // the connection (see AcceptSeqpacket).
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int code = errno;
    return Status::Error(code, std::string("SO_PASSCRED: ") + std::strerror(code));
  }
  std::optional<std::string> answer;
  if (Status sent = SendPacket(fd, request); !sent.ok()) {
    failure = sent.what();
  } else {
    std::string text;
    std::vector<uint8_t> buffer(kControlAnswerPacketBytes);
    for (;;) {
      pollfd readable = {fd, POLLIN, 0};
      const int ready = poll(&readable, 1, kPacketTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        *error = "the answer stopped after " + std::to_string(text.size()) + " bytes";
        break;
      }
      size_t length = 0;
      const ReceiveStatus received = ReceivePacket(fd, buffer, &length);
      if (received == ReceiveStatus::kWouldBlock) continue;
      if (received == ReceiveStatus::kEmpty) {
        answer = std::move(text);
        break;
      }
      if (received == ReceiveStatus::kMessage && text.size() + length <= kMaxControlAnswerBytes) {
        text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        continue;
      }
      if (received == ReceiveStatus::kMessage) {
        *error = "the answer is longer than " + std::to_string(kMaxControlAnswerBytes) + " bytes";
      } else if (received == ReceiveStatus::kClosed) {
        *error = text.empty() ? "the daemon closed the connection"
                              : "the answer ended after " + std::to_string(text.size()) +
                                    " bytes, before its end";
      } else if (received == ReceiveStatus::kOversize) {
        *error = "a packet of the answer is longer than " +
                 std::to_string(kControlAnswerPacketBytes) + " bytes";
      } else {
        *error = std::strerror(static_cast<int>(length));
      }
      break;
    }
  }
  if (!answer) return Status::Error(0, failure);
  return std::move(*answer);
}

}  // namespace tarvod
