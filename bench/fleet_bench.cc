// The fleet end to end, through a three-node JetStream cluster on this machine, beside NATS's
// own publish/subscribe through the same cluster (`make bench-fleet`):
//
//   - nats-core:  libnats, a publisher connected to node 1 and a subscriber connected to node
//                 3, plain publish/subscribe (no stream);
//   - nats-js:    libnats, asynchronous JetStream publishing into a file stream replicated on
//                 the three nodes, received by a durable pull consumer that acknowledges each
//                 message: the path the fleet takes, without the daemons;
//   - tarvod:     a publishing daemon (connected to node 1) whose rule publishes each event it
//                 is sent, and a subscribing daemon (connected to node 3) whose rule writes a
//                 line for each event it receives.
//
// Throughput: N events (messages) sent as fast as they are taken, from the first send until
// the last one has arrived (for tarvod: its line is in the subscriber's file). Latency: at a
// fixed rate (1,000 events/s by default), from each send to its arrival (for tarvod: the
// line's appearance, seen with inotify). The floors' messages are as large as the fleet's
// (about 300 bytes); the fleet's also carry a message id for the stream's de-duplication.
//
// Options: --events N (20000), --rate R (1000), --latency-events N (5000), --only
// NAME[,NAME]. Needs nats-server.
#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_path.h"
#include "harness.h"
#include "nats_servers.h"
#include "rules_xml.h"

using namespace tarvod::testing;
using tarvod::bench::Clock;
using tarvod::bench::Latencies;
using tarvod::bench::LineCounter;
using tarvod::bench::LineWatcher;
using tarvod::bench::Seconds;
using tarvod::bench::SendAll;

namespace {

// Results of one run. The latencies are in microseconds, and complete turns false when a
// throughput wait timed out or fewer latency messages arrived than were sent.
struct Figures {
  double eventsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  bool complete = true;
};

// Expects latencies already sorted, as Latencies returns them. With 5000 values, p50 is
// latencies[2500] and p99 is latencies[4950]. A shortfall is reported and marks the run
// incomplete, but the percentiles are still taken from what did arrive. An empty list leaves both
// at 0.
void Percentiles(const std::vector<double>& latencies, size_t expected, const char* name,
                 Figures& figures) {
  if (latencies.size() != expected) {
    std::fprintf(stderr, "%s: %zu of %zu arrived at the fixed rate\n", name, latencies.size(),
                 expected);
    figures.complete = false;
  }
  if (latencies.empty()) return;
  figures.p50us = latencies[latencies.size() / 2];
  figures.p99us = latencies[latencies.size() * 99 / 100];
}

// Sleeps until message i of a run at rate is due.
void WaitTurn(Clock::time_point start, size_t i, double rate) {
  // Each message has a fixed due time of start + i / rate, not a gap after the previous send, so
  // one late send does not delay the ones after it. At 1000/s, message 250 is due 0.25 s after
  // start.
  std::this_thread::sleep_until(start +
                                std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(i) / rate)));
}

// The first three figures of /proc/loadavg: the machine is shared, and the figures move with it.
std::string LoadAverage() {
  // Cuts at the third space, so "0.52 0.48 0.40 1/234 5678" gives "0.52 0.48 0.40". Text with
  // fewer than three spaces is returned whole.
  std::string load = ReadFile("/proc/loadavg");
  for (int field = 0, at = 0; at < static_cast<int>(load.size()); ++at) {
    if (load[at] == ' ' && ++field == 3) return load.substr(0, at);
  }
  return load;
}

// ---- the floors: libnats alone ----

// When each message arrived, by the sequence number its payload begins with.
class Arrivals {
 public:
  // Starts a new batch and forgets the previous one. It must run before the batch is published,
  // because note drops any sequence outside [first, first + count).
  void expect(long first, size_t count) {
    std::lock_guard lock(mMutex);
    mFirst = first;
    mSeenAt.assign(count, Clock::time_point{});
    mSeen = 0;
  }
  // Runs on the libnats delivery thread or the fetching thread, hence the mutex. strtol stops at
  // the space Payload puts after the number. The clock is read before locking, so waiting for the
  // lock does not count as latency. A redelivered message is not counted twice, but its time is
  // overwritten with the later arrival.
  void note(const char* data, int length) {
    const Clock::time_point now = Clock::now();
    const long index =
        std::strtol(std::string(data, static_cast<size_t>(length)).c_str(), nullptr, 10) - mFirst;
    std::lock_guard lock(mMutex);
    if (index < 0 || static_cast<size_t>(index) >= mSeenAt.size()) return;
    if (mSeenAt[index] == Clock::time_point{}) ++mSeen;
    mSeenAt[index] = now;
    if (mSeen == mSeenAt.size()) mChanged.notify_all();
  }
  // Returns false when giveUp passes before every expected index has been seen.
  bool waitAll(Clock::time_point giveUp) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_until(lock, giveUp, [this] { return mSeen == mSeenAt.size(); });
  }
  // Returns a copy taken under the lock, because delivery threads may still be writing.
  std::vector<Clock::time_point> seenAt() {
    std::lock_guard lock(mMutex);
    return mSeenAt;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Clock::time_point> mSeenAt;
  // The sequence number that maps to index 0.
  long mFirst = 0;
  // The number of distinct indexes seen, which is compared with mSeenAt.size() to detect
  // completion.
  size_t mSeen = 0;
};

// A payload of a fleet message's size that begins with its sequence number.
std::string Payload(long sequence) {
  // Sequence 42 gives "42 " followed by 297 'x', 300 bytes in all.
  std::string payload = std::to_string(sequence) + " ";
  payload.resize(300, 'x');
  return payload;
}

bool Check(natsStatus status, const char* what) {
  if (status == NATS_OK) return true;
  std::fprintf(stderr, "%s: %s\n", what, natsStatus_GetText(status));
  return false;
}

// The callback receives the message and destroys it once its arrival is noted.
void OnCoreMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Arrivals*>(closure)->note(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

// Publishes through one of two ways and waits for the arrivals: the same measurement for
// both floors.
struct FloorPath {
  // Returns false after printing the failure. flush then waits for what publish queued: written
  // out for core, acknowledged for JetStream.
  std::function<bool(const std::string&)> publish;
  std::function<bool()> flush;
};

// Runs three phases on one path: a 100-message warm-up, an unpaced flood for throughput, and a
// paced run for latency. sequence is passed by reference and only grows, so each phase uses fresh
// numbers, and a straggler from an earlier phase falls outside the new window and is ignored.
std::optional<Figures> MeasureFloor(const char* name, FloorPath& path, Arrivals& arrivals,
                                    long& sequence, size_t events, size_t latencyEvents,
                                    double rate) {
  Figures figures;
  // Warm-up: interest and the consumer travel between the nodes first.
  arrivals.expect(sequence, 100);
  for (int i = 0; i < 100; ++i) {
    if (!path.publish(Payload(sequence++))) return std::nullopt;
  }
  // A warm-up that does not fully arrive within 30 s aborts the floor.
  if (!path.flush() || !arrivals.waitAll(Clock::now() + std::chrono::seconds(30))) {
    std::fprintf(stderr, "%s: the warm-up did not arrive\n", name);
    return std::nullopt;
  }

  std::vector<std::string> payloads;
  // Payloads are built before start, so building them is not timed.
  for (size_t i = 0; i < events; ++i) payloads.push_back(Payload(sequence + static_cast<long>(i)));
  // expect is called before the first publish, so early arrivals are not dropped.
  arrivals.expect(sequence, events);
  sequence += static_cast<long>(events);
  const Clock::time_point start = Clock::now();
  for (const std::string& payload : payloads) {
    if (!path.publish(payload)) return std::nullopt;
  }
  path.flush();
  // The clock stops after waitAll, so throughput spans first send to last arrival. On a timeout
  // the 120 s wait is included and complete is false.
  figures.complete = arrivals.waitAll(Clock::now() + std::chrono::seconds(120));
  figures.eventsPerSecond = static_cast<double>(events) / Seconds(Clock::now() - start);

  payloads.clear();
  for (size_t i = 0; i < latencyEvents; ++i) {
    payloads.push_back(Payload(sequence + static_cast<long>(i)));
  }
  arrivals.expect(sequence, latencyEvents);
  sequence += static_cast<long>(latencyEvents);
  std::vector<Clock::time_point> sentAt(latencyEvents);
  const Clock::time_point latencyStart = Clock::now();
  for (size_t i = 0; i < latencyEvents; ++i) {
    WaitTurn(latencyStart, i, rate);
    // The send time is taken right before publishing, after the scheduled wait.
    sentAt[i] = Clock::now();
    if (!path.publish(payloads[i])) return std::nullopt;
  }
  path.flush();
  // The result is ignored here; Percentiles finds any shortfall from the count of latencies.
  arrivals.waitAll(Clock::now() + std::chrono::seconds(30));
  Percentiles(Latencies(sentAt, arrivals.seenAt()), latencyEvents, name, figures);
  return figures;
}

// urls()[0] is node 1 and urls()[2] is node 3, so messages cross the cluster routes. Each setup
// step runs only if the previous one succeeded, and the destroy calls run on every path.
std::optional<Figures> RunNatsCore(const NatsCluster& cluster, size_t events, size_t latencyEvents,
                                   double rate) {
  natsConnection* publisher = nullptr;
  natsConnection* subscriber = nullptr;
  natsSubscription* subscription = nullptr;
  Arrivals arrivals;
  std::optional<Figures> figures;
  if (Check(natsConnection_ConnectTo(&publisher, cluster.urls()[0].c_str()), "connect") &&
      Check(natsConnection_ConnectTo(&subscriber, cluster.urls()[2].c_str()), "connect") &&
      Check(natsConnection_Subscribe(&subscription, subscriber, "floor.core", OnCoreMessage,
                                     &arrivals),
            "subscribe") &&
      Check(natsSubscription_SetPendingLimits(subscription, -1, -1), "pending limits") &&
      Check(natsConnection_Flush(subscriber), "flush")) {
    FloorPath path{[&](const std::string& payload) {
                     return Check(natsConnection_Publish(publisher, "floor.core", payload.data(),
                                                         static_cast<int>(payload.size())),
                                  "publish");
                   },
                   [&] { return Check(natsConnection_Flush(publisher), "flush"); }};
    // Sequences start at 0 and keep rising across the phases.
    long sequence = 0;
    // The subscription's interest reaches node 1 through the routes a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures = MeasureFloor("nats-core", path, arrivals, sequence, events, latencyEvents, rate);
  }
  natsSubscription_Destroy(subscription);
  natsConnection_Destroy(subscriber);
  natsConnection_Destroy(publisher);
  return figures;
}

// JetStream floor: asynchronous publishes on node 1 into a three-replica file stream, read from
// node 3 by the durable pull consumer "floor" on a separate thread. The thread is stopped and
// joined before the subscription it uses is destroyed.
std::optional<Figures> RunNatsJetStream(const NatsCluster& cluster, size_t events,
                                        size_t latencyEvents, double rate) {
  natsConnection* publisher = nullptr;
  natsConnection* subscriber = nullptr;
  jsCtx* publishing = nullptr;
  jsCtx* receiving = nullptr;
  natsSubscription* subscription = nullptr;
  Arrivals arrivals;
  std::atomic<bool> stopping{false};
  std::thread consumer;
  std::optional<Figures> figures;
  jsOptions options;
  jsOptions_Init(&options);
  // Caps how many asynchronous publishes may await acknowledgement at once.
  options.PublishAsync.MaxPending = 4096;
  jsStreamConfig stream;
  jsStreamConfig_Init(&stream);
  stream.Name = "FLOOR";
  const char* subjects[] = {"floor.js"};
  stream.Subjects = subjects;
  stream.SubjectsLen = 1;
  stream.Replicas = 3;
  stream.Storage = js_FileStorage;
  jsSubOptions subscribe;
  jsSubOptions_Init(&subscribe);
  // Every message must be acknowledged one by one, and delivery starts from the beginning of the
  // stream.
  subscribe.Config.AckPolicy = js_AckExplicit;
  subscribe.Config.DeliverPolicy = js_DeliverAll;
  // Receives the JetStream error code from the add and subscribe calls.
  jsErrCode code = static_cast<jsErrCode>(0);
  if (Check(natsConnection_ConnectTo(&publisher, cluster.urls()[0].c_str()), "connect") &&
      Check(natsConnection_ConnectTo(&subscriber, cluster.urls()[2].c_str()), "connect") &&
      Check(natsConnection_JetStream(&publishing, publisher, &options), "JetStream") &&
      Check(natsConnection_JetStream(&receiving, subscriber, nullptr), "JetStream") &&
      Check(js_AddStream(nullptr, publishing, &stream, nullptr, &code), "add the stream") &&
      Check(js_PullSubscribe(&subscription, receiving, "floor.js", "floor", nullptr, &subscribe,
                             &code),
            "pull subscribe")) {
    // Fetched and acknowledged as the fleet source does: up to 256 at a time.
    consumer = std::thread([&] {
      while (!stopping) {
        natsMsgList list{};
        // Up to 256 messages are fetched with a 200 ms timeout. A timeout just loops, which also
        // lets the thread see stopping within about 200 ms.
        if (natsSubscription_Fetch(&list, subscription, 256, 200, nullptr) != NATS_OK) continue;
        for (int i = 0; i < list.Count; ++i) {
          // Arrival is noted before the acknowledgement, so acknowledging is not part of the
          // measured latency.
          arrivals.note(natsMsg_GetData(list.Msgs[i]), natsMsg_GetDataLength(list.Msgs[i]));
          natsMsg_Ack(list.Msgs[i], nullptr);
        }
        natsMsgList_Destroy(&list);
      }
    });
    FloorPath path{[&](const std::string& payload) {
                     return Check(js_PublishAsync(publishing, "floor.js", payload.data(),
                                                  static_cast<int>(payload.size()), nullptr),
                                  "publish");
                   },
                   [&] {
                     jsPubOptions wait;
                     jsPubOptions_Init(&wait);
                     // The flush waits up to 60000 ms for all outstanding publish
                     // acknowledgements.
                     wait.MaxWait = 60000;
                     return Check(js_PublishAsyncComplete(publishing, &wait), "acknowledgements");
                   }};
    long sequence = 0;
    figures = MeasureFloor("nats-js", path, arrivals, sequence, events, latencyEvents, rate);
    // The consumer is stopped only after measuring, and joined before the subscription and
    // contexts are destroyed below.
    stopping = true;
    consumer.join();
  }
  natsSubscription_Destroy(subscription);
  jsCtx_Destroy(receiving);
  jsCtx_Destroy(publishing);
  natsConnection_Destroy(subscriber);
  natsConnection_Destroy(publisher);
  return figures;
}

// ---- the daemons ----

// A daemon with its files in a directory of its own, connected to one node.
struct Host {
  // dir is declared first because out and socket are initialized from it, and members are
  // initialized in declaration order.
  TempDir dir;
  std::string out = dir.file("out.log");
  std::string socket = dir.file("evtq");
  std::unique_ptr<Daemon> daemon;

  // Prepends the shared fleet settings to the caller's entries, writes the config and rules into
  // dir, and launches the daemon. It returns false with the daemon's error log printed when
  // startup is not confirmed.
  bool start(const std::string& url, std::string_view name,
             std::vector<std::pair<std::string, std::string>> fleet,
             const std::vector<std::string>& rules) {
    fleet.insert(fleet.begin(), {{"servers", Arr({Str(url)})},
                                 {"hostName", Str(name)},
                                 {"stream", Str("FLEET")},
                                 {"streamReplicas", Int(3)},
                                 {"publishBufferBytes", Int(512 << 20)}});
    const std::string config =
        dir.write("tarvod.plist", ConfigPlist({{"errorLogPath", Str(dir.file("error.log"))},
                                               {"eventSocketPath", Str(socket)},
                                               {"stateDirectory", Str(dir.path())},
                                               {"authLogSource", Str("none")},
                                               {"fleet", Dict(fleet)}}));
    dir.write("rules.plist", RulesDocument(rules));
    daemon = std::make_unique<Daemon>(
        std::vector<std::string>{"-c", config, "-r", dir.file("rules.plist"), "-n"}, dir);
    if (daemon->waitForStartup()) return true;
    std::fprintf(stderr, "%s did not start: %s\n", std::string(name).c_str(),
                 ReadFile(dir.file("error.log")).c_str());
    return false;
  }
};

// The event's n field carries the sequence as a string. The subscriber's rule writes ${event:n},
// so each line begins with that number.
std::string EventPacket(long sequence) {
  return PlistDocument(
      Dict({{"eventType", Str("bench.fleet")}, {"n", Str(std::to_string(sequence))}}));
}

long SequenceOf(std::string_view line) {
  // A line that does not start with digits yields 0.
  return std::strtol(std::string(line).c_str(), nullptr, 10);
}

// The subscriber on node 3 and the publisher on node 1 share the subject "bench". Only the
// subscriber's out.log is watched; the publisher's rule only publishes.
std::optional<Figures> RunTarvod(const NatsCluster& cluster, size_t events, size_t latencyEvents,
                                 double rate) {
  Host subscriber, publisher;
  if (!subscriber.start(cluster.urls()[2], "sub", {{"subscribe", Arr({Str("bench")})}},
                        {RuleXml("apply", {"bench.fleet"},
                                 {{"actions", Arr({FileLog("${event:n}", subscriber.out)})}})}) ||
      !publisher.start(
          cluster.urls()[0], "pub", {},
          {RuleXml("share", {"bench.fleet"},
                   {{"actions",
                     Arr({Dict({{"type", Str("publish")}, {"subject", Str("bench")}})})}})})) {
    return std::nullopt;
  }
  Figures figures;
  // Counts from the start of the file, so the total includes the warm-up lines.
  LineCounter lines(subscriber.out);
  long sequence = 0;
  // Each batch takes the next sequence numbers, so no number repeats across phases.
  auto packets = [&](size_t count) {
    std::vector<std::string> made;
    for (size_t i = 0; i < count; ++i) made.push_back(EventPacket(sequence++));
    return made;
  };
  auto waitLines = [&](size_t count, std::chrono::seconds limit) {
    const Clock::time_point giveUp = Clock::now() + limit;
    while (lines.poll() < count && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lines.poll() >= count;
  };
  // Warm-up: the stream and the consumer are made at the first messages.
  SendAll(publisher.socket, packets(100), 0, nullptr);
  if (!waitLines(100, std::chrono::seconds(30))) {
    std::fprintf(stderr, "tarvod: the warm-up did not arrive\n");
    return std::nullopt;
  }

  const std::vector<std::string> flood = packets(events);
  const Clock::time_point start = Clock::now();
  std::thread sender([&] { SendAll(publisher.socket, flood, 0, nullptr); });
  // The total includes the 100 warm-up lines: 20000 events wait for 20100 lines. Sending runs on
  // its own thread, so timing ends at the last line written, not the last send.
  figures.complete = waitLines(100 + events, std::chrono::seconds(300));
  figures.eventsPerSecond = static_cast<double>(events) / Seconds(Clock::now() - start);
  sender.join();
  if (!figures.complete) {
    std::fprintf(stderr, "tarvod: %zu of %zu lines\n", lines.poll() - 100, events);
  }

  // The first sequence of the paced batch; noteArrivals subtracts it to index seenAt.
  const long first = sequence;
  const std::vector<std::string> paced = packets(latencyEvents);
  std::vector<Clock::time_point> sentAt(latencyEvents), seenAt(latencyEvents);
  // Opens at the current end of the file, so flood lines are not seen. It is made before the paced
  // sends start.
  LineWatcher watcher(subscriber.out);
  std::thread latencySender([&] { SendAll(publisher.socket, paced, rate, &sentAt); });
  // The give-up time is the pacing length plus 30 s: 5000 events at 1000/s give 35 s.
  watcher.noteArrivals(
      latencyEvents,
      Clock::now() + std::chrono::seconds(30) +
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(static_cast<double>(latencyEvents) / rate)),
      SequenceOf, first, seenAt);
  // Each sentAt slot is written by one sender thread and is read only after this join.
  latencySender.join();
  Percentiles(Latencies(sentAt, seenAt), latencyEvents, "tarvod", figures);
  publisher.daemon->stop();
  subscriber.daemon->stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  size_t events = 20000;
  size_t latencyEvents = 5000;
  double rate = 1000;
  std::set<std::string> only;
  // Options come in pairs, and a trailing option with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--events") {
      // Text that is not a number parses to 0, which the check below refuses.
      events = std::strtoul(value, nullptr, 10);
    } else if (option == "--latency-events") {
      latencyEvents = std::strtoul(value, nullptr, 10);
    } else if (option == "--rate") {
      rate = std::strtod(value, nullptr);
    } else if (option == "--only") {
      std::istringstream names(value);
      for (std::string name; std::getline(names, name, ',');) only.insert(name);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  // !(rate > 0) also refuses a rate that parsed as NaN.
  if (events == 0 || latencyEvents == 0 || !(rate > 0)) {
    std::fprintf(stderr, "--events, --latency-events and --rate must be above 0\n");
    return 2;
  }
  if (NatsServerPath().empty()) {
    std::fprintf(stderr, "nats-server is not installed (apt-get install nats-server)\n");
    return 1;
  }
  TempDir servers;
  NatsCluster cluster;
  std::string why;
  if (!cluster.start(servers, &why)) {
    std::fprintf(stderr, "the cluster did not start:\n%s\n", why.c_str());
    return 1;
  }
  std::printf("events %zu; latency: %zu events at %.0f/s; three nodes on this machine; load %s\n\n",
              events, latencyEvents, rate, LoadAverage().c_str());
  std::printf("%-12s %10s %10s %10s\n", "", "events/s", "p50 us", "p99 us");
  // The three measurements, run in this fixed order against one cluster.
  struct Run {
    const char* name;
    std::optional<Figures> (*run)(const NatsCluster&, size_t, size_t, double);
  };
  int status = 0;
  for (const Run& run : {Run{"nats-core", RunNatsCore}, Run{"nats-js", RunNatsJetStream},
                         Run{"tarvod", RunTarvod}}) {
    // With --only, names not in the table simply match nothing.
    if (!only.empty() && !only.contains(run.name)) continue;
    const std::optional<Figures> figures = run.run(cluster, events, latencyEvents, rate);
    if (!figures) {
      std::printf("%-12s failed\n", run.name);
      status = 1;
      continue;
    }
    std::printf("%-12s %10.0f %10.0f %10.0f%s\n", run.name, figures->eventsPerSecond,
                figures->p50us, figures->p99us, figures->complete ? "" : "  (incomplete)");
    std::fflush(stdout);
    // Any failed or incomplete run makes the exit status 1, while the remaining runs still go
    // ahead.
    if (!figures->complete) status = 1;
  }
  std::printf("\nload at the end: %s\n", LoadAverage().c_str());
  // Releases the library's global resources after all connections are destroyed.
  nats_Close();
  return status;
}
