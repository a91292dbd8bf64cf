#include "daemon/state.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "daemon/configuration.h"
#include "platform/diagnostic_log.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

// The main thread waits this long for rules queued before it; then the work is done beside a
// rule stuck on a command (Engine::withVariables).
constexpr double kQueueWaitSeconds = 10;

std::string StateDirectory(const plist::Dictionary& configuration) {
  return ConfigurationString(configuration, "stateDirectory", kDefaultStateDirectory);
}

// Why the bytes read from the state file cannot be restored; empty when they can.
std::string Unrestorable(const std::string& bytes, std::optional<plist::Value>* saved) {
  if (bytes.size() > kMaxStateBytes) {
    return std::to_string(bytes.size()) + " bytes, more than the limit of " +
           std::to_string(kMaxStateBytes);
  }
  *saved = plist::ReadPropertyList(bytes);
  if (!*saved) return "not a property list";
  if (!(*saved)->isDictionary()) return "its root is not a dictionary";
  return "";
}

// Renames a state file that failed to load to "state.bad-<UTC time>", with a number added
// when that name is taken. False when it stays where it is.
bool KeepAside(Files& files, const std::string& directory, const std::string& reason) {
  const std::string state = directory + "/state";
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = directory + "/state.bad-" + stamp;
  for (int n = 2; files.exists(aside) && n < 100; ++n) {
    aside = directory + "/state.bad-" + stamp + "-" + std::to_string(n);
  }
  Status renamed =
      files.exists(aside) ? Status::Error(EEXIST, "rename " + state) : files.rename(state, aside);
  if (!renamed.ok()) {
    LogMessage(0,
               "RestoreState: %s cannot be restored (%s) nor renamed (%s errno = %d); the next "
               "save leaves it in place",
               state.c_str(), reason.c_str(), renamed.what().c_str(), renamed.error());
    return false;
  }
  LogMessage(0, "RestoreState: %s cannot be restored (%s); kept as %s", state.c_str(),
             reason.c_str(), aside.c_str());
  return true;
}

// Replaces an existing state file. The copy being replaced is kept under a second name
// (state_prev) with a link rather than moved away, so that "state" never goes missing: the
// one rename that installs the new copy is atomic.
bool ReplaceStateFile(Files& files, const std::string& directory, const std::string& data) {
  const std::string state = directory + "/state";
  const std::string temporary = directory + "/state_temp";
  const std::string previous = directory + "/state_prev";
  if (!files.writeAtomically(temporary, data).ok()) return false;
  files.remove(previous);
  if (!files.link(state, previous).ok()) return false;
  return files.rename(temporary, state).ok();
}

}  // namespace

bool RestoreState(const plist::Dictionary& configuration, Engine& engine, Files& files) {
  if (ConfigurationInteger(configuration, "saveState") == 0) return true;
  const std::string directory = StateDirectory(configuration);
  Result<std::string> bytes = files.readOwnedFile(directory + "/state");
  if (!bytes.ok() && (bytes.status().error() == ENOENT || bytes.status().error() == ENOTDIR)) {
    return true;
  }
  // A state that does not load is still the only copy of what the rules kept: it is moved
  // out of the way of the next save, never overwritten.
  std::optional<plist::Value> saved;
  const std::string reason =
      bytes.ok() ? Unrestorable(bytes.value(), &saved)
                 : bytes.status().what() + " errno = " + std::to_string(bytes.status().error());
  if (!reason.empty()) return KeepAside(files, directory, reason);
  engine.withVariables(
      [&](VariableStore& store) {
        // The entries the store already has win: a saved entry is taken only under a new key.
        for (auto& [key, value] : saved->dictionary()) {
          if (!store.contains(key)) store.set(key, std::move(value));
        }
      },
      QueueWait{kQueueWaitSeconds, {}});
  return true;
}

void SaveState(const plist::Dictionary& configuration, Engine& engine, Files& files,
               bool mayReplace) {
  const std::string directory = StateDirectory(configuration);
  files.makeDirectories(directory, 0700);

  // Serialised on the processing queue: rules may be changing the store.
  std::optional<std::string> data;
  const bool ran = engine.withVariables(
      [&](VariableStore& store) {
        engine.saveRuleState(store);  // the thresholds' windows go with the variables
        data = plist::WriteXmlPropertyList(plist::Value(store));
      },
      QueueWait{kQueueWaitSeconds, {}});
  if (!ran || !data) {
    LogMessage(1, "Failed to prepare the state data for saving");
    return;
  }
  if (ConfigurationInteger(configuration, "saveState") == 0) return;
  if (!mayReplace) {
    LogMessage(0, "SaveState: not saved: %s/state, which could not be restored, stays in place",
               directory.c_str());
    return;
  }
  // A start would not read it back, and the copy it replaced would be lost with it.
  if (data->size() > kMaxStateBytes) {
    LogMessage(0,
               "SaveState: not saved: the state data has %zu bytes, more than the limit of %zu; "
               "%s/state keeps the previous copy",
               data->size(), kMaxStateBytes, directory.c_str());
    return;
  }

  const bool saved = files.exists(directory + "/state")
                         ? ReplaceStateFile(files, directory, *data)
                         : files.writeAtomically(directory + "/state", *data).ok();
  if (!saved) LogMessage(1, "Failed to save the state data");
}

}  // namespace tarvod
