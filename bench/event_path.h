// Shared by the benchmarks that time events through the real daemon: sending prepared event
// packets over the event socket, at full speed or at a fixed rate, and watching the lines the
// rules write for them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/seqpacket.h"

namespace tarvod::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Senders of a workload: as many connections as a busy host's few local clients.
inline constexpr int kConnections = 4;

// Sends packets[c], packets[c + K], ... on connection c of K, for every connection at once.
// With a rate, each packet leaves at its scheduled time (start + index / rate) and its send
// time is noted under its index.
inline void SendAll(const std::string& socketPath, const std::vector<std::string>& packets,
                    double rate, std::vector<Clock::time_point>* sentAt,
                    int connections = kConnections) {
  std::vector<std::thread> senders;
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    senders.emplace_back([&, c] {
      const tarvod::Result<tarvod::UniqueFd> connection = tarvod::ConnectSeqpacket(socketPath);
      if (!connection.ok()) {
        std::fprintf(stderr, "connect: %s\n", connection.status().what().c_str());
        return;
      }
      const int fd = connection.value().get();
      for (size_t i = static_cast<size_t>(c); i < packets.size();
           i += static_cast<size_t>(connections)) {
        if (rate > 0) {
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / rate)));
        }
        if (sentAt) (*sentAt)[i] = Clock::now();
        const std::string& p = packets[i];
        while (send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) {
          if (errno == EINTR) continue;
          std::perror("send");
          return;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
}

// Counts newlines appended to a file since the last call.
class LineCounter {
 public:
  explicit LineCounter(std::string path) : mPath(std::move(path)) {}
  size_t poll() {
    const int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return mLines;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(mOffset))) > 0) {
      mLines += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
      mOffset += static_cast<uint64_t>(n);
    }
    close(fd);
    return mLines;
  }

 private:
  std::string mPath;
  uint64_t mOffset = 0;
  size_t mLines = 0;
};

// Watches the lines appended to an existing file after it was made, as they appear (inotify).
class LineWatcher {
 public:
  explicit LineWatcher(const std::string& path)
      : mInotify(inotify_init1(IN_CLOEXEC)), mFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    inotify_add_watch(mInotify, path.c_str(), IN_MODIFY);
    mOffset = static_cast<uint64_t>(lseek(mFd, 0, SEEK_END));
  }
  ~LineWatcher() {
    close(mFd);
    close(mInotify);
  }
  LineWatcher(const LineWatcher&) = delete;
  LineWatcher& operator=(const LineWatcher&) = delete;

  // Reads lines until expected lines were read or giveUp, noting in seenAt[sequence - first]
  // when the line whose sequence number sequenceOf reads (-1: none) appeared. Returns the
  // lines read.
  size_t noteArrivals(size_t expected, Clock::time_point giveUp,
                      const std::function<long(std::string_view)>& sequenceOf, long first,
                      std::vector<Clock::time_point>& seenAt) {
    while (mSeen < expected && Clock::now() < giveUp) {
      pollfd wait{mInotify, POLLIN, 0};
      if (::poll(&wait, 1, 100) > 0) {
        char events[4096];
        [[maybe_unused]] ssize_t r = read(mInotify, events, sizeof events);
      }
      char buffer[1 << 16];
      ssize_t n;
      while ((n = pread(mFd, buffer, sizeof buffer, static_cast<off_t>(mOffset))) > 0) {
        const Clock::time_point now = Clock::now();
        mOffset += static_cast<uint64_t>(n);
        mPending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = mPending.find('\n')) != std::string::npos) {
          const long index = sequenceOf(std::string_view(mPending).substr(0, newline)) - first;
          mPending.erase(0, newline + 1);
          if (index >= 0 && static_cast<size_t>(index) < seenAt.size()) seenAt[index] = now;
          ++mSeen;
        }
      }
    }
    return mSeen;
  }

 private:
  const int mInotify;
  const int mFd;
  uint64_t mOffset = 0;
  std::string mPending;
  size_t mSeen = 0;
};

// The latencies in microseconds of the packets whose line was seen, sorted.
inline std::vector<double> Latencies(const std::vector<Clock::time_point>& sentAt,
                                     const std::vector<Clock::time_point>& seenAt) {
  std::vector<double> latencies;
  for (size_t i = 0; i < sentAt.size() && i < seenAt.size(); ++i) {
    if (seenAt[i] == Clock::time_point{}) continue;
    latencies.push_back(std::chrono::duration<double, std::micro>(seenAt[i] - sentAt[i]).count());
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

}  // namespace tarvod::bench
