// A log source's lines: any text through a source's patterns (the forms of the example
// sources: typed captures, optional groups, fixed details) and, when it matches, into its
// event. A matched event's details hold only the fixed entries, text the line holds, the
// line itself as message, and addresses that are addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plist/codec.h"
#include "sources/log_source_config.h"

namespace {

const tarvod::LogPatterns& Patterns() {
  static const std::shared_ptr<const tarvod::LogPatterns> patterns = [] {
    const std::optional<plist::Value> sources = plist::ParseTextPropertyList(R"(({
      name = fuzz; path = "/var/log/fuzz.log";
      patterns = (
        { pattern = "(?P<clientIP>[0-9A-Fa-f:.]+) - (?P<user>[^ \"]+) \\[[^\\]]+\\] \"(?P<request>[A-Z]+ [^ \"]+) HTTP/[0-9.]+\" 401 \\d+ \"[^\"]*\" \"[^\"]*\"";
          eventType = web.auth.failure; eventDetails = { protocolName = HTTP; };
          captureTypes = { clientIP = address; }; },
        { pattern = "pam_unix\\(sudo:auth\\): authentication failure; logname=\\S* uid=(?P<uid>\\d+) euid=\\d+ tty=\\S* ruser=(?P<user>[a-z_][a-z0-9_.-]*) rhost=\\S*\\s+user=\\S+";
          eventType = sudo.failure; captureTypes = { uid = integer; }; },
        { pattern = "warning: (?P<clientHost>[A-Za-z0-9.-]+)\\[(?P<clientIP>[0-9A-Fa-f:.]+)\\]: SASL (?P<mechanism>[A-Z0-9-]+) authentication failed: [A-Za-z0-9+/=: ]*";
          eventType = mail.auth.failure; captureTypes = { clientIP = address; }; },
        { pattern = "(?P<n>[-+]?\\d+)(?: from (?P<via>\\S+))?"; eventType = number;
          captureTypes = { n = integer; }; }
      ); }))");
    std::vector<tarvod::LogSourceProblem> problems;
    std::vector<tarvod::LogSourceConfig> read = tarvod::ReadLogSources(&*sources, &problems);
    if (!problems.empty() || read.size() != 1) __builtin_trap();
    return read[0].patterns;
  }();
  return *patterns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvod::kMaxLogLineBytes) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  plist::Dictionary event;
  if (Patterns().apply(line, "fuzz", 0, &event) != tarvod::LogPatterns::Outcome::kMatched) {
    return 0;
  }
  const plist::Dictionary* details = event.findDictionary("eventDetails");
  if (details == nullptr) __builtin_trap();
  for (const auto& [key, value] : *details) {
    if (key == "protocolName" || value.isInteger()) continue;
    const std::string* text = value.asString();
    if (text == nullptr) __builtin_trap();
    if (key == "message" ? *text != line : line.find(*text) == std::string_view::npos) {
      __builtin_trap();  // a detail from text the line does not hold
    }
    if (key == "clientIP" && !tarvod::IsAddress(*text)) __builtin_trap();
  }
  plist::Describe(event);
  return 0;
}
