// The event socket end to end: N events over K connections into the real daemon, through a
// rule with two criteria and a file log action. Reports events per second, the p50 and p99
// latency from send to the line in the file, and the daemon's peak resident memory, next to
// the same machine's figure for the socket alone (a server that only reads the packets).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/seqpacket.h"
#include "process_status.h"

using tarvod::bench::ProcStatusKb;
using tarvod::bench::XmlString;

namespace {

using Clock = std::chrono::steady_clock;

// The id is "sender-index", for example Message(3, 17) gives "3-17". The rule's log action writes
// this id, and the tailer parses it back to find the event.
std::string Message(int sender, int index) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>eventType</key><string>bench.event</string><key>eventDetails</key><dict>"
         "<key>kind</key><string>login</string><key>n</key><integer>" +
         std::to_string(index) + "</integer><key>id</key><string>" + std::to_string(sender) + "-" +
         std::to_string(index) + "</string></dict></dict></plist>\n";
}

// Sends perConnection events on each of connections connections, concurrently; records the
// send time of each event under its "sender-index" id.
void SendAll(const std::string& path, int connections, int perConnection,
             std::vector<std::vector<Clock::time_point>>* sentAt) {
  // Sizing every row before any thread starts lets each thread write only its own row, with no
  // reallocation shared between threads.
  sentAt->assign(connections, std::vector<Clock::time_point>(perConnection));
  std::vector<std::thread> senders;
  for (int c = 0; c < connections; ++c) {
    // c is captured by value because the loop variable changes; everything else is by reference,
    // which holds because every thread is joined before SendAll returns.
    senders.emplace_back([&, c] {
      const tarvod::Result<tarvod::UniqueFd> connection = tarvod::ConnectSeqpacket(path);
      // A failed connect leaves that connection's row at its value-initialised time points.
      if (!connection.ok()) return;
      for (int i = 0; i < perConnection; ++i) {
        (*sentAt)[c][i] = Clock::now();
        // A failed send abandons the rest of that connection's events.
        if (!tarvod::SendPacket(connection.value().get(), Message(c, i)).ok()) break;
      }
    });
  }
  for (auto& t : senders) t.join();
}

// The socket alone: a server thread that accepts and reads packets, nothing more.
void BM_SocketAlone(benchmark::State& state) {
  // Each connection sends total / connections events, for example 40000 / 8 = 5000.
  const int connections = static_cast<int>(state.range(0));
  const int total = static_cast<int>(state.range(1));
  char pattern[] = "/tmp/tarvod-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in the writable array and creates the directory.
  const std::string directory = mkdtemp(pattern);
  const std::string path = directory + "/evtq";
  for (auto _ : state) {
    tarvod::Result<tarvod::SeqpacketListener> listened = tarvod::ListenSeqpacket(path, 128);
    if (!listened.ok()) {
      state.SkipWithError(listened.status().what().c_str());
      break;
    }
    const int listener = listened.value().fd.get();
    std::atomic<int> received{0};
    std::thread server([&] {
      const int epoll = epoll_create1(EPOLL_CLOEXEC);
      epoll_event event{EPOLLIN, {.fd = listener}};
      epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
      std::vector<uint8_t> buffer(1024 * 1024);
      std::vector<int> peers;
      while (received < total) {
        epoll_event ready[16];
        // The one-second timeout lets the loop recheck the received count even when nothing is
        // ready.
        const int n = epoll_wait(epoll, ready, 16, 1000);
        for (int i = 0; i < n; ++i) {
          if (ready[i].data.fd == listener) {
            tarvod::Result<tarvod::UniqueFd> accepted = tarvod::AcceptSeqpacket(listener);
            if (!accepted.ok()) continue;
            // Ownership is released from the UniqueFd so the peer stays open after this scope; it
            // is closed once the loop ends.
            const int peer = accepted.value().release();
            peers.push_back(peer);
            epoll_event add{EPOLLIN, {.fd = peer}};
            epoll_ctl(epoll, EPOLL_CTL_ADD, peer, &add);
            continue;
          }
          size_t length = 0;
          if (tarvod::ReceivePacket(ready[i].data.fd, buffer, &length) ==
              tarvod::ReceiveStatus::kMessage) {
            ++received;
          } else {
            // Anything other than a message, such as a closed peer, drops the descriptor from
            // epoll so it stops being reported ready.
            epoll_ctl(epoll, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
          }
        }
      }
      for (int peer : peers) close(peer);
      close(epoll);
    });
    std::vector<std::vector<Clock::time_point>> sentAt;
    SendAll(path, connections, total / connections, &sentAt);
    server.join();
    // Closing the listener and unlinking the path frees the socket path for the next iteration's
    // listen.
    listened.value().fd.reset();
    unlink(path.c_str());
  }
  state.SetItemsProcessed(state.iterations() * total);
  std::filesystem::remove_all(directory);
}

// The daemon end to end.
void BM_DaemonEndToEnd(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int total = static_cast<int>(state.range(1));
  const int perConnection = total / connections;
  char pattern[] = "/tmp/tarvod-bench-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  const std::string socketPath = directory + "/evtq";
  const std::string output = directory + "/events.log";
  {
    // Every path the daemon writes is placed inside the temporary directory, so removing it cleans
    // up everything.
    std::ofstream(directory + "/tarvod.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>config</key><dict><key>errorLogPath</key>"
        << XmlString(directory + "/error.log") << "<key>structuredLogPath</key>"
        << XmlString(directory + "/records.jsonl") << "<key>stateDirectory</key>"
        << XmlString(directory + "/state") << "<key>eventSocketPath</key>" << XmlString(socketPath)
        << "</dict></dict></plist>\n";
    // Both criteria, kind equal to login and n at least 0, hold for every Message, so each event
    // should produce one line in output.
    std::ofstream(directory + "/rules.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
           "<key>name</key><string>bench</string><key>eventTypes</key><array>"
           "<string>bench.event</string></array><key>criterion</key><array>"
           "<dict><key>operator</key><string>equal</string><key>operands</key><array>"
           "<string>${event:kind}</string><string>login</string></array></dict>"
           "<dict><key>operator</key><string>greaterthanequal</string><key>operands</key><array>"
           "<string>${event:n}</string><integer>0</integer></array></dict></array>"
           "<key>actions</key><array><dict><key>type</key><string>log</string>"
           "<key>message</key><string>${event:id}</string><key>logPath</key>"
        << XmlString(output) << "</dict></array></dict></array></plist>\n";
  }
  const std::string config = directory + "/tarvod.plist";
  const std::string rules = directory + "/rules.plist";
  // The child execs the daemon with -n. If exec fails, _exit leaves without running the parent's
  // exit handlers.
  const pid_t daemon = fork();
  if (daemon == 0) {
    execl(TARVOD_BINARY_PATH, "tarvod", "-c", config.c_str(), "-r", rules.c_str(), "-n",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to 500 × 10 ms = 5 s for the daemon to create its socket.
  for (int i = 0; i < 500 && !std::filesystem::exists(socketPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Latencies build up across iterations, and percentiles are taken once at the end.
  std::vector<double> latencies;
  for (auto _ : state) {
    // Removing the file means the tailer sees only this iteration's lines.
    std::filesystem::remove(output);
    std::vector<std::vector<Clock::time_point>> sentAt(
        connections, std::vector<Clock::time_point>(perConnection));
    std::vector<std::vector<Clock::time_point>> seenAt = sentAt;
    // The tailer gives up two minutes after the last send, should events go missing.
    std::atomic<bool> done{false};
    // The deadline is kept as a raw tick count so it can live in a std::atomic.
    std::atomic<Clock::rep> giveUpAt{0};
    // The tailer reads the file as it grows and notes when each id's line appears.
    std::thread tailer([&] {
      size_t offset = 0;
      int seen = 0;
      std::string pending;
      while (seen < connections * perConnection) {
        // The file is reopened on each pass and read from offset, so only newly appended bytes are
        // read.
        std::ifstream in(output, std::ios::binary);
        if (in) {
          in.seekg(static_cast<std::streamoff>(offset));
          std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          offset += chunk.size();
          // pending holds an incomplete last line until its newline arrives.
          pending += chunk;
          // All lines found in one pass share one timestamp, so latency resolution is roughly the
          // 500 µs polling sleep.
          const auto now = Clock::now();
          size_t newline;
          while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string id = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            const size_t dash = id.find('-');
            if (dash == std::string::npos) continue;
            // atoi stops at the dash, so "3-17" gives c = 3, and the second call, starting after
            // the dash, gives i = 17.
            const int c = std::atoi(id.c_str());
            const int i = std::atoi(id.c_str() + dash + 1);
            if (c >= 0 && c < connections && i >= 0 && i < perConnection) seenAt[c][i] = now;
            ++seen;
          }
        }
        // Before done is set, the tailer never gives up; after that, it stops at the deadline even
        // if lines are still missing.
        if (done && Clock::now().time_since_epoch().count() > giveUpAt) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    const auto start = Clock::now();
    SendAll(socketPath, connections, perConnection, &sentAt);
    // The two-minute deadline counts from the last send, not from the start.
    giveUpAt = (Clock::now() + std::chrono::minutes(2)).time_since_epoch().count();
    done = true;
    tailer.join();
    // Manual time runs from the first send until the tailer has seen every line or given up.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (int c = 0; c < connections; ++c) {
      for (int i = 0; i < perConnection; ++i) {
        latencies.push_back(
            std::chrono::duration<double, std::micro>(seenAt[c][i] - sentAt[c][i]).count());
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // With 40000 samples, p50 is element 20000 and p99 is element 39600 of the sorted list.
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  // VmHWM in the daemon's process status is its peak resident set, in kB.
  state.counters["peak_rss_kB"] = static_cast<double>(ProcStatusKb(daemon, "VmHWM:"));
  state.SetItemsProcessed(state.iterations() * connections * perConnection);
  kill(daemon, SIGTERM);
  // Reaping the child after SIGTERM keeps a zombie from outliving the benchmark.
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(directory);
}

}  // namespace

// Args are {connections, total events}. Real time is used because the work happens on other
// threads.
BENCHMARK(BM_SocketAlone)
    ->Args({1, 20000})
    ->Args({8, 40000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One iteration, timed by hand, runs against a single daemon started once for the whole benchmark.
BENCHMARK(BM_DaemonEndToEnd)
    ->Args({1, 20000})
    ->Args({8, 40000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
