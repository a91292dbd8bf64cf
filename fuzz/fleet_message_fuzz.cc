// Fleet messages as any publisher may send them: the JSON decoder and the event it becomes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sources/fleet_message.h"
#include "sources/fleet_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (std::optional<tarvod::FleetMessage> message = tarvod::DecodeFleetMessage(bytes, &why)) {
    // What the decoder accepts, the encoder writes back in a form it accepts again.
    const std::string again =
        tarvod::EncodeFleetMessage(message->event, message->host, message->time);
    std::optional<tarvod::FleetMessage> reread = tarvod::DecodeFleetMessage(again, &why);
    if (!reread || !(reread->event == message->event)) __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  tarvod::FleetEvent("fleet.host.subject", "fleet", bytes, &why);
  return 0;
}
