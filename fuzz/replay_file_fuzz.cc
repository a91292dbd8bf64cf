// Replay files of `tarvodctl test --replay`: any bytes as JSON lines or a property-list array.
// Whatever is read is a list of events each with its type, and reading it never crashes, hangs
// or grows past the file's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/replay_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto events = tarvod::ReadReplayFile(bytes, &error);
  if (events) {
    for (const tarvod::ReplayEvent& event : *events) {
      if (!event.event.contains("eventType") || event.event.contains("expect")) std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // a refusal always says why
  }
  // The JSON reader on the whole input, as one value.
  error.clear();
  if (!tarvod::ParseJson(bytes, &error) && error.empty()) std::abort();
  return 0;
}
