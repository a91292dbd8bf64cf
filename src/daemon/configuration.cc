/*
 * Checks and loads the daemon's property-list configuration file and reads typed settings from it.
 * CheckConfiguration walks the root, then each `config` key, and sends each key to a type check by
 * the key-name tables below; periodicEvents, logSources and fleet go to their own checkers. Every
 * finding is appended as a Problem whose key path locates it, such as
 * "config.periodicEvents[2].startTime". LoadConfiguration only merges the two dictionaries and
 * checks nothing beyond the root. The ConfigurationInteger, ConfigurationString and
 * ConfiguredActionSettings helpers read values out of the merged dictionary.
 */
#include "daemon/configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "daemon/fleet.h"
#include "daemon/logs.h"
#include "platform/path_probe.h"
#include "plist/codec.h"
#include "sources/log_source_config.h"

namespace tarvod {
namespace {

using Severity = Problem::Severity;

constexpr double kMinutesPerDay = 24 * 60;

constexpr std::array<std::string_view, 2> kTopLevelKeys = {"config", "initialGlobals"};
constexpr std::array<std::string_view, 11> kStringKeys = {
    "errorLogPath",    "eventLogPath",     "keychainPath",       "structuredLogPath",
    "eventSocketPath", "authLogSource",    "stateDirectory",     "rulesPath",
    "mailProgram",     "relayMailProgram", "metricsTextfilePath"};
constexpr std::array<std::string_view, 2> kIdListKeys = {"filterByUID", "filterByGID"};
constexpr std::array<std::string_view, 11> kNumberKeys = {
    "debugLevel",          "logRepeatInterval",     "shutdownTimeout",
    "commandTimeout",      "connectionIdleTimeout", "maxConnectionsPerUID",
    "maxQueuedEventBytes", "logRateLimitInterval",  "logRateLimitBurst",
    "logRateLimitBytes",   "metricsInterval"};
constexpr std::array<std::string_view, 3> kSwitchKeys = {"logEvents", "saveState",
                                                         "keepLogFilesOpen"};
constexpr std::array<std::string_view, 3> kPeriodicKeys = {"eventType", "startInterval",
                                                           "startTime"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds the full list of accepted `config` keys, used only for the suggestion that follows an
// unknown key. It adds the three keys that have their own checkers but excludes runningTimers.
std::vector<std::string_view> KnownConfigKeys() {
  std::vector<std::string_view> keys;
  // Appended one by one: GCC 12 misreads a range insert here as an overflow.
  for (std::string_view key : kStringKeys) keys.push_back(key);
  for (std::string_view key : kIdListKeys) keys.push_back(key);
  for (std::string_view key : kNumberKeys) keys.push_back(key);
  for (std::string_view key : kSwitchKeys) keys.push_back(key);
  keys.push_back("periodicEvents");
  keys.push_back("logSources");
  keys.push_back("fleet");
  return keys;
}

// Accepts real numbers and strings that strtod consumes to the end, so "30" and "2.5" pass and
// "5m" fails at 'm'. The empty string is refused before strtod, because strtod would leave end at
// the NUL and report it numeric.
bool IsNumeric(const plist::Value& value) {
  if (value.isNumber()) return true;
  if (!value.isString() || value.string().empty()) return false;
  char* end = nullptr;
  std::strtod(value.string().c_str(), &end);
  return *end == '\0';
}

void CheckPeriodicEvents(const plist::Value& entries, const std::string& path,
                         std::vector<Problem>& problems) {
  auto add = [&](Severity severity, std::string key, std::string message) {
    problems.push_back(Problem{severity, path, 0, "", std::move(key), std::move(message)});
  };
  if (!entries.isArray()) {
    add(Severity::kError, "config.periodicEvents", "must be an array; no timer is created");
    return;
  }
  // Pre-incremented at 77, so the first entry is named "config.periodicEvents[1]".
  size_t index = 0;
  for (const plist::Value& item : entries.array()) {
    const std::string at = "config.periodicEvents[" + std::to_string(++index) + "]";
    const plist::Dictionary* entry = item.asDictionary();
    if (entry == nullptr) {
      add(Severity::kError, at, "must be a dictionary; no timer is created");
      continue;
    }
    for (const std::string& key : entry->sortedKeys()) {
      if (Contains(kPeriodicKeys, key)) continue;
      add(Severity::kError, at + "." + key,
          "unknown key, ignored" + Suggestion(key, kPeriodicKeys));
    }
    const plist::Value* type = entry->find("eventType");
    if (type == nullptr || !type->isString()) {
      add(Severity::kError, at + ".eventType", "must be a string; the events have no type");
    }
    // The refusals CreatePeriodicEvents makes: an interval that would fire without pause or
    // that is not a number ("5m"), a daily time more than a day from midnight.
    if (const plist::Value* interval = entry->find("startInterval")) {
      // The `!(period > 0)` form also rejects NaN, which a `period <= 0` test would let through.
      // For example, "0" and "-3" are refused and "90" is accepted.
      const double period = interval->numberValue();
      if (!IsNumeric(*interval) || !(period > 0) || !std::isfinite(period)) {
        add(Severity::kError, at + ".startInterval",
            "\"" + interval->textForm() +
                "\" is not a positive number of seconds; no timer is "
                "created");
      }
    } else if (const plist::Value* time = entry->find("startTime");
               time && (!IsNumeric(*time) || time->numberValue() < -kMinutesPerDay ||
                        time->numberValue() > kMinutesPerDay)) {
      add(Severity::kError, at + ".startTime",
          "\"" + time->textForm() +
              "\" is not a number of minutes from -1440 to 1440 after midnight; no timer is "
              "created");
    } else if (time == nullptr) {
      add(Severity::kWarning, at, "neither startInterval nor startTime; fires daily at midnight");
    }
  }
}

}  // namespace

void CheckConfiguration(const std::string& path, std::vector<Problem>& problems) {
  auto add = [&](Severity severity, std::string key, std::string message) {
    problems.push_back(Problem{severity, path, 0, "", std::move(key), std::move(message)});
  };
  // A missing or unreachable file is only a warning, because the daemon then runs on defaults. A
  // file that exists but does not parse is an error.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    add(Severity::kWarning, "", "cannot be read; the defaults apply");
    return;
  }
  std::optional<plist::Value> file = plist::ReadPropertyListFile(path);
  if (!file || !file->isDictionary()) {
    add(Severity::kError, "",
        file ? "the top level is not a dictionary; the defaults apply"
             : "cannot be read as a property list; the defaults apply");
    return;
  }
  const plist::Dictionary& root = file->dictionary();
  for (const std::string& key : root.sortedKeys()) {
    if (!Contains(kTopLevelKeys, key)) {
      add(Severity::kError, key, "unknown key, ignored" + Suggestion(key, kTopLevelKeys));
    }
  }
  // A non-dictionary initialGlobals does not stop the check, because `config` is still examined.
  const plist::Value* initial = root.find("initialGlobals");
  if (initial && !initial->isDictionary()) {
    add(Severity::kError, "initialGlobals", "must be a dictionary; no global is set");
  }
  const plist::Value* configValue = root.find("config");
  if (configValue == nullptr) return;
  const plist::Dictionary* config = configValue->asDictionary();
  if (config == nullptr) {
    add(Severity::kError, "config", "must be a dictionary; the defaults apply");
    return;
  }
  const std::vector<std::string_view> known = KnownConfigKeys();
  for (const std::string& key : config->sortedKeys()) {
    // Dereferenced without a null test because the key came from this same dictionary's key list.
    const plist::Value& value = *config->find(key);
    const std::string at = "config." + key;
    // Tested before every other branch, so this key is refused whatever its value is.
    if (key == "runningTimers") {
      add(Severity::kError, at, "reserved for the daemon's timers; must not be set");
    } else if (key == "periodicEvents") {
      CheckPeriodicEvents(value, path, problems);
    } else if (key == "logSources") {
      std::vector<LogSourceProblem> refused;
      ReadLogSources(&value, &refused);
      for (LogSourceProblem& problem : refused) {
        add(Severity::kError, "config." + problem.keyPath,
            problem.message + "; that source is not followed");
      }
    } else if (key == "fleet") {
      CheckFleetConfiguration(value, path, problems);
    } else if (Contains(kIdListKeys, key)) {
      // An integer stands for a single numeric ID. A string may list several IDs.
      // NonNumericFilterEntries returns nothing for a non-string, so a wrong type yields only the
      // first error.
      if (!value.isString() && !value.isInteger()) {
        add(Severity::kError, at, "must be a string of comma-separated IDs");
      }
      for (const std::string& entry : NonNumericFilterEntries(value)) {
        add(Severity::kError, at, NonNumericFilterMessage(entry));
      }
    } else if (Contains(kStringKeys, key)) {
      if (!value.isString()) add(Severity::kError, at, "must be a string");
    } else if (Contains(kNumberKeys, key)) {
      // `!(>= 1)` also catches NaN. For example, 0.5 is refused and 1 is accepted.
      if (!IsNumeric(value)) {
        add(Severity::kError, at, "must be a number");
      } else if (key == "metricsInterval" && !(value.numberValue() >= 1)) {
        // The refusal StartMetricsTextfile makes.
        add(Severity::kError, at, "must be at least 1 second; 60 is used");
      }
    } else if (Contains(kSwitchKeys, key)) {
      // Numbers and numeric strings pass as switches, matching how ConfigurationInteger reads
      // them, where any nonzero value is on.
      if (!value.isBoolean() && !IsNumeric(value)) add(Severity::kError, at, "must be a boolean");
    } else {
      add(Severity::kError, at, "unknown key, ignored" + Suggestion(key, known));
    }
  }
  // The daemon opens its logs at startup and refuses to start when it cannot; only the
  // velkin directory is created for it.
  for (const char* key : {"errorLogPath", "eventLogPath"}) {
    // Only string values are considered here. A non-string path has already been reported at 175.
    const std::string* logPath = config->findString(key);
    // A relative path is the daemon's working directory's business, not this one's.
    if (logPath == nullptr || !logPath->starts_with('/') ||
        logPath->starts_with(kVelkinLogDirectory)) {
      continue;
    }
    // ConfigurationInteger falls back to 0 when logEvents is absent, so the event log's directory
    // is checked only when logEvents is set to something nonzero.
    if (std::string_view(key) == "eventLogPath" &&
        ConfigurationInteger(*config, "logEvents") == 0) {
      continue;
    }
    if (!IsDirectory(DirectoryOf(*logPath))) {
      add(Severity::kError, std::string("config.") + key,
          "the directory " + DirectoryOf(*logPath) + " does not exist; the daemon does not start");
    }
  }
  // Reported in addition to any type error found for the key above.
  if (config->contains("rulesPath")) {
    add(Severity::kWarning, "config.rulesPath", "has no effect; the rules path is set with -r");
  }
}

// Splits on commas and trims each piece, then flags any piece that is not an optional sign
// followed by digits. For example, "501, abc,-,+20" yields "abc" and "-". "1,,2" yields one empty
// entry.
std::vector<std::string> NonNumericFilterEntries(const plist::Value& value) {
  std::vector<std::string> entries;
  if (!value.isString()) return entries;
  const std::string_view text = value.string();
  if (text.empty()) return entries;
  size_t start = 0;
  for (;;) {
    // When no comma remains, `comma - start` is huge and substr clamps it to the rest of the text.
    const size_t comma = text.find(',', start);
    const std::string_view entry = plist::TrimSpace(text.substr(start, comma - start));
    const size_t sign = !entry.empty() && (entry[0] == '-' || entry[0] == '+') ? 1 : 0;
    // A lone sign, or an empty piece where sign is 0, counts as non-numeric.
    if (entry.size() == sign ||
        entry.find_first_not_of("0123456789", sign) != std::string_view::npos) {
      entries.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return entries;
}

std::string NonNumericFilterMessage(const std::string& entry) {
  return "\"" + entry + "\" is not a numeric ID; it reads as 0, so only root's events pass it";
}

Status LoadConfiguration(const std::string& path, plist::Dictionary* globals,
                         plist::Dictionary* configuration) {
  struct stat status {};
  // Only ENOENT means "no file, use defaults". Any other lstat failure falls through to the read
  // below. lstat does not follow links, so a link whose target is missing counts as present and
  // then fails to read.
  if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) return Status::Ok();
  std::optional<plist::Value> file = plist::ReadPropertyListFile(path);
  if (!file) return Status::Error(EINVAL, "it cannot be read as a property list");
  if (!file->isDictionary()) return Status::Error(EINVAL, "it is not a dictionary");
  const plist::Dictionary& root = file->dictionary();
  if (configuration) {
    // findDictionary skips a `config` that is not a dictionary without comment, and
    // CheckConfiguration is what reports that case. Entries are set one by one, so keys already in
    // *configuration that the file does not name stay.
    if (const plist::Dictionary* config = root.findDictionary("config")) {
      for (const auto& [key, value] : *config) configuration->set(key, value);
    }
  }
  if (globals) {
    if (const plist::Dictionary* initial = root.findDictionary("initialGlobals")) {
      for (const auto& [key, value] : *initial) globals->set(key, value);
    }
  }
  return Status::Ok();
}

int64_t ConfigurationInteger(const plist::Dictionary& configuration, std::string_view key,
                             int64_t fallback) {
  const plist::Value* value = configuration.find(key);
  // Present keys of any kind go through integerValue. The fallback applies only to an absent key.
  return value ? value->integerValue() : fallback;
}

std::string ConfigurationString(const plist::Dictionary& configuration, std::string_view key,
                                std::string_view fallback) {
  const std::string* value = configuration.findString(key);
  return value ? *value : std::string(fallback);
}

ActionSettings ConfiguredActionSettings(const plist::Dictionary& configuration) {
  ActionSettings settings;
  settings.keepLogFilesOpen = ConfigurationInteger(configuration, "keepLogFilesOpen") != 0;
  // Negative timeouts are clamped, so -5 becomes 0.0, which the header documents as no timeout.
  settings.commandTimeout = static_cast<double>(
      std::max<int64_t>(0, ConfigurationInteger(configuration, "commandTimeout")));
  settings.mailPrograms = MailPrograms{
      ConfigurationString(configuration, "mailProgram", "/usr/bin/mail"),
      ConfigurationString(configuration, "relayMailProgram", "/usr/libexec/tarvod/femail")};
  return settings;
}

}  // namespace tarvod
