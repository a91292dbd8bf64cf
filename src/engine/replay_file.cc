// Reading replay files: JSON lines or a property-list array.

#include "engine/replay_file.h"

#include "plist/codec.h"
#include "plist/json_reader.h"

namespace tarvod {
namespace {

// Takes the file's own keys out of an entry; false with *error when they are malformed.
bool MakeEvent(plist::Dictionary entry, size_t line, ReplayEvent& out, std::string* error) {
  // The line is stored before any check, so out already carries it even when a later key is
  // rejected.
  out.line = line;
  if (const plist::Value* expect = entry.find("expect")) {
    const plist::Array* names = expect->asArray();
    std::vector<std::string> list;
    // A non-string element sets names to null, which both ends the loop and marks the failure
    // tested below. An "expect" that is not an array starts out null and fails the same way. An
    // empty array passes and gives an empty list.
    for (size_t i = 0; names != nullptr && i < names->size(); ++i) {
      if (!(*names)[i].isString())
        names = nullptr;
      else
        list.push_back((*names)[i].string());
    }
    if (names == nullptr) {
      *error = "\"expect\" must be an array of rule names";
      return false;
    }
    out.expect = std::move(list);
    // Erased only after its strings are copied into list, because expect points into entry and is
    // not used after this.
    entry.erase("expect");
  }
  if (const plist::Value* timestamp = entry.find("eventTimestamp")) {
    if (timestamp->isDate()) {
      // A date is turned into seconds since 2001 so that both accepted forms end up on one numeric
      // scale.
      out.timestamp = timestamp->date().secondsSince2001;
    } else if (timestamp->isInteger() || timestamp->isReal()) {
      out.timestamp = timestamp->numberValue();
    } else {
      *error = "\"eventTimestamp\" must be a number of seconds since 2001-01-01 UTC or a date";
      return false;
    }
  }
  // Only the presence of "eventType" is required; a value of any kind passes this check.
  if (!entry.contains("eventType")) {
    *error = "no \"eventType\"";
    return false;
  }
  out.event = std::move(entry);
  return true;
}

}  // namespace

std::optional<plist::Value> ParseJson(std::string_view text, std::string* error) {
  return plist::ReadJson(text, kMaxJsonDepth, error);
}

std::optional<std::vector<ReplayEvent>> ReadReplayFile(std::string_view bytes, std::string* error) {
  std::vector<ReplayEvent> events;
  size_t first = 0;
  // Leading blanks are skipped to sniff the format. A first byte of '{' or '#' selects JSON lines.
  // Anything else, empty input included, goes to the property-list reader.
  while (first < bytes.size() && (bytes[first] == ' ' || bytes[first] == '\t' ||
                                  bytes[first] == '\n' || bytes[first] == '\r')) {
    ++first;
  }
  const bool json = first < bytes.size() && (bytes[first] == '{' || bytes[first] == '#');
  if (!json) {
    const std::optional<plist::Value> list = plist::ReadPropertyList(bytes);
    if (!list || !list->isArray()) {
      *error = "neither JSON lines nor a property-list array";
      return std::nullopt;
    }
    // The whole array has already been parsed at this point, so the count limit refuses the file
    // after reading rather than while reading.
    if (list->array().size() > kMaxReplayEvents) {
      *error = "more than " + std::to_string(kMaxReplayEvents) + " events";
      return std::nullopt;
    }
    size_t index = 0;
    for (const plist::Value& entry : list->array()) {
      ++index;
      std::string problem;
      ReplayEvent event;
      // A non-dictionary entry sets problem, and the && then skips MakeEvent. Either way the error
      // names the 1-based entry index.
      if (!entry.isDictionary()) problem = "not a dictionary";
      if (problem.empty() && MakeEvent(entry.dictionary(), index, event, &problem)) {
        events.push_back(std::move(event));
        continue;
      }
      *error = "entry " + std::to_string(index) + ": " + problem;
      return std::nullopt;
    }
    return events;
  }
  size_t line = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    // A final line without '\n' ends at bytes.size(). Setting start to end + 1 then finishes the
    // loop, so a trailing newline adds no empty line.
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view text = bytes.substr(start, end - start);
    start = end + 1;
    ++line;
    size_t lead = 0;
    while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t' || text[lead] == '\r')) {
      ++lead;
    }
    // Only spaces, tabs and '\r' count as leading blanks, so CRLF files and indented "#" comments
    // are skipped too.
    if (lead == text.size() || text[lead] == '#') continue;
    std::string problem;
    ReplayEvent event;
    // The length limit applies to the raw line, leading blanks and a trailing '\r' included.
    if (text.size() > kMaxReplayLineBytes) {
      problem = "longer than " + std::to_string(kMaxReplayLineBytes) + " bytes";
    } else if (events.size() >= kMaxReplayEvents) {
      problem = "more than " + std::to_string(kMaxReplayEvents) + " events";
    } else {
      std::optional<plist::Value> value = ParseJson(text, &problem);
      if (value && !value->isDictionary()) problem = "not a JSON object";
      if (value && value->isDictionary() &&
          MakeEvent(std::move(value->dictionary()), line, event, &problem)) {
        events.push_back(std::move(event));
        continue;
      }
    }
    *error = "line " + std::to_string(line) + ": " + problem;
    return std::nullopt;
  }
  return events;
}

}  // namespace tarvod
