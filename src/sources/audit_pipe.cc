/*
 * Reads secure-shell login records from the BSM audit pipe and turns them into events for the
 * monitor. OpenAuditPipe opens the pipe, sets local preselection and the same class mask for both
 * preselect flag sets, asks for the largest record size and flushes what is queued.
 * StartAuditPipeSource then makes the descriptor non-blocking and registers a read handler on the
 * event loop. Each readable event reads one record into a fresh buffer, converts its tokens with
 * AuditRecordToEvent, passes any event to the monitor and applies back pressure; AuditReadSource
 * holds the handler and the descriptor so they end together.
 */
#include "sources/audit_pipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/diagnostic_log.h"
#include "platform/event_loop.h"
#include "sources/bsm.h"
#include "sources/monitor.h"

namespace tarvod {
namespace {

// Requests of the BSM audit pipe interface.
struct AuditMask {
  // Classes preselected for successful events, with failure below for failed ones. Both are set to
  // kLoginLogoutClass, so the outcome does not filter records.
  uint32_t success;
  uint32_t failure;
};
constexpr unsigned long kSetPreselectFlags = _IOW('A', 7, AuditMask);
constexpr unsigned long kSetPreselectNaFlags = _IOW('A', 9, AuditMask);
constexpr unsigned long kSetPreselectMode = _IOW('A', 15, int);
constexpr unsigned long kFlush = _IO('A', 16);
constexpr unsigned long kGetMaxAuditData = _IOR('A', 17, unsigned int);

constexpr int kPreselectModeLocal = 2;
constexpr uint32_t kLoginLogoutClass = 0x1000;

// Decodes each multi-byte sequence and rejects bad lead bytes, non-continuation bytes, overlong
// forms, surrogates and values above U+10FFFF. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9,
// which is at least 0x80, so it passes.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t codePoint;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    // The sequence's last byte is at i + extra, so that index must be below the size; a sequence
    // cut short fails here before any byte past the text is read.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The smallest code point each length may encode; anything below is overlong. C0 80 decodes to
    // 0, which is under 0x80.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[extra] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

int OpenAuditPipe(int* descriptor, uint64_t* bufferSize) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = open(kAuditPipePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first because perror and the logging call may change it.
    const int error = errno;
    std::perror("failed to open the auditpipe");
    LogMessage(4, "open of %s failed errno = %d (%s)", kAuditPipePath, error, std::strerror(error));
    return error;
  }
  int mode = kPreselectModeLocal;
  if (ioctl(fd, kSetPreselectMode, &mode) < 0) {
    const int error = errno;
    LogMessage(4, "AUDITPIPE_SET_PRESELECT_MODE failed");
    // Every failing step closes the descriptor, so the caller owns one only on a 0 return.
    close(fd);
    return error;
  }
  AuditMask mask{kLoginLogoutClass, kLoginLogoutClass};
  if (ioctl(fd, kSetPreselectFlags, &mask) < 0) {
    const int error = errno;
    LogMessage(4, "AUDITPIPE_SET_PRESELECT_FLAGS failed");
    close(fd);
    return error;
  }
  if (ioctl(fd, kSetPreselectNaFlags, &mask) < 0) {
    const int error = errno;
    LogMessage(4, "AUDITPIPE_SET_PRESELECT_NAFLAGS failed");
    close(fd);
    return error;
  }
  unsigned int maximum = 0;
  if (ioctl(fd, kGetMaxAuditData, &maximum) < 0) {
    const int error = errno;
    close(fd);
    LogMessage(4, "AUDITPIPE_GET_MAXAUDITDATA failed errno = %d", error);
    return error;
  }
  *bufferSize = maximum;
  LogMessage(3, "Flushing the Auditpipe");
  // A failed flush is only logged; the configured descriptor is still returned.
  if (ioctl(fd, kFlush) < 0) LogMessage(4, "flush failed errno = %d", errno);
  *descriptor = fd;
  return 0;
}

AuditReadSource::~AuditReadSource() {
  // The I/O source is released before close, so the loop stops watching the descriptor while it is
  // still open.
  mSource.reset();
  if (mFd >= 0) close(mFd);
}

int StartAuditPipeSource(int descriptor, uint64_t bufferSize, Monitor& monitor, EventLoop& queue,
                         std::unique_ptr<AuditReadSource>* source) {
  unsigned int maximum = 0;
  if (ioctl(descriptor, kGetMaxAuditData, &maximum) < 0) return errno;
  const int flags = fcntl(descriptor, F_GETFL);
  // Non-blocking, so a read with nothing pending returns -1 instead of stalling the queue's
  // thread.
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) return errno;

  std::unique_ptr<AuditReadSource> created(new AuditReadSource());
  // The pipe's reported maximum, capped: a report of 4 MiB still reads into a 1 MiB buffer.
  const uint64_t size = std::min(bufferSize, kMaxAuditRecordBytes);
  created->mSource =
      queue.addIo(descriptor, EPOLLIN, /*gated=*/true, [descriptor, size, &monitor](uint32_t) {
        // A new buffer on each event, so a record never carries bytes from an earlier read.
        std::vector<uint8_t> buffer;
        try {
          buffer.resize(size);
        } catch (const std::bad_alloc&) {
          return;  // no buffer this time; the source fires again
        }
        const ssize_t got = read(descriptor, buffer.data(), buffer.size());
        // An empty read carries no record: nothing to convert.
        if (got <= 0) return;
        ConvertAuditRecord(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)),
                           monitor);
        // Called after every non-empty read, whether or not the record yielded an event.
        monitor.applyBackPressure();
      });
  // mFd is still -1 here, so the caller keeps ownership of the descriptor on this failure.
  if (!created->mSource) return -1;
  created->mFd = descriptor;  // from here on the source's cancellation closes it
  *source = std::move(created);
  return 0;
}

std::string FormatTerminalAddress(uint32_t type, const std::array<uint8_t, 16>& address) {
  // A type that is neither IPv4 nor IPv6 returns this initial text unchanged.
  char text[INET6_ADDRSTRLEN] = "invalid";  // 46 bytes: the longest IPv6 text and its NUL
  if (type == bsm::kAddressIPv6) {
    if (inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) return "invalid";
  } else if (type == bsm::kAddressIPv4) {
    // IPv4 uses only the first four of the 16 address bytes.
    if (inet_ntop(AF_INET, address.data(), text, sizeof text) == nullptr) return "invalid";
  }
  return text;
}

// Walks the tokens until the offset reaches the record's end exactly, each token's length moving
// the offset. A later subject or text token overrides an earlier one. Any return token with value
// 0 marks success, and nothing clears it.
std::optional<plist::Dictionary> AuditRecordToEvent(std::span<const uint8_t> record) {
  bool success = false;
  std::optional<std::string> clientIP;
  std::optional<std::string> message;
  size_t offset = 0;
  while (offset != record.size()) {
    const std::optional<bsm::Token> token = bsm::FetchToken(record.subspan(offset));
    // One token that cannot be decoded drops the whole record, fields already read included.
    if (!token) return std::nullopt;
    offset += token->length;
    switch (token->id) {
      case bsm::kHeader32:
        if (token->eventType != kSshLoginEvent) return std::nullopt;
        break;
      case bsm::kSubject32Ex:
        clientIP = FormatTerminalAddress(token->addressType, token->address);
        break;
      case bsm::kText:
        if (IsValidUtf8(token->text)) {
          message = std::string(token->text);
        } else {
          message.reset();
        }
        break;
      case bsm::kReturn32:
        if (token->returnValue == 0) success = true;
        break;
      default:
        break;
    }
  }
  plist::Dictionary details;
  // Absent fields are left out; the fixed fields follow, in this insertion order.
  if (clientIP) details.set("clientIP", *clientIP);
  if (message) details.set("message", *message);
  details.set("protocolName", "SSH");
  details.set("username", "untrusted");
  plist::Dictionary event;
  // Without a return token of value 0 the event is a failure.
  event.set("eventType", success ? "auth.success" : "auth.failure");
  event.set("eventDetails", std::move(details));
  event.set("eventSource", "Auditpipe");
  return event;
}

void ConvertAuditRecord(std::span<const uint8_t> record, Monitor& monitor) {
  if (std::optional<plist::Dictionary> event = AuditRecordToEvent(record)) {
    monitor.processEvent(std::move(*event), Monitor::EventSource::kSshLogins);
  }
}

}  // namespace tarvod
