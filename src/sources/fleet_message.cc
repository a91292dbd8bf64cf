/*
 * Turns an event dictionary into the fleet's JSON message, and checks such a message back into a
 * host, a time and an event. The encoder walks the plist value tree recursively and appends
 * everything to one output string. AppendJson picks the JSON form by kind, and AppendObject writes
 * dictionaries, both nested ones and the event itself. The decoder has plist::ReadJson parse under
 * size and depth bounds, then checks the envelope fields in order, stopping at the first bad one
 * with its reason in *why.
 */
#include "sources/fleet_message.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "plist/json_reader.h"

namespace tarvod {
namespace {

// NaN and the infinities have no JSON form, so they become null; the header says the decoder drops
// null from its container.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char text[32];
  // %.17g prints enough digits for the double to read back unchanged. For 2.0 it prints 2, which
  // has neither '.' nor 'e', so .0 is added to give 2.0.
  std::snprintf(text, sizeof text, "%.17g", d);
  out += text;
  // A real stays a real when it is read back.
  if (std::string_view(text).find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Padded base64: each full 3-byte group becomes a 24-bit number, written as four 6-bit characters.
void AppendBase64(std::string& out, const plist::Data& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A tail of one or two bytes is padded to four characters. So abcd gives YWJj for abc, then Z, A
  // and == for the lone d.
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t n = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Declared ahead because AppendObject and AppendJson call each other for nested values.
void AppendJson(std::string& out, const plist::Value& value);

void AppendObject(std::string& out, const plist::Dictionary& dictionary) {
  out += '{';
  bool first = true;
  // Members are written in the dictionary's own iteration order, separated by commas.
  for (const auto& [key, member] : dictionary) {
    if (!first) out += ',';
    first = false;
    plist::AppendEscapedString(out, key);
    out += ':';
    AppendJson(out, member);
  }
  out += '}';
}

void AppendJson(std::string& out, const plist::Value& value) {
  switch (value.kind()) {
    case plist::Value::Kind::kString:
      plist::AppendEscapedString(out, value.string());
      break;
    case plist::Value::Kind::kInteger:
      out += std::to_string(value.integer());
      break;
    case plist::Value::Kind::kReal:
      AppendDouble(out, value.real());
      break;
    case plist::Value::Kind::kBoolean:
      out += value.boolean() ? "true" : "false";
      break;
    case plist::Value::Kind::kDate: {
      // Dates hold seconds since 2001, so adding the reference date's Unix time gives Unix
      // seconds. Flooring drops the fraction and rounds times before 1970 down rather than toward
      // zero.
      const double unix = value.date().secondsSince2001 + plist::kUnixTimeOfReferenceDate;
      // A non-finite date is written as the Unix epoch.
      const time_t seconds = std::isfinite(unix) ? static_cast<time_t>(std::floor(unix)) : 0;
      struct tm utc {};
      char text[64] = "1970-01-01T00:00:00Z";
      // If gmtime_r fails, the preset 1970 text is written instead.
      if (gmtime_r(&seconds, &utc) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
      }
      plist::AppendEscapedString(out, text);
      break;
    }
    case plist::Value::Kind::kData:
      AppendBase64(out, value.data());
      break;
    case plist::Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const plist::Value& item : value.array()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, item);
      }
      out += ']';
      break;
    }
    case plist::Value::Kind::kDictionary:
      AppendObject(out, value.dictionary());
      break;
  }
}

}  // namespace

// Accepts, for example, web-1 and db_9, but refuses -web, a.b, an empty name and any name of 64 or
// more characters.
bool IsFleetHostName(std::string_view text) {
  if (text.empty() || text.size() > 63 || text[0] == '-') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string EncodeFleetMessage(const plist::Dictionary& event, std::string_view host,
                               double unixTime) {
  std::string out = "{\"version\":" + std::to_string(kFleetMessageVersion) + ",\"host\":";
  plist::AppendEscapedString(out, host);
  out += ",\"time\":";
  AppendDouble(out, unixTime);
  out += ",\"event\":";
  AppendObject(out, event);
  out += '}';
  return out;
}

std::optional<FleetMessage> DecodeFleetMessage(std::string_view bytes, std::string* why) {
  // The size check comes before parsing, so an oversized input is never read at all.
  if (bytes.size() > kMaxFleetMessageBytes) {
    *why = "larger than " + std::to_string(kMaxFleetMessageBytes) + " bytes";
    return std::nullopt;
  }
  std::optional<plist::Value> document = plist::ReadJson(bytes, kMaxFleetMessageDepth, why);
  if (!document) return std::nullopt;
  plist::Dictionary* root = document->asDictionary();
  if (root == nullptr) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  const plist::Value* version = root->find("version");
  // Only an integer 1 passes: a real 1.0 fails the isInteger check.
  if (version == nullptr || !version->isInteger() || version->integer() != kFleetMessageVersion) {
    *why = "version is not 1";
    return std::nullopt;
  }
  const std::string* host = root->findString("host");
  if (host == nullptr || !IsFleetHostName(*host)) {
    *why = "host is not a host name";
    return std::nullopt;
  }
  const plist::Value* time = root->find("time");
  // Integer and real times both pass, and either is read as a double below.
  if (time == nullptr || !(time->isInteger() || time->isReal())) {
    *why = "time is not a number";
    return std::nullopt;
  }
  plist::Dictionary* event = root->findDictionary("event");
  if (event == nullptr) {
    *why = "event is not an object";
    return std::nullopt;
  }
  if (event->findString("eventType") == nullptr) {
    *why = "the event has no string eventType";
    return std::nullopt;
  }
  // The event dictionary is moved out of the parsed document, which is discarded on return. Root
  // keys other than the four checked ones are ignored.
  FleetMessage message{*host, time->numberValue(), std::move(*event)};
  return message;
}

}  // namespace tarvod
