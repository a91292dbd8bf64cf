// Who an event says it came from, and what a sender may claim. Events from the daemon's own
// sources (its startup, reload and shutdown events, sshd's lines, the audit pipe) name their
// source in eventSource; a rule that acts as root trusts that name and the sender's IDs, so
// only root may set them. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plist/value.h"

namespace tarvod {

// The daemon-owned source the event claims, in eventSource or in its eventDetails' (which a
// rule reads as ${event:eventSource} when the top level has none), compared without regard to
// case; nullopt when it claims none.
std::optional<std::string> ClaimedDaemonSource(const plist::Dictionary& event);

// False, after logging the refusal at level 1, when a sender other than root claims one of
// the daemon's own sources for its event.
bool AdmitsSourceClaim(const plist::Dictionary& event, uint32_t uid);

// Sets senderUID and senderGID to the sender's effective IDs as "%d" prints them. A root
// sender's own values are kept (a relay may forward for others); anyone else's are replaced.
void StampSender(plist::Dictionary& event, uint32_t uid, uint32_t gid);

}  // namespace tarvod
