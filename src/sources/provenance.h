// Who an event says it came from, and what a sender may claim. Events from the daemon's own
// sources (its startup, reload and shutdown events, sshd's lines, the audit pipe, the
// configured log sources) name their
// source in eventSource; a rule that acts as root trusts that name and the sender's IDs, so
// only root may set them. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plist/value.h"

namespace tarvod {

// Whether name is, without regard to case, the eventSource of one of the daemon's built-in
// sources, which a configured log source may not take as its name.
bool IsDaemonSourceName(std::string_view name);

// The daemon-owned source the event claims, in eventSource or in its eventDetails' (which a
// rule reads as ${event:eventSource} when the top level has none), compared without regard to
// case: a built-in source or one of logSources, the configured log sources' names; nullopt
// when it claims none.
std::optional<std::string> ClaimedDaemonSource(const plist::Dictionary& event,
                                               const std::vector<std::string>& logSources = {});

// False, after logging the refusal at level 1, when a sender other than root claims one of
// the daemon's own sources for its event.
bool AdmitsSourceClaim(const plist::Dictionary& event, uint32_t uid,
                       const std::vector<std::string>& logSources = {});

// Sets senderUID and senderGID to the sender's effective IDs as "%d" prints them. A root
// sender's own values are kept (a relay may forward for others); anyone else's are replaced.
void StampSender(plist::Dictionary& event, uint32_t uid, uint32_t gid);

}  // namespace tarvod
