// The fleet's wire format: one event as a JSON object, as the publish action writes it and the
// fleet source reads it. Other tools produce and consume the same form (README, "Fleet message
// format"). Pure functions, any thread; the decoder takes hostile bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plist/value.h"

namespace tarvod {

inline constexpr int64_t kFleetMessageVersion = 1;
// A message larger than this is refused before it is parsed.
inline constexpr size_t kMaxFleetMessageBytes = 1024 * 1024;
// Arrays and objects nested deeper than this are refused: the decoder recurses.
inline constexpr int kMaxFleetMessageDepth = 32;

// {"version": 1, "host": host, "time": unixTime, "event": {...}}. Strings, integers, reals and
// booleans map to their JSON kinds; dates become ISO 8601 UTC strings and data base64 strings
// (the receiver sees strings); a real that is not finite becomes null.
std::string EncodeFleetMessage(const plist::Dictionary& event, std::string_view host,
                               double unixTime);

struct FleetMessage {
  std::string host;  // the sender's own word for its name; see FleetSubjectHost
  double time = 0;   // Unix seconds
  plist::Dictionary event;
};

// The message, or nullopt with *why saying what is wrong: not JSON, too large or too deep, a
// version other than 1, a host that is not a host name, no time, no event object or an event
// without a string eventType. JSON null inside the event is dropped from its container.
std::optional<FleetMessage> DecodeFleetMessage(std::string_view bytes, std::string* why);

// Whether text can name a host in the fleet: 1 to 63 letters, digits, '-' and '_', not
// starting with '-'. The name is one token of the subjects, so no '.', '*', '>' or blank.
bool IsFleetHostName(std::string_view text);

}  // namespace tarvod
