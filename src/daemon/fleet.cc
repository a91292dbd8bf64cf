/*
 * Reads the configuration's "fleet" dictionary, checks it, and when it is usable starts a NATS
 * client with a publisher and, given a stream and subjects, a source that receives them.
 * CheckFleetConfiguration reports each problem under a "config.fleet…" key path; Fleet::Start runs
 * the same check and refuses to start on any error outside the subscribe list. It then builds the
 * client, publisher and source settings from the same dictionary. The publisher is stored in the
 * caller's FleetPublisherSlot, where the engine's publish actions find it. The destructor clears
 * that slot before the publisher goes; startSource must come after Start.
 */
#include "daemon/fleet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "context/keychain.h"
#include "daemon/configuration.h"
#include "engine/engine.h"
#include "platform/diagnostic_log.h"
#include "sources/fleet_message.h"
#include "sources/monitor_engine.h"
#include "sources/queued_event_bytes.h"

namespace tarvod {
namespace {

using Severity = Problem::Severity;

constexpr const char* kDefaultSubjectPrefix = "tarvod";
constexpr const char* kDefaultPasswordService = "tarvod-fleet";
// Seven days in seconds: 7 × 24 × 3600 = 604800.
constexpr double kDefaultStreamMaxAge = 7 * 24 * 3600;
constexpr double kDefaultDuplicateWindow = 120;
constexpr double kDefaultPublishTimeout = 5;
// 16 << 20 bytes is 16 MiB; Start raises any value below 4096 to 4096.
constexpr int64_t kDefaultPublishBufferBytes = 16 << 20;

// The key lists give the type each known key must have; a key in none of them is reported as
// unknown.
constexpr std::array<std::string_view, 9> kFleetStrings = {
    "hostName", "subjectPrefix",   "credentialsFile", "nkey",  "nkeySeedFile",
    "user",     "passwordService", "caFile",          "stream"};
constexpr std::array<std::string_view, 3> kFleetMoreStrings = {"certificateFile", "keyFile",
                                                               "consumerName"};
constexpr std::array<std::string_view, 6> kFleetNumbers = {"streamReplicas",     "streamMaxAge",
                                                           "duplicateWindow",    "publishTimeout",
                                                           "publishBufferBytes", "dedupWindow"};
constexpr std::array<std::string_view, 2> kFleetLists = {"servers", "subscribe"};

template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Text(const plist::Dictionary& fleet, std::string_view key,
                 std::string_view fallback = {}) {
  return ConfigurationString(fleet, key, fallback);
}

// Any value present under key wins over the fallback; its type is not checked here.
double Number(const plist::Dictionary& fleet, std::string_view key, double fallback) {
  const plist::Value* value = fleet.find(key);
  return value ? value->numberValue() : fallback;
}

// An array of strings, or one string of comma-separated items.
std::vector<std::string> List(const plist::Dictionary& fleet, std::string_view key) {
  std::vector<std::string> items;
  const plist::Value* value = fleet.find(key);
  if (value == nullptr) return items;
  if (const plist::Array* array = value->asArray()) {
    for (const plist::Value& item : *array) {
      if (item.isString() && !item.string().empty()) items.push_back(item.string());
    }
  } else if (value->isString()) {
    std::string_view text = value->string();
    while (!text.empty()) {
      const size_t comma = text.find(',');
      std::string_view item = text.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) items.emplace_back(item);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  return items;
}

// This host's name as the fleet knows it: the configured one, else the system's host name up
// to its first dot.
std::string HostName(const plist::Dictionary& fleet) {
  // A configured hostName is returned as written, dots included; only the system's name is cut.
  if (const std::string* configured = fleet.findString("hostName")) return *configured;
  char name[256] = "";
  // Reading at most sizeof name - 1 bytes keeps the last byte zero, so a truncated name still
  // ends; e.g. "web1.example.org" gives "web1".
  if (gethostname(name, sizeof name - 1) != 0) return "";
  std::string host(name);
  return host.substr(0, host.find('.'));
}

// True when every dot-separated token is a valid host-name word. With wildcards, "*" may stand for
// any token and ">" only for the last: "tarvod.*.alerts" and "tarvod.>" pass, "tarvod.>.x" does
// not.
bool IsSubjectWords(std::string_view subject, bool wildcards) {
  if (subject.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = subject.find('.', start);
    // With no dot left, dot - start wraps to a huge count and substr takes the rest of the
    // subject.
    const std::string_view token = subject.substr(start, dot - start);
    const bool wild = wildcards && (token == "*" || (token == ">" && dot == std::string::npos));
    if (!wild && !IsFleetHostName(token)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

void CheckFleetConfiguration(const plist::Value& value, const std::string& path,
                             std::vector<Problem>& problems) {
  auto add = [&](Severity severity, std::string key, std::string message) {
    problems.push_back(
        Problem{severity, path, 0, "", "config.fleet" + std::move(key), std::move(message)});
  };
  const plist::Dictionary* fleet = value.asDictionary();
  if (fleet == nullptr) {
    add(Severity::kError, "", "must be a dictionary; the fleet is off");
    return;
  }
  // Keys are visited sorted, so the same file always lists its problems in the same order.
  for (const std::string& key : fleet->sortedKeys()) {
    const plist::Value& item = *fleet->find(key);
    if (IsOneOf(kFleetStrings, key) || IsOneOf(kFleetMoreStrings, key)) {
      if (!item.isString()) add(Severity::kError, "." + key, "must be a string");
    } else if (IsOneOf(kFleetNumbers, key)) {
      if (!item.isNumber()) add(Severity::kError, "." + key, "must be a number");
    } else if (IsOneOf(kFleetLists, key)) {
      if (!item.isArray() && !item.isString()) {
        add(Severity::kError, "." + key, "must be an array of strings");
      }
    } else {
      add(Severity::kError, "." + key, "unknown key, ignored");
    }
  }
  // Servers are counted after List's filtering, so an array of only empty strings also counts as
  // missing.
  if (List(*fleet, "servers").empty()) {
    add(Severity::kError, ".servers", "missing; the fleet is off");
  }
  if (!IsFleetHostName(HostName(*fleet))) {
    add(Severity::kError, ".hostName",
        "\"" + HostName(*fleet) +
            "\" cannot name a host in subjects (letters, digits, '-' and '_'); the fleet is off");
  }
  if (!IsSubjectWords(Text(*fleet, "subjectPrefix", kDefaultSubjectPrefix), false)) {
    add(Severity::kError, ".subjectPrefix", "is not dot-separated words; the fleet is off");
  }
  // At most one way to authenticate: credentialsFile together with user, for example, is an error.
  const int ways = (fleet->contains("credentialsFile") ? 1 : 0) +
                   (fleet->contains("nkeySeedFile") ? 1 : 0) + (fleet->contains("user") ? 1 : 0);
  if (ways > 1) {
    add(Severity::kError, "",
        "give one of credentialsFile, nkeySeedFile or user; the fleet is off");
  }
  // Either key alone is an error; both or neither passes.
  if (fleet->contains("nkeySeedFile") != fleet->contains("nkey")) {
    add(Severity::kError, ".nkey", "nkey and nkeySeedFile go together; the fleet is off");
  }
  for (const std::string& subject : List(*fleet, "subscribe")) {
    if (!IsSubjectWords(subject, true)) {
      add(Severity::kError, ".subscribe", "\"" + subject + "\" is not a subject; not received");
    }
  }
  // Subjects without a stream are reported but do not stop the fleet; Start then builds no source.
  if (!List(*fleet, "subscribe").empty() && !fleet->contains("stream")) {
    add(Severity::kError, ".subscribe", "needs a stream; nothing is received");
  }
}

// nullptr when there is no "fleet" key, when a problem makes it unusable, or when the client
// cannot start; without a "fleet" key nothing is logged.
std::unique_ptr<Fleet> Fleet::Start(const plist::Dictionary& configuration, Engine& engine,
                                    FleetPublisherSlot& slot) {
  const plist::Value* value = configuration.find("fleet");
  if (value == nullptr) return nullptr;
  std::vector<Problem> problems;
  CheckFleetConfiguration(*value, "", problems);
  bool usable = true;
  for (const Problem& problem : problems) {
    if (problem.severity != Severity::kError) continue;
    LogMessage(0, "Fleet: %s: %s", problem.keyPath.c_str(), problem.message.c_str());
    // A subject that cannot be received costs only that subject.
    if (problem.keyPath != "config.fleet.subscribe") usable = false;
  }
  if (!usable) {
    LogMessage(0, "Fleet: not started: the fleet configuration cannot be used");
    return nullptr;
  }
  const plist::Dictionary& fleet = value->dictionary();
  const std::string host = HostName(fleet);
  const std::string prefix = Text(fleet, "subjectPrefix", kDefaultSubjectPrefix);

  NatsSettings settings;
  settings.servers = List(fleet, "servers");
  settings.name = "tarvod " + host;
  settings.credentialsFile = Text(fleet, "credentialsFile");
  settings.nkey = Text(fleet, "nkey");
  settings.nkeySeedFile = Text(fleet, "nkeySeedFile");
  settings.user = Text(fleet, "user");
  settings.caFile = Text(fleet, "caFile");
  settings.certificateFile = Text(fleet, "certificateFile");
  settings.keyFile = Text(fleet, "keyFile");
  // The password is looked up only for user authentication.
  if (!settings.user.empty()) {
    // The password is never in the configuration: it is the keychain's item for the user.
    const std::string service = Text(fleet, "passwordService", kDefaultPasswordService);
    Keychain keychain(ConfigurationString(configuration, "keychainPath", kDefaultKeychainPath));
    Keychain::Lookup lookup = keychain.findGenericPassword(service, settings.user);
    // A failed lookup is logged, and the connection is still attempted with what the lookup
    // returned.
    if (lookup.status != 0) {
      LogMessage(0,
                 "Fleet: no password for user %s in the keychain (service %s, status %d); "
                 "connecting without one",
                 settings.user.c_str(), service.c_str(), lookup.status);
    }
    settings.password = std::move(lookup.password);
  }

  std::string why;
  auto made = std::unique_ptr<Fleet>(new Fleet());
  made->mClient = NatsClient::Start(settings, &why);
  if (!made->mClient) {
    LogMessage(0, "Fleet: not started: %s", why.c_str());
    return nullptr;
  }
  const std::string stream = Text(fleet, "stream");
  LogMessage(1, "Fleet: host %s, subjects %s.%s.*, %s", host.c_str(), prefix.c_str(), host.c_str(),
             stream.empty() ? "no stream (published without acknowledgement)"
                            : ("stream " + stream).c_str());

  std::optional<NatsStreamSettings> streamSettings;
  if (!stream.empty()) {
    streamSettings.emplace();
    streamSettings->name = stream;
    // The stream takes every subject under the prefix, e.g. "tarvod.>" for the default prefix.
    streamSettings->subjects = {prefix + ".>"};
    // The double is truncated: a streamReplicas of 2.7 gives 2.
    streamSettings->replicas = static_cast<int64_t>(Number(fleet, "streamReplicas", 1));
    streamSettings->maxAgeSeconds = Number(fleet, "streamMaxAge", kDefaultStreamMaxAge);
    streamSettings->duplicateWindowSeconds =
        Number(fleet, "duplicateWindow", kDefaultDuplicateWindow);
  }

  FleetPublisherSettings publisher;
  publisher.hostName = host;
  publisher.subjectPrefix = prefix;
  publisher.stream = streamSettings;
  publisher.bufferBytes = static_cast<uint64_t>(
      std::max<double>(4096, Number(fleet, "publishBufferBytes", kDefaultPublishBufferBytes)));
  // publishTimeout is held to 0.1–60 seconds, then taken in milliseconds: 5 gives 5000, 0.05 gives
  // 100, 120 gives 60000.
  publisher.ackTimeoutMs = static_cast<int64_t>(
      1000 * std::clamp(Number(fleet, "publishTimeout", kDefaultPublishTimeout), 0.1, 60.0));
  made->mPublisher = std::make_unique<FleetPublisher>(*made->mClient, publisher);
  made->mSlot = &slot;
  // From here on the engine's publish actions can reach this publisher through the slot.
  slot.publisher.store(made->mPublisher.get());

  const std::vector<std::string> subjects = List(fleet, "subscribe");
  if (!stream.empty() && !subjects.empty()) {
    FleetSourceSettings source;
    source.subjectPrefix = prefix;
    source.stream = *streamSettings;
    // Without consumerName the durable consumer is named after the host, so each host keeps its
    // own position in the stream.
    source.durable = Text(fleet, "consumerName", host);
    for (const std::string& subject : subjects) {
      // Invalid subjects were only reported by the check; here they are left out, and the valid
      // ones are still received.
      if (IsSubjectWords(subject, true)) source.subjects.push_back(subject);
    }
    const std::string stateDirectory =
        ConfigurationString(configuration, "stateDirectory", "/var/lib/tarvod");
    // Where the applied message ids are kept; the state directory may not exist yet.
    if (mkdir(stateDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
      LogMessage(0, "Fleet: cannot create %s: %s", stateDirectory.c_str(), std::strerror(errno));
    }
    source.seenPath = stateDirectory + "/fleet_received";
    // The dedup window holds at least 1000 ids, however small the configured value.
    source.dedupWindow = static_cast<size_t>(
        std::max<double>(1000, Number(fleet, "dedupWindow", kDefaultFleetDedupWindow)));
    source.maxQueuedEventBytes =
        ConfigurationInteger(configuration, "maxQueuedEventBytes", kDefaultMaxQueuedEventBytes);
    // The source hands received events to the engine through the same dispatch and backlog hooks
    // that the Monitor uses.
    MonitorHooks hooks = EngineHooks(engine);
    made->mSource = std::make_unique<FleetSource>(
        *made->mClient, std::move(source), FleetSourceHooks{hooks.dispatchHeld, hooks.backlog});
  }
  return made;
}

// The source stops first, so nothing is received while the rest is taken down. The slot is cleared
// before the publisher is destroyed, so the slot never points at a freed publisher. The client
// goes last because the publisher and the source were built on it.
Fleet::~Fleet() {
  stopSource();
  if (mSlot) mSlot->publisher.store(nullptr);
  mPublisher.reset();
  mSource.reset();
  mClient.reset();
}

void Fleet::startSource() {
  if (mSource) mSource->start();
}

void Fleet::stopSource() {
  if (mSource) mSource->stop();
}

// mPublisher is set whenever Start returns a Fleet; without a source the received counts are all
// default.
Fleet::Counts Fleet::counts() const {
  return Counts{mPublisher->counts(), mSource ? mSource->counts() : FleetSource::Counts{}};
}

}  // namespace tarvod
