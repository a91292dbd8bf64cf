// The configuration file: a property list whose `config` dictionary holds the daemon's
// settings and whose `initialGlobals` dictionary seeds the global variables. Main thread.
#pragma once

#include <string>
#include <vector>

#include "engine/keyword_tables.h"
#include "engine/rules_check.h"
#include "platform/status.h"
#include "plist/value.h"

namespace tarvod {

inline constexpr const char* kDefaultConfigurationPath = "/etc/tarvod.d/tarvod.plist";
inline constexpr const char* kDefaultRulesPath = "/etc/tarvod.d/rules/";

// Merges the file's `config` entries into *configuration and its `initialGlobals` entries into
// *globals; either pointer may be null to skip that part. A missing file counts as empty (the
// defaults apply); a file that exists but cannot be read or parsed, or whose root is not a
// dictionary, is an error whose text says why, and nothing is merged. Never logs.
Status LoadConfiguration(const std::string& path, plist::Dictionary* globals,
                         plist::Dictionary* configuration);

// Appends the problems of the configuration file at path: a file that is not a property-list
// dictionary, unknown keys, values of the wrong kind, periodicEvents entries the timers would
// refuse. A missing file is a warning: the defaults apply.
void CheckConfiguration(const std::string& path, std::vector<Problem>& problems);

// The entries of a filterByUID or filterByGID value that are not decimal IDs: each reads as 0.
std::vector<std::string> NonNumericFilterEntries(const plist::Value& value);
// What is said of one such entry, by `tarvodctl check` and by the daemon at startup.
std::string NonNumericFilterMessage(const std::string& entry);

// A configuration value read as an integer (numbers, booleans and numeric strings); fallback
// when the key is absent.
int64_t ConfigurationInteger(const plist::Dictionary& configuration, std::string_view key,
                             int64_t fallback = 0);
// A configuration value that must be a string; fallback when absent or of another kind.
std::string ConfigurationString(const plist::Dictionary& configuration, std::string_view key,
                                std::string_view fallback = {});

// What the actions are set up with: keepLogFilesOpen, commandTimeout (below 0: none),
// mailProgram and relayMailProgram.
ActionSettings ConfiguredActionSettings(const plist::Dictionary& configuration);

}  // namespace tarvod
