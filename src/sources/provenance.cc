/*
 * Decides whether a sender may claim one of the daemon's own event sources, and stamps the
 * sender's IDs into an event. Names are compared without regard to case against the four built-in
 * sources and the configured log-source names. The top-level eventSource is checked first, and
 * eventDetails only when that claims nothing. Root may claim any source and keep IDs it set
 * itself. Other senders are refused when they claim a daemon source, and their IDs are always
 * overwritten.
 */
#include "sources/provenance.h"

#include <strings.h>

#include <array>
#include <string_view>

#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

// The eventSource of every source inside the daemon: its own events, the SSH journal source,
// the audit pipe and the fleet (whose senderHost a rule trusts).
constexpr std::array<std::string_view, 4> kDaemonSources = {"tarvod", "Journal", "Auditpipe",
                                                            "Fleet"};

// The size check comes first, so strncasecmp reads exactly the views' bytes and needs no
// terminator. "JOURNAL" matches "Journal", while "Journald" does not.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the event's own spelling of the name, not the built-in or configured one it matched.
std::optional<std::string> DaemonSourceNamed(const plist::Dictionary& dictionary,
                                             const std::vector<std::string>& logSources) {
  const std::string* source = dictionary.findString("eventSource");
  if (source == nullptr) return std::nullopt;
  if (IsDaemonSourceName(*source)) return *source;
  for (const std::string& name : logSources) {
    if (SameName(*source, name)) return *source;
  }
  return std::nullopt;
}

// The IDs as the messages and events print them: "%d" of the 32-bit value.
std::string AsPrinted(uint32_t id) { return std::to_string(static_cast<int32_t>(id)); }

}  // namespace

bool IsDaemonSourceName(std::string_view name) {
  for (std::string_view own : kDaemonSources) {
    if (SameName(name, own)) return true;
  }
  return false;
}

std::optional<std::string> ClaimedDaemonSource(const plist::Dictionary& event,
                                               const std::vector<std::string>& logSources) {
  // A top-level eventSource that names no daemon source does not stop the check of eventDetails.
  if (std::optional<std::string> claimed = DaemonSourceNamed(event, logSources)) return claimed;
  if (const plist::Dictionary* details = event.findDictionary("eventDetails")) {
    return DaemonSourceNamed(*details, logSources);
  }
  return std::nullopt;
}

bool AdmitsSourceClaim(const plist::Dictionary& event, uint32_t uid,
                       const std::vector<std::string>& logSources) {
  if (uid == 0) return true;
  const std::optional<std::string> claimed = ClaimedDaemonSource(event, logSources);
  if (!claimed) return true;
  // %u prints the ID unsigned here, unlike the signed form StampSender stores.
  LogMessage(1, "Refused event from user ID %u: eventSource \"%s\" is the daemon's own", uid,
             claimed->c_str());
  return false;
}

void StampSender(plist::Dictionary& event, uint32_t uid, uint32_t gid) {
  const bool keepClaims = uid == 0;
  // A root sender's value is kept only when present; a missing one is filled in. AsPrinted casts
  // to a signed 32-bit value, so a uid of 4294967294 is stored as "-2".
  if (!keepClaims || !event.contains("senderUID")) event.set("senderUID", AsPrinted(uid));
  if (!keepClaims || !event.contains("senderGID")) event.set("senderGID", AsPrinted(gid));
}

}  // namespace tarvod
