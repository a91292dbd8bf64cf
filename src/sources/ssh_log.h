// sshd's log lines as authentication events: the parser of the lines sshd writes about each
// login attempt, and the event a recognised line becomes. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plist/value.h"

namespace tarvod {

struct SshLogin {
  bool success = false;
  std::string username;    // as sshd printed it; empty when the line names none
  std::string clientIP;    // without a zone, so that firewall tools take it
  std::string clientZone;  // the zone of a link-local IPv6 address ("eth0"); empty otherwise
  std::optional<int64_t> clientPort;
  std::string authMethod;  // "password", "publickey", "keyboard-interactive", "none"; may be empty
};

// The login attempt one sshd message reports; nullopt for any other message. Each form sshd
// writes is matched whole, from the start of the message, and its address and port are read
// at their fixed place only, so that text a client wrote (a user name holding spaces, "from"
// or an address, a disconnect description that copies a whole line) cannot supply them.
std::optional<SshLogin> ParseSshLogLine(std::string_view message);

// { eventType auth.success|auth.failure, eventSource "Journal", eventTimestamp, eventDetails
// { clientIP, clientZone, clientPort, authMethod, message, protocolName "SSH", username } }.
plist::Dictionary SshLoginEvent(const SshLogin& login, std::string_view message, double timestamp);

}  // namespace tarvod
