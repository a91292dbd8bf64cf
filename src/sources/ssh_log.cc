#include "sources/ssh_log.h"

#include <arpa/inet.h>

namespace tarvod {
namespace {

// A remote client writes parts of the lines read here: the user name it logs in as (spaces,
// "from", addresses and "port N" included), the description of a disconnect message, a
// certificate's key ID. Each form is therefore matched whole, anchored at the start of the
// message, and its address and port are read only at their fixed place, which the forms put
// after the last client-written text.

constexpr std::string_view kPreauth = " [preauth]";
constexpr std::string_view kPamFailure = "pam_unix(sshd:auth): authentication failure; ";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool ConsumePrefix(std::string_view& text, std::string_view prefix) {
  if (!StartsWith(text, prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool ConsumeSuffix(std::string_view& text, std::string_view suffix) {
  if (!EndsWith(text, suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

bool AllOf(std::string_view text, std::string_view characters) {
  return text.find_first_not_of(characters) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";

struct Address {
  std::string ip;    // without the zone, as firewall tools take it
  std::string zone;  // of a link-local IPv6 address ("fe80::1%eth0"); empty otherwise
};

// An IPv4 or IPv6 address in the text form sshd prints, an IPv6 one with an optional
// "%zone" (an interface name or index).
std::optional<Address> ParseAddress(std::string_view token) {
  std::string_view ip = token;
  std::string_view zone;
  if (const size_t percent = token.find('%'); percent != std::string_view::npos) {
    ip = token.substr(0, percent);
    zone = token.substr(percent + 1);
    // An interface name is at most 15 bytes (IFNAMSIZ less its terminator).
    if (zone.empty() || zone.size() > 15 ||
        !AllOf(zone, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")) {
      return std::nullopt;
    }
  }
  // The longest address text is 45 bytes; the buffer holds it and its terminator.
  char buffer[INET6_ADDRSTRLEN];
  if (ip.empty() || ip.size() >= sizeof buffer) return std::nullopt;
  ip.copy(buffer, ip.size());
  buffer[ip.size()] = '\0';
  unsigned char binary[sizeof(in6_addr)];
  const bool v6 = inet_pton(AF_INET6, buffer, binary) == 1;
  if (!v6 && (!zone.empty() || inet_pton(AF_INET, buffer, binary) != 1)) return std::nullopt;
  return Address{std::string(ip), std::string(zone)};
}

// A port as sshd prints it: decimal, 0 to 65535.
std::optional<int64_t> ParsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || !AllOf(digits, kDigits)) return std::nullopt;
  int64_t port = 0;
  for (char c : digits) port = port * 10 + (c - '0');
  if (port > 65535) return std::nullopt;
  return port;
}

// "HEAD IP port N", where IP and N are the last two words and HEAD may hold anything.
struct Endpoint {
  std::string_view head;
  Address address;
  std::optional<int64_t> port;
};

std::optional<Endpoint> SplitAddressPort(std::string_view text) {
  const size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> port = ParsePort(text.substr(space + 1));
  text = text.substr(0, space);
  if (!port || !ConsumeSuffix(text, " port")) return std::nullopt;
  const size_t before = text.rfind(' ');
  if (before == std::string_view::npos) return std::nullopt;
  std::optional<Address> address = ParseAddress(text.substr(before + 1));
  if (!address) return std::nullopt;
  return Endpoint{text.substr(0, before), std::move(*address), port};
}

// "HEAD IP", the address being the last word.
std::optional<Endpoint> SplitAddress(std::string_view text) {
  const size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<Address> address = ParseAddress(text.substr(space + 1));
  if (!address) return std::nullopt;
  return Endpoint{text.substr(0, space), std::move(*address), std::nullopt};
}

SshLogin Login(bool success, std::string_view user, Endpoint endpoint, std::string method) {
  return SshLogin{success,
                  std::string(user),
                  std::move(endpoint.address.ip),
                  std::move(endpoint.address.zone),
                  endpoint.port,
                  std::move(method)};
}

// "[invalid user ]USER from IP port N": the user names in sshd's own authentication lines.
std::optional<SshLogin> UserFromAddressPort(std::string_view text, bool success,
                                            std::string method) {
  std::optional<Endpoint> endpoint = SplitAddressPort(text);
  if (!endpoint || !ConsumeSuffix(endpoint->head, " from")) return std::nullopt;
  std::string_view user = endpoint->head;
  ConsumePrefix(user, "invalid user ");
  return Login(success, user, std::move(*endpoint), std::move(method));
}

// "TYPE FINGERPRINT", a key as sshd prints it: "ED25519 SHA256:Zm9v", "RSA-CERT MD5:0a:1b".
bool ConsumeKey(std::string_view& text) {
  const size_t space = text.find(' ');
  const std::string_view type = text.substr(0, space);
  if (space == std::string_view::npos || type.empty() ||
      !AllOf(type, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-")) {
    return false;
  }
  text.remove_prefix(space + 1);
  // Base64 or colon-separated hexadecimal after the hash's name.
  const std::string_view fingerprint = text.substr(0, text.find_first_of(" ,"));
  text.remove_prefix(fingerprint.size());
  return !fingerprint.empty() &&
         AllOf(fingerprint,
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=:._-");
}

// What follows "ssh2: ": the key, for a certificate its "ID KEYID (serial N) CA KEY", then the
// method's own ", INFO". The key ID and the information are the client's text.
bool IsKeyText(std::string_view text) {
  if (!ConsumeKey(text)) return false;
  if (text.empty() || StartsWith(text, ", ")) return true;
  if (!ConsumePrefix(text, " ID ")) return false;
  constexpr std::string_view kSerial = " (serial ";
  for (size_t at = text.find(kSerial); at != std::string_view::npos;
       at = text.find(kSerial, at + 1)) {
    std::string_view rest = text.substr(at + kSerial.size());
    const std::string_view serial = rest.substr(0, rest.find_first_not_of(kDigits));
    rest.remove_prefix(serial.size());
    if (!serial.empty() && ConsumePrefix(rest, ") CA ") && ConsumeKey(rest) &&
        (rest.empty() || StartsWith(rest, ", "))) {
      return true;
    }
  }
  return false;
}

// "Accepted|Failed METHOD for [invalid user ]USER from IP port N ssh2[: KEY]". KEY follows
// the public-key and host-based methods only, and may hold a certificate's key ID or a client
// host name, which the client wrote as it wrote the user name: such a line is read only when
// one place alone can be its address.
std::optional<SshLogin> AuthenticationResult(std::string_view rest, bool success) {
  const size_t space = rest.find(' ');
  const std::string_view method = rest.substr(0, space);
  if (method.empty() || space == std::string_view::npos ||
      !AllOf(method, "abcdefghijklmnopqrstuvwxyz0123456789-/@.")) {
    return std::nullopt;
  }
  rest.remove_prefix(space);
  if (!ConsumePrefix(rest, " for ")) return std::nullopt;
  // "keyboard-interactive/pam" names the device after the method; rules see the method alone.
  const std::string name(method.substr(0, method.find('/')));
  if (ConsumeSuffix(rest, " ssh2")) return UserFromAddressPort(rest, success, name);
  if (name != "publickey" && name != "hostbased") return std::nullopt;
  std::optional<SshLogin> found;
  constexpr std::string_view kKeyAfter = " ssh2: ";
  for (size_t at = rest.find(kKeyAfter); at != std::string_view::npos;
       at = rest.find(kKeyAfter, at + 1)) {
    std::optional<SshLogin> login = UserFromAddressPort(rest.substr(0, at), success, name);
    if (!login || !IsKeyText(rest.substr(at + kKeyAfter.size()))) continue;
    if (found) return std::nullopt;  // two readings: the address is not known
    found = std::move(login);
  }
  return found;
}

// "Invalid user USER from IP port N" (older sshd: without the port).
std::optional<SshLogin> InvalidUser(std::string_view rest) {
  std::optional<Endpoint> endpoint = SplitAddressPort(rest);
  if (!endpoint) endpoint = SplitAddress(rest);
  if (!endpoint || !ConsumeSuffix(endpoint->head, " from")) return std::nullopt;
  const std::string_view user = endpoint->head;
  return Login(false, user, std::move(*endpoint), "none");
}

// PAM's own line, which is the whole message: "pam_unix(sshd:auth): authentication failure;
// logname=L uid=N euid=N tty=T ruser=R rhost=IP" and, when PAM knows the user, "  user=USER"
// (the user last, and free to hold spaces).
std::optional<SshLogin> PamFailure(std::string_view rest) {
  struct Field {
    std::string_view key;
    std::string_view characters;  // of the value; empty: any but a space
  };
  static constexpr std::string_view kId = "-0123456789";
  static constexpr Field kFields[] = {{"logname=", {}}, {"uid=", kId},  {"euid=", kId},
                                      {"tty=", {}},     {"ruser=", {}}, {"rhost=", {}}};
  std::string_view value;
  for (const Field& field : kFields) {
    if (field.key != kFields[0].key && !ConsumePrefix(rest, " ")) return std::nullopt;
    if (!ConsumePrefix(rest, field.key)) return std::nullopt;
    value = rest.substr(0, rest.find(' '));
    if (!field.characters.empty() && (value.empty() || !AllOf(value, field.characters))) {
      return std::nullopt;
    }
    rest.remove_prefix(value.size());
  }
  std::optional<Address> address = ParseAddress(value);
  if (!address) return std::nullopt;
  std::string_view user;
  if (rest != "" && rest != " ") {
    if (!ConsumePrefix(rest, "  user=") || rest.empty()) return std::nullopt;
    user = rest;
  }
  return SshLogin{false,        std::string(user), std::move(address->ip), std::move(address->zone),
                  std::nullopt, "password"};
}

}  // namespace

std::optional<SshLogin> ParseSshLogLine(std::string_view message) {
  std::string_view rest = message;
  if (ConsumePrefix(rest, kPamFailure)) return PamFailure(rest);
  // sshd marks what its unprivileged pre-authentication process logged; the forms below end
  // before the mark.
  ConsumeSuffix(rest, kPreauth);
  if (ConsumePrefix(rest, "Accepted ")) return AuthenticationResult(rest, true);
  if (ConsumePrefix(rest, "Failed ")) return AuthenticationResult(rest, false);
  if (ConsumePrefix(rest, "Invalid user ")) return InvalidUser(rest);
  if (ConsumePrefix(rest, "error: maximum authentication attempts exceeded for ")) {
    if (!ConsumeSuffix(rest, " ssh2")) return std::nullopt;
    return UserFromAddressPort(rest, false, "");
  }
  // "Connection closed by|Disconnected from authenticating|invalid user USER IP port N".
  for (std::string_view prefix :
       {"Connection closed by authenticating user ", "Connection closed by invalid user ",
        "Disconnected from authenticating user ", "Disconnected from invalid user "}) {
    if (ConsumePrefix(rest, prefix)) {
      std::optional<Endpoint> endpoint = SplitAddressPort(rest);
      if (!endpoint) return std::nullopt;
      const std::string_view user = endpoint->head;
      return Login(false, user, std::move(*endpoint), "");
    }
  }
  return std::nullopt;
}

plist::Dictionary SshLoginEvent(const SshLogin& login, std::string_view message, double timestamp) {
  plist::Dictionary details{
      {"clientIP", plist::Value(login.clientIP)},
      {"message", plist::Value(message)},
      {"protocolName", plist::Value("SSH")},
      {"username", plist::Value(login.username)},
  };
  if (!login.clientZone.empty()) details.set("clientZone", plist::Value(login.clientZone));
  if (login.clientPort) details.set("clientPort", plist::Value::Integer(*login.clientPort));
  if (!login.authMethod.empty()) details.set("authMethod", plist::Value(login.authMethod));
  return plist::Dictionary{
      {"eventType", plist::Value(login.success ? "auth.success" : "auth.failure")},
      {"eventSource", plist::Value("Journal")},
      {"eventTimestamp", plist::Value::Real(timestamp)},
      {"eventDetails", plist::Value(std::move(details))},
  };
}

}  // namespace tarvod
