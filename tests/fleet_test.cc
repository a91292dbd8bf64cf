// The fleet against real NATS servers that the tests start: a three-node JetStream cluster
// carrying events from one publishing daemon to two subscribing daemons through a node's death
// and a subscriber's restart, credentials the servers refuse, and a server certificate that
// does not chain to the configured CA. Skipped when nats-server is not installed.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"
#include "nats_servers.h"
#include "rules_xml.h"

namespace tarvod::testing {
namespace {

// A daemon of the fleet in a directory of its own.
struct FleetHost {
  TempDir dir;
  std::string errorLog = dir.file("error.log");
  std::string socket = dir.file("evtq");
  std::string out = dir.file("out.log");
  std::unique_ptr<Daemon> daemon;

  void start(const std::string& fleetXml, const std::vector<std::string>& rules,
             ConfigEntries config = {}) {
    config.insert(config.end(), {{"errorLogPath", Str(errorLog)},
                                 {"structuredLogPath", Str(dir.file("records"))},
                                 {"eventSocketPath", Str(socket)},
                                 {"stateDirectory", Str(dir.path())},
                                 {"fleet", fleetXml}});
    const std::string configPath = dir.write("tarvod.plist", ConfigPlist(config));
    dir.write("rules.plist", RulesDocument(rules));
    daemon = std::make_unique<Daemon>(
        std::vector<std::string>{"-c", configPath, "-r", dir.file("rules.plist"), "-v", "1", "-n"},
        dir);
    ASSERT_TRUE(daemon->waitForStartup()) << ReadFile(errorLog);
  }
  // Refused by the servers: the daemon says why and runs on.
  void expectRefused() {
    EXPECT_TRUE(daemon->waitForLine(errorLog, "Authorization Violation", 10s))
        << ReadFile(errorLog);
    EXPECT_THAT(ReadFile(errorLog), ::testing::HasSubstr("Fleet: cannot connect to nats://"));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->stop(), 0);
  }
};

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NatsServerPath().empty()) {
      GTEST_SKIP() << "nats-server is not installed (apt-get install nats-server)";
    }
  }
};

std::string FleetXml(const std::vector<int>& ports, std::string_view host,
                     std::vector<std::pair<std::string, std::string>> more = {}) {
  std::vector<std::string> servers;
  for (const int port : ports) servers.push_back(Str("nats://127.0.0.1:" + std::to_string(port)));
  more.insert(more.begin(), {{"servers", Arr(servers)}, {"hostName", Str(host)}});
  return Dict(more);
}

// Every n from 0 to count - 1 once in the file's lines; the first fault found otherwise.
std::string EachOnce(const std::string& path, int count) {
  std::map<int, int> seen;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) ++seen[std::atoi(line.c_str())];
  for (int n = 0; n < count; ++n) {
    if (seen[n] != 1)
      return path + ": event " + std::to_string(n) + " applied " + std::to_string(seen[n]) +
             " times";
  }
  if (seen.size() != static_cast<size_t>(count)) return path + ": events outside the flood";
  return "";
}

int FloodEvents() {
  const char* configured = std::getenv("TARVOD_FLEET_EVENTS");
  return configured ? std::max(10, std::atoi(configured)) : 20'000;
}

TEST_F(Fleet, EveryEventIsAppliedOnceByEachSubscriberThroughANodeDeathAndARestart) {
  const int events = FloodEvents();
  TempDir servers;
  NatsCluster cluster;
  std::string why;
  ASSERT_TRUE(cluster.start(servers, &why)) << why;
  const std::vector<int>& clientPorts = cluster.clientPorts;

  const std::vector<std::pair<std::string, std::string>> stream = {
      {"subjectPrefix", Str("test")},
      {"stream", Str("FLEET")},
      {"streamReplicas", Int(3)},
      {"publishBufferBytes", Int(512 << 20)}};
  auto subscriber = [&](std::string_view host) {
    auto entries = stream;
    entries.emplace_back("subscribe", Arr({Str("flood")}));
    return FleetXml(clientPorts, host, entries);
  };
  FleetHost sub1, sub2, pub;
  // Each subscriber applies the events whose field names their origin: the publisher's host,
  // or the fleet as their source.
  const auto apply = [](const char* field, const char* value, const std::string& out) {
    return std::vector<std::string>{
        RuleXml("apply", {"flood"},
                {{"criterion", Arr({Criterion("equal", {Str(field), Str(value)})})},
                 {"actions", Arr({FileLog("${event:n}", out)})}})};
  };
  const auto applyRules = apply("${event:senderHost}", "pub", sub1.out);
  const auto applyRules2 = apply("${event:eventSource}", "Fleet", sub2.out);
  sub1.start(subscriber("sub1"), applyRules);
  sub2.start(subscriber("sub2"), applyRules2);
  pub.start(
      FleetXml(clientPorts, "pub", stream),
      {RuleXml("share", {"flood"},
               {{"actions", Arr({Dict({{"type", Str("publish")}, {"subject", Str("flood")}})})}})});

  const auto started = std::chrono::steady_clock::now();
  std::string sent;
  std::thread sender([&] {
    sent = SendEvents(pub.socket, events, [](int i) {
      return PlistDocument(Dict({{"eventType", Str("flood")}, {"n", Str(std::to_string(i))}}));
    });
  });
  // A node dies under the flood; clients move to the others and the stream keeps its quorum.
  EXPECT_TRUE(WaitForLines(sub1.out, events / 4, 60s)) << ReadFile(sub1.errorLog);
  cluster.nodes[1]->kill(SIGKILL);
  // A subscriber stops and starts again under the flood.
  EXPECT_TRUE(WaitForLines(sub2.out, events / 2, 60s)) << ReadFile(sub2.errorLog);
  ASSERT_EQ(sub2.daemon->stop(), 0);
  sub2.start(subscriber("sub2"), applyRules2);
  sender.join();
  ASSERT_EQ(sent, "");
  EXPECT_TRUE(WaitForLines(sub1.out, events, 120s)) << ReadFile(sub1.errorLog);
  EXPECT_TRUE(WaitForLines(sub2.out, events, 120s)) << ReadFile(sub2.errorLog);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Late repeats would show up now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(EachOnce(sub1.out, events), "");
  EXPECT_EQ(EachOnce(sub2.out, events), "");
  // The counters agree: each event published once and acknowledged, nothing left waiting or
  // dropped; the subscriber that ran throughout handed each to its rules once.
  const std::string n = std::to_string(events);
  const std::string published = Tarvodctl({"-c", pub.dir.file("tarvod.plist"), "stats"}).out;
  EXPECT_THAT(published,
              ::testing::HasSubstr("\"fleet\": {\"published\": " + n + ", \"acknowledged\": " + n));
  EXPECT_THAT(published, ::testing::HasSubstr("\"buffered\": 0, \"dropped\": 0"));
  const std::string received =
      Tarvodctl({"-c", sub1.dir.file("tarvod.plist"), "stats", "--format", "openmetrics"}).out;
  EXPECT_THAT(received, ::testing::HasSubstr("tarvod_fleet_messages_received_total " + n + "\n"));
  EXPECT_THAT(received, ::testing::HasSubstr("tarvod_fleet_messages_refused_total 0\n"));
  RecordProperty("events", events);
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("%d events through the fleet in %.1f s\n", events, seconds);
  EXPECT_EQ(pub.daemon->stop(), 0);
  EXPECT_EQ(sub1.daemon->stop(), 0);
  EXPECT_EQ(sub2.daemon->stop(), 0);
  EXPECT_THAT(ReadFile(pub.errorLog), ::testing::Not(::testing::HasSubstr("buffer is full")));
}

// Test-only keys, made once for these tests (tests/fleet_keys): an operator, an account it
// signed and the user web1 the account signed, with web1's nkey seed and another user's.
std::string FleetKey(std::string_view name) {
  std::string key =
      ReadFile(std::string(TARVOD_SOURCE_DIR) + "/tests/fleet_keys/" + std::string(name));
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

// A daemon logging in with the right key publishes an event to itself through the server and
// receives it; each one with a wrong key is refused, says why, and runs on.
void LogsInWithTheRightKeyOnly(const std::string& serverConfiguration, const ConfigEntries& right,
                               const std::vector<ConfigEntries>& wrongs) {
  TempDir servers;
  const int port = FreePort();
  NatsServer server(servers, "login",
                    "listen: 127.0.0.1:" + std::to_string(port) + "\njetstream { store_dir: \"" +
                        servers.file("store") + "\" }\n" + serverConfiguration);
  ASSERT_TRUE(server.waitReady()) << ReadFile(server.log());
  FleetHost host;
  auto entries = right;
  entries.insert(entries.end(), {{"stream", Str("FLEET")}, {"subscribe", Arr({Str("hello")})}});
  host.start(FleetXml({port}, "web1", entries),
             {RuleXml("publish", {"startup.load"},
                      {{"actions", Arr({Dict({{"type", Str("publish")},
                                              {"subject", Str("hello")},
                                              {"event", Dict({{"eventType", Str("hello")}})}})})}}),
              RuleXml("received", {"hello"},
                      {{"actions", Arr({FileLog("${event:senderHost}", host.out)})}})});
  EXPECT_TRUE(host.daemon->waitForLine(host.out, "web1\n", 20s)) << ReadFile(host.errorLog);
  for (const ConfigEntries& wrong : wrongs) {
    FleetHost refused;
    refused.start(FleetXml({port}, "web1", wrong), {RuleXml("r", {"x"})});
    refused.expectRefused();
  }
  EXPECT_EQ(host.daemon->stop(), 0);
}

// Refused too: a user whose password the keychain has no item for (or cannot be read), so that
// the password the server gets is wrong.
TEST_F(Fleet, AnNkeyLogsInWithItsOwnSeedOnlyAndAWrongPasswordIsRefused) {
  const std::string keys = std::string(TARVOD_SOURCE_DIR) + "/tests/fleet_keys/";
  LogsInWithTheRightKeyOnly(
      "authorization { users = [ { nkey: " + FleetKey("web1.pub") +
          " }, { user: web1, password: right } ] }\n",
      {{"nkey", Str(FleetKey("web1.pub"))}, {"nkeySeedFile", Str(keys + "web1.nk")}},
      {{{"nkey", Str(FleetKey("web1.pub"))}, {"nkeySeedFile", Str(keys + "wrong.nk")}},
       {{"user", Str("web1")}}});
}

// A server that trusts an operator (no resolver process: the account is preloaded).
TEST_F(Fleet, ACredentialsFileLogsInOnlyWithTheSeedOfItsUser) {
  const std::string keys = std::string(TARVOD_SOURCE_DIR) + "/tests/fleet_keys/";
  LogsInWithTheRightKeyOnly(
      "operator: \"" + keys + "operator.jwt\"\nsystem_account: " + FleetKey("system.pub") +
          "\nresolver: MEMORY\nresolver_preload: { " + FleetKey("account.pub") + ": \"" +
          FleetKey("account.jwt") + "\"\n " + FleetKey("system.pub") + ": \"" +
          FleetKey("system.jwt") + "\" }\n",
      {{"credentialsFile", Str(keys + "web1.creds")}},
      {{{"credentialsFile", Str(keys + "wrong.creds")}}});
}

TEST_F(Fleet, AServerCertificateFromAnotherAuthorityIsRefused) {
  TempDir servers;
  const std::string d = servers.path();
  // The server's certificate is signed by one authority; the daemon trusts only another.
  const RunResult made = RunProgram(
      {"/bin/sh", "-c",
       "cd " + d +
           " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=ca1 -keyout ca1.key "
           "-out ca1.pem && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=ca2 "
           "-keyout ca2.key -out ca2.pem && openssl req -newkey rsa:2048 -nodes -subj "
           "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.csr "
           "&& printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in server.csr "
           "-CA ca1.pem -CAkey ca1.key -CAcreateserial -days 1 -extfile ext -out server.pem"});
  if (made.status != 0) GTEST_SKIP() << "openssl could not make certificates: " << made.err;
  const int port = FreePort();
  NatsServer server(servers, "tls",
                    "listen: 127.0.0.1:" + std::to_string(port) + "\ntls { cert_file: \"" + d +
                        "/server.pem\"\n key_file: \"" + d + "/server.key\" }\n");
  ASSERT_TRUE(server.waitReady()) << ReadFile(server.log());
  FleetHost trusting;
  trusting.start(FleetXml({port}, "web1", {{"caFile", Str(d + "/ca1.pem")}}),
                 {RuleXml("r", {"x"})});
  EXPECT_TRUE(trusting.daemon->waitForLine(trusting.errorLog, "Fleet: connected to", 10s))
      << ReadFile(trusting.errorLog);
  FleetHost other;
  other.start(FleetXml({port}, "web2", {{"caFile", Str(d + "/ca2.pem")}}), {RuleXml("r", {"x"})});
  EXPECT_TRUE(other.daemon->waitForLine(other.errorLog, "Fleet: cannot connect to", 10s))
      << ReadFile(other.errorLog);
  EXPECT_THAT(ReadFile(other.errorLog), ::testing::HasSubstr("SSL"));
  EXPECT_THAT(ReadFile(other.errorLog), ::testing::Not(::testing::HasSubstr("Fleet: connected")));
}

// The shipped server configuration: each host's user publishes only under its own name, so
// a host that claims another's name is refused by the servers, and receivers see senderHost
// as the servers bound it.
TEST_F(Fleet, TheExampleServerConfigurationLetsEachHostPublishOnlyUnderItsOwnName) {
  if (geteuid() != 0) GTEST_SKIP() << "the keychain holding the passwords must be root's";
  TempDir servers;
  const int port = FreePort();
  std::string configuration =
      ReadFile(std::string(TARVOD_SOURCE_DIR) + "/examples/fleet/nats-server.conf");
  // Without TLS and the cluster, on a local port, with plain passwords.
  auto cut = [&](const std::string& from) {
    const size_t start = configuration.find(from);
    ASSERT_NE(start, std::string::npos) << from;
    configuration.erase(start, configuration.find("\n}\n", start) + 3 - start);
  };
  cut("tls {");
  cut("cluster {");
  for (size_t at; (at = configuration.find("\"$2a$11$")) != std::string::npos;) {
    configuration.replace(at, configuration.find('"', at + 1) + 1 - at, "\"pw\"");
  }
  configuration.replace(configuration.find("listen: 0.0.0.0:4222"), 20,
                        "listen: 127.0.0.1:" + std::to_string(port));
  configuration.replace(configuration.find("/var/lib/nats/jetstream"), 23, servers.file("store"));
  NatsServer server(servers, "example", configuration);
  ASSERT_TRUE(server.waitReady()) << ReadFile(server.log());
  const std::string keychain =
      servers.write("keychain", PlistDocument(Arr({Dict({{"service", Str("tarvod-fleet")},
                                                         {"account", Str("admin")},
                                                         {"password", Str("pw")}}),
                                                   Dict({{"service", Str("tarvod-fleet")},
                                                         {"account", Str("web1")},
                                                         {"password", Str("pw")}})})));
  ASSERT_EQ(chmod(keychain.c_str(), 0600), 0);

  auto publishing = [](std::string_view tag) {
    return RuleXml("publish", {"startup.load"},
                   {{"actions", Arr({Dict({{"type", Str("publish")},
                                           {"subject", Str("ssh.ban")},
                                           {"event", Dict({{"eventType", Str("fleet.ssh.ban")},
                                                           {"tag", Str(tag)}})}})})}});
  };
  auto fleet = [&](std::string_view user, std::string_view host, bool subscribe) {
    std::vector<std::pair<std::string, std::string>> entries = {{"user", Str(user)},
                                                                {"stream", Str("TARVOD")}};
    if (subscribe) entries.emplace_back("subscribe", Arr({Str("ssh.ban")}));
    return FleetXml({port}, host, entries);
  };
  FleetHost admin, web1, liar;
  const ConfigEntries keys = {{"keychainPath", Str(keychain)}};
  const std::string received =
      RuleXml("received", {"fleet.ssh.ban"},
              {{"actions", Arr({FileLog("${event:tag} ${event:senderHost}", web1.out)})}});
  web1.start(fleet("web1", "web1", true), {received}, keys);
  admin.start(fleet("admin", "admin", false), {publishing("admin")}, keys);
  liar.start(fleet("web1", "admin", false), {publishing("liar")}, keys);
  EXPECT_TRUE(web1.daemon->waitForLine(web1.out, "admin admin\n", 20s)) << ReadFile(web1.errorLog);
  EXPECT_TRUE(liar.daemon->waitForLine(server.log(),
                                       "Publish Violation - User \"web1\", Subject "
                                       "\"tarvod.admin.ssh.ban\"",
                                       20s))
      << ReadFile(server.log());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ReadFile(web1.out), "admin admin\n");
  EXPECT_EQ(web1.daemon->stop(), 0);
}

}  // namespace
}  // namespace tarvod::testing
