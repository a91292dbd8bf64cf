/*
 * Wraps Unix SOCK_SEQPACKET calls so that failures come back as a Status. The listening side
 * prepares the socket file (parent directories, an old socket file, mode 0666) and records its
 * device and inode, so RemoveSeqpacketPath unlinks only that file. Each accepted connection gets
 * SO_PASSCRED, which lets ReceivePacket tell an empty packet (zero bytes with a credentials
 * control message) from the peer's close (zero bytes without one). ReceivePacket takes one packet
 * per call and uses MSG_TRUNC so an oversize packet is reported with its real length. The sending
 * side connects in blocking mode and raises the send buffer before each send so a large packet
 * fits whole.
 */
#include "platform/seqpacket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvod {
namespace {

std::string ErrorText(int error) { return std::strerror(error); }

// Fills a zeroed sockaddr_un. The path must leave room for the terminating NUL, so with a 108-byte
// sun_path the longest path accepted is 107 bytes.
Status MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    return Status::Error(ENAMETOOLONG, "socket path is empty or longer than " +
                                           std::to_string(sizeof address->sun_path - 1) + " bytes");
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return Status::Ok();
}

// Creates the missing directories above path, each with mode 0755.
Status MakeParentDirectories(const std::string& path) {
  // The search starts at index 1 so that a leading '/' does not give an empty directory name. For
  // "/run/tarvod/events" it creates "/run" and then "/run/tarvod", never the last component.
  // EEXIST is not treated as an error.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      const int error = errno;
      return Status::Error(error, "cannot create " + directory + ": " + ErrorText(error));
    }
  }
  return Status::Ok();
}

// True when some process accepts connections on the socket at address.
bool SomeoneListens(const sockaddr_un& address) {
  // A connect that succeeds means some process listens. Any failure, including failure to create
  // the probe socket, counts as nobody listening, and the caller then removes the file.
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool connected =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return connected;
}

}  // namespace

Result<SeqpacketListener> ListenSeqpacket(const std::string& path, int backlog) {
  sockaddr_un address;
  if (Status made = MakeAddress(path, &address); !made.ok()) return made;
  if (Status made = MakeParentDirectories(path); !made.ok()) return made;

  struct stat existing;
  // lstat does not follow symlinks, so a symlink at path fails the S_ISSOCK test and is reported
  // as not a socket.
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return Status::Error(EEXIST, path + " exists and is not a socket");
    }
    if (SomeoneListens(address))
      return Status::Error(EADDRINUSE, "another process listens on " + path);
    // ENOENT is tolerated because the file may vanish between the check and the unlink.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      return Status::Error(error,
                           "cannot remove the stale socket " + path + ": " + ErrorText(error));
    }
  }

  SeqpacketListener listener;
  // On every early return below, UniqueFd closes this descriptor. Non-blocking means accept on it
  // fails with EAGAIN instead of waiting when no connection is queued.
  listener.fd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd.get() < 0) {
    const int error = errno;
    return Status::Error(error, "socket: " + ErrorText(error));
  }
  if (bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    return Status::Error(error, "cannot bind " + path + ": " + ErrorText(error));
  }
  // chmod comes after bind because bind creates the file. Whether chmod or listen fails, the file
  // just bound is unlinked; errno is read before the unlink.
  if (chmod(path.c_str(), 0666) != 0 || listen(listener.fd.get(), backlog) != 0) {
    const int error = errno;
    unlink(path.c_str());
    return Status::Error(error, "cannot listen on " + path + ": " + ErrorText(error));
  }
  struct stat created;
  // If this lstat fails, device and inode stay 0. RemoveSeqpacketPath then removes a file only
  // when its own lstat also reports 0 for both.
  if (lstat(path.c_str(), &created) == 0) {
    listener.device = created.st_dev;
    listener.inode = created.st_ino;
  }
  return listener;
}

void RemoveSeqpacketPath(const std::string& path, const SeqpacketListener& listener) {
  struct stat onDisk;
  if (lstat(path.c_str(), &onDisk) != 0) return;
  // Another process may have put its own file there since; leave that one alone.
  if (onDisk.st_dev != listener.device || onDisk.st_ino != listener.inode) return;
  unlink(path.c_str());
}

Result<UniqueFd> AcceptSeqpacket(int listenFd) {
  // accept4 sets non-blocking and close-on-exec on the new descriptor in the same call.
  UniqueFd fd(accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd.get() < 0) return Status::Error(errno, "accept");
  // With credentials passed, every packet, even an empty one, arrives with a control message,
  // and the end of the connection without one: both read as zero bytes otherwise. Packets
  // queued before this call get theirs too.
  const int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return Status::Error(errno, "setsockopt SO_PASSCRED");
  }
  return fd;
}

bool ReadPeerCredentials(int fd, PeerCredentials* credentials) {
  ucred peer;
  socklen_t length = sizeof peer;
  // Returns false when getsockopt fails and leaves *credentials untouched.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  credentials->uid = peer.uid;
  credentials->gid = peer.gid;
  credentials->pid = peer.pid;
  return true;
}

ReceiveStatus ReceivePacket(int fd, std::vector<uint8_t>& buffer, size_t* length) {
  iovec data{buffer.data(), buffer.size()};
  // Room for one ucred control message, aligned for cmsghdr. Only whether a header arrived is
  // checked; its contents are never read.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_TRUNC makes recvmsg return the packet's real length, so an oversize packet is seen as
  // such (and discarded whole) instead of being cut into a valid-looking prefix.
  const ssize_t got = recvmsg(fd, &message, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) {
    // EINTR is folded into kWouldBlock, so the caller retries on its next poll instead of here.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return ReceiveStatus::kWouldBlock;
    *length = static_cast<size_t>(errno);
    return ReceiveStatus::kError;
  }
  *length = static_cast<size_t>(got);
  // A packet carries the sender's credentials (see AcceptSeqpacket); the end does not.
  if (got == 0) {
    return CMSG_FIRSTHDR(&message) != nullptr ? ReceiveStatus::kEmpty : ReceiveStatus::kClosed;
  }
  // With MSG_TRUNC, got can exceed the buffer. For example, a 70000-byte packet read into a
  // 65536-byte buffer returns 70000 and kOversize, and the packet is gone from the queue.
  if (*length > buffer.size()) return ReceiveStatus::kOversize;
  return ReceiveStatus::kMessage;
}

bool PacketPending(int fd) {
  char byte;
  // A result of 0 or more covers a pending packet and also an empty packet or the end of the
  // connection. Every error, EAGAIN included, reads as nothing pending.
  return recv(fd, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

Result<UniqueFd> ConnectSeqpacket(const std::string& path) {
  sockaddr_un address;
  if (Status made = MakeAddress(path, &address); !made.ok()) return made;
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    const int error = errno;
    return Status::Error(error, "socket: " + ErrorText(error));
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    return Status::Error(error, "cannot connect to " + path + ": " + ErrorText(error));
  }
  return fd;
}

Status SendPacket(int fd, std::string_view bytes) {
  // A packet must fit the sender's buffer whole; the default is about 200 KiB.
  int current = 0;
  socklen_t size = sizeof current;
  // The target is the packet plus 64 KiB of headroom; a 300000-byte packet asks for 365536.
  // SO_SNDBUFFORCE can go past the system limit but needs privilege. When it fails, plain
  // SO_SNDBUF is tried, which the kernel caps at its maximum.
  const int wanted = static_cast<int>(bytes.size() + 64 * 1024);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &size) == 0 && current < wanted) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    }
  }
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer produce EPIPE instead of SIGPIPE. Only EINTR is retried.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return Status::Ok();
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EMSGSIZE) {
      return Status::Error(error, "the message (" + std::to_string(bytes.size()) +
                                      " bytes) is larger than this process may send in one packet");
    }
    return Status::Error(error, "send: " + ErrorText(error));
  }
}

}  // namespace tarvod
