// Event files for `tarvodctl test --replay`: JSON lines (one object per line; blank lines and
// lines starting with "#" are skipped) or a property list whose root is an array of
// dictionaries. Each entry is an event, with two keys of the file's own taken out of it:
// "expect", the names of the rules that must fire for it (exactly those), and the event's
// "eventTimestamp" (seconds since 2001-01-01 UTC, or a date), the dry run's clock for it.
// The bytes are untrusted: anything malformed is an error value naming its line or entry.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plist/value.h"

namespace tarvod {

// Bounds of a replay file: a longer JSON line, a deeper value or more events are refused.
inline constexpr size_t kMaxReplayLineBytes = 1024 * 1024;
inline constexpr int kMaxJsonDepth = 64;
inline constexpr size_t kMaxReplayEvents = 1000000;

struct ReplayEvent {
  size_t line = 0;  // the JSON line, or the entry of the array, counted from 1
  plist::Dictionary event;
  std::optional<double> timestamp;                 // absent: the previous event's time
  std::optional<std::vector<std::string>> expect;  // absent: not checked
};

// The events of a file, or nullopt with *error ("line 3: expected ':' at byte 12").
std::optional<std::vector<ReplayEvent>> ReadReplayFile(std::string_view bytes, std::string* error);

// One JSON value as plist::ReadJson reads it, nested at most kMaxJsonDepth deep.
std::optional<plist::Value> ParseJson(std::string_view text, std::string* error);

}  // namespace tarvod
