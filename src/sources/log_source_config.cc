/*
 * Turns the `logSources` configuration value into LogSourceConfig entries and compiles their line
 * patterns. ReadLogSources checks each entry's keys and name, then either its journal matches
 * (ReadJournalMatches) or its file path, then its patterns (ReadPatterns, which calls
 * LogPatterns::add per entry and compile once at the end). Every problem is appended with its key
 * path, and a source with any problem is left out while the others are kept. At match time apply
 * makes one RE2::Set pass over the line, takes the lowest-numbered matching pattern, runs that
 * pattern's own RE2 to get the captures, and type-checks each capture before building the event.
 */
#include "sources/log_source_config.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "sources/provenance.h"

namespace tarvod {
namespace {

// Journal fields that journald sets itself, from the kernel's view of the writer.
constexpr std::array<std::string_view, 4> kTrustedFields = {"_SYSTEMD_UNIT", "_COMM", "_EXE",
                                                            "_UID"};
// Any process writes its own SYSLOG_IDENTIFIER: a source may select on it only when told so.
constexpr std::string_view kSyslogIdentifier = "SYSLOG_IDENTIFIER";
// Every key a source entry may have; UnknownKeys reports the first key outside this list.
constexpr std::array<std::string_view, 6> kSourceKeys = {
    "name", "journalMatches", "allowSyslogIdentifier", "path", "allowedDirectories", "patterns"};
constexpr std::array<std::string_view, 4> kPatternKeys = {"pattern", "eventType", "eventDetails",
                                                          "captureTypes"};
// The 64 here and the 512 below are the bounds quoted in the problem messages "1 to 64 letters"
// and "1 to 512 bytes".
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxMatchBytes = 512;
// An automaton past this size is refused rather than built: the patterns of one source share it.
constexpr int64_t kMaxAutomatonBytes = 8 << 20;

// Only ASCII letters, digits, '.', '_' and '-' are accepted, tested by explicit ranges, so the
// result does not depend on the locale.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Details a rule reads as the event's own keys (a detail is lifted to the top level when the
// event has no such key): the line itself, and who sent the event and from where, which no
// line may say.
bool IsReservedDetail(std::string_view key) {
  // Checked against both the keys of a pattern's eventDetails and its named group names, so
  // neither a configured detail nor a captured one can take these keys.
  constexpr std::array<std::string_view, 6> kReserved = {
      "message", "eventType", "eventSource", "eventTimestamp", "senderUID", "senderGID"};
  return std::find(kReserved.begin(), kReserved.end(), key) != kReserved.end();
}

// RE2 keeps errors in error() rather than logging them, so add can return them as the problem
// message. Every RE2 and the set are built with these options, so each stays within the memory
// bound.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxAutomatonBytes);
  return options;
}

// Only the exact lowercase names are accepted; a non-string value or any other name gives nullopt,
// which add reports as a problem.
std::optional<LogPatterns::CaptureType> CaptureTypeNamed(const plist::Value& value) {
  const std::string* name = value.asString();
  if (name == nullptr) return std::nullopt;
  if (*name == "string") return LogPatterns::CaptureType::kString;
  if (*name == "address") return LogPatterns::CaptureType::kAddress;
  if (*name == "integer") return LogPatterns::CaptureType::kInteger;
  return std::nullopt;
}

}  // namespace

// ANCHOR_BOTH makes the set report only patterns that match the whole line, the same anchoring
// apply uses when it reruns the chosen pattern.
struct LogPatterns::Automaton {
  Automaton() : set(PatternOptions(), RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

LogPatterns::LogPatterns() = default;
LogPatterns::~LogPatterns() = default;

bool IsAddress(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buffer[INET6_ADDRSTRLEN];
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, buffer, address) == 1 || inet_pton(AF_INET6, buffer, address) == 1;
}

// Checks run in this order and stop at the first problem, and the entry is pushed only at the end,
// so a refused pattern leaves mPatterns unchanged. The length is checked first, so a pattern over
// the limit is never compiled.
std::string LogPatterns::add(const std::string& pattern, std::string eventType,
                             plist::Dictionary details, const plist::Dictionary& captureTypes) {
  if (pattern.size() > kMaxLogPatternBytes) {
    return "is longer than " + std::to_string(kMaxLogPatternBytes) + " bytes";
  }
  Pattern entry;
  entry.expression = std::make_unique<RE2>(pattern, PatternOptions());
  if (!entry.expression->ok()) return "is not a valid pattern: " + entry.expression->error();
  for (const auto& [key, value] : details) {
    if (IsReservedDetail(key)) return "eventDetails." + key + " is the daemon's to set";
  }
  entry.eventType = std::move(eventType);
  entry.fixedDetails = std::move(details);
  // One slot per capturing group plus slot 0, so a group's RE2 index is also its slot. Unnamed
  // groups keep an empty key, which apply skips. resize value-initialises each type to kString, so
  // a named group with no captureTypes entry is a string.
  entry.groups.resize(static_cast<size_t>(entry.expression->NumberOfCapturingGroups()) + 1);
  for (const auto& [name, index] : entry.expression->NamedCapturingGroups()) {
    if (IsReservedDetail(name)) return "the group name \"" + name + "\" is the daemon's to set";
    entry.groups[static_cast<size_t>(index)].first = name;
  }
  // Every captureTypes key must name a named group of this pattern; a type for an unknown group is
  // refused rather than ignored.
  for (const auto& [name, type] : captureTypes) {
    const auto named = entry.expression->NamedCapturingGroups().find(name);
    if (named == entry.expression->NamedCapturingGroups().end()) {
      return "captureTypes names \"" + name + "\", which the pattern does not capture";
    }
    const std::optional<CaptureType> kind = CaptureTypeNamed(type);
    if (!kind) return "captureTypes." + name + " must be \"string\", \"address\" or \"integer\"";
    entry.groups[static_cast<size_t>(named->second)].second = *kind;
  }
  mPatterns.push_back(std::move(entry));
  return {};
}

// Patterns are added in mPatterns order, so the index the set reports for a pattern is its index
// in mPatterns, which apply depends on. Add returns a negative index when a pattern cannot be
// parsed, and Compile returns false when the set is over the memory bound.
bool LogPatterns::compile() {
  mAutomaton = std::make_unique<Automaton>();
  for (const Pattern& pattern : mPatterns) {
    if (mAutomaton->set.Add(pattern.expression->pattern(), nullptr) < 0) return false;
  }
  return mAutomaton->set.Compile();
}

LogPatterns::Outcome LogPatterns::apply(std::string_view line, std::string_view source,
                                        double timestamp, plist::Dictionary* event) const {
  // Without compile there is no automaton, and every line is reported unmatched.
  if (!mAutomaton || mPatterns.empty()) return Outcome::kUnmatched;
  // One pass over the line finds the patterns that match it whole; the lines that match none,
  // most of them, cost only that pass.
  std::vector<int> matching;
  // The set gives the indices of all matching patterns and no captures.
  if (!mAutomaton->set.Match(line, &matching) || matching.empty()) return Outcome::kUnmatched;
  // The lowest index is the earliest pattern in the configuration. Example: "a12" matches both
  // "a(?P<n>\d+)" (0) and "a.*" (1), and pattern 0 makes the event.
  const Pattern& pattern =
      mPatterns[static_cast<size_t>(*std::min_element(matching.begin(), matching.end()))];
  // 65 slots on the stack cover group 0 plus 64 groups; a pattern with more groups uses the heap
  // vector instead.
  std::array<re2::StringPiece, 1 + 64> fixedGroups;
  std::vector<re2::StringPiece> moreGroups;
  re2::StringPiece* groups = fixedGroups.data();
  if (pattern.groups.size() > fixedGroups.size()) {
    moreGroups.resize(pattern.groups.size());
    groups = moreGroups.data();
  }
  // The chosen pattern is run again, anchored the same way, because only a single RE2 fills in
  // submatches.
  if (!pattern.expression->Match(line, 0, line.size(), RE2::ANCHOR_BOTH, groups,
                                 static_cast<int>(pattern.groups.size()))) {
    return Outcome::kUnmatched;
  }
  plist::Dictionary details = pattern.fixedDetails;
  for (size_t i = 1; i < pattern.groups.size(); ++i) {
    const auto& [key, type] = pattern.groups[i];
    // An optional group that took no part in the match fills nothing.
    if (key.empty() || groups[i].data() == nullptr) continue;
    const std::string_view text(groups[i].data(), groups[i].size());
    switch (type) {
      case CaptureType::kString:
        details.set(key, plist::Value(text));
        break;
      case CaptureType::kAddress:
        // One badly typed capture refuses the whole line, and no event is made.
        if (!IsAddress(text)) return Outcome::kRefused;
        details.set(key, plist::Value(text));
        break;
      case CaptureType::kInteger: {
        int64_t number = 0;
        // std::from_chars does not accept a leading '+', so it is skipped here, while '-' is
        // parsed normally. The text must be used up completely and fit in int64_t. Example:
        // "99999999999999999999" gives result_out_of_range and the line is refused.
        const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
        const auto [end, error] = std::from_chars(first, text.data() + text.size(), number);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
          return Outcome::kRefused;
        }
        details.set(key, plist::Value::Integer(number));
        break;
      }
    }
  }
  // The full line is set after the captures. A capture cannot collide with "message" because add
  // refuses that group name.
  details.set("message", plist::Value(line));
  *event = plist::Dictionary{
      {"eventType", plist::Value(pattern.eventType)},
      {"eventSource", plist::Value(source)},
      {"eventTimestamp", plist::Value::Real(timestamp)},
      {"eventDetails", plist::Value(std::move(details))},
  };
  return Outcome::kMatched;
}

namespace {

// Returns the first key of the dictionary that is not in known, or an empty string when every key
// is known.
template <size_t N>
std::string UnknownKeys(const plist::Dictionary& dictionary,
                        const std::array<std::string_view, N>& known) {
  for (const auto& [key, value] : dictionary) {
    if (std::find(known.begin(), known.end(), key) == known.end()) return key;
  }
  return {};
}

// The FIELD=value matches of a journalMatches dictionary; problems appended.
std::vector<std::string> ReadJournalMatches(const plist::Value& value, bool allowIdentifier,
                                            const std::string& at,
                                            std::vector<LogSourceProblem>& problems) {
  std::vector<std::string> matches;
  const plist::Dictionary* fields = value.asDictionary();
  if (fields == nullptr || fields->empty()) {
    problems.push_back({at, "must be a non-empty dictionary of journal fields"});
    return {};
  }
  bool trusted = false;
  for (const auto& [field, values] : *fields) {
    const std::string fieldAt = at + "." + field;
    const bool isTrusted =
        std::find(kTrustedFields.begin(), kTrustedFields.end(), field) != kTrustedFields.end();
    // Each bad field is reported and skipped without stopping the loop, so every problem in the
    // dictionary is reported in one read.
    if (!isTrusted && field != kSyslogIdentifier) {
      problems.push_back({fieldAt,
                          "not a field this source can select on (_SYSTEMD_UNIT, _COMM, "
                          "_EXE, _UID, SYSLOG_IDENTIFIER)"});
      continue;
    }
    if (field == kSyslogIdentifier && !allowIdentifier) {
      problems.push_back({fieldAt,
                          "any process can set SYSLOG_IDENTIFIER; set "
                          "allowSyslogIdentifier to true to select on it anyway"});
      continue;
    }
    trusted = trusted || isTrusted;
    // A single value counts as a one-element list, so `_COMM = sudo;` and `_COMM = (sudo);` give
    // the same match.
    plist::Array list = values.isArray() ? values.array() : plist::Array{values};
    if (list.empty()) problems.push_back({fieldAt, "must name at least one value"});
    for (const plist::Value& item : list) {
      std::string text;
      if (item.isString()) {
        text = item.string();
      } else if (item.isInteger()) {
        // Integers become their decimal text: `_UID = (0, 101)` gives "_UID=0" and "_UID=101".
        text = std::to_string(item.integer());
      } else {
        problems.push_back({fieldAt, "each value must be a string or an integer"});
        continue;
      }
      // The string_view is given length 2 so that the NUL byte is searched for as well as the
      // newline; built from the bare literal it would stop at the NUL.
      if (text.empty() || text.size() > kMaxMatchBytes ||
          text.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
        problems.push_back({fieldAt, "each value must be 1 to 512 bytes on one line"});
        continue;
      }
      matches.push_back(field + "=" + text);
    }
  }
  return matches;
}

std::shared_ptr<LogPatterns> ReadPatterns(const plist::Value* value, const std::string& at,
                                          std::vector<LogSourceProblem>& problems) {
  // A missing patterns key and an empty array give the same problem.
  const plist::Array* entries = value ? value->asArray() : nullptr;
  if (entries == nullptr || entries->empty()) {
    problems.push_back({at, "must be a non-empty array of patterns"});
    return nullptr;
  }
  if (entries->size() > kMaxLogPatterns) {
    problems.push_back({at, "holds more than " + std::to_string(kMaxLogPatterns) + " patterns"});
    return nullptr;
  }
  auto patterns = std::make_shared<LogPatterns>();
  // Counts the problems so far, so that any problem raised by this source's patterns can be
  // detected afterwards.
  const size_t before = problems.size();
  for (size_t i = 0; i < entries->size(); ++i) {
    // Key paths count entries from 1, as in "logSources[1].patterns[1]".
    const std::string entryAt = at + "[" + std::to_string(i + 1) + "]";
    const size_t entryBefore = problems.size();
    const plist::Dictionary* entry = (*entries)[i].asDictionary();
    if (entry == nullptr) {
      problems.push_back({entryAt, "must be a dictionary"});
      continue;
    }
    // An entry with an unknown key gets no further checks, so it yields only that one problem.
    if (const std::string unknown = UnknownKeys(*entry, kPatternKeys); !unknown.empty()) {
      problems.push_back({entryAt + "." + unknown, "unknown key"});
      continue;
    }
    const std::string* pattern = entry->findString("pattern");
    const std::string* eventType = entry->findString("eventType");
    const plist::Value* details = entry->find("eventDetails");
    const plist::Value* types = entry->find("captureTypes");
    if (pattern == nullptr) problems.push_back({entryAt + ".pattern", "must be a string"});
    if (eventType == nullptr || eventType->empty()) {
      problems.push_back({entryAt + ".eventType", "must be a non-empty string"});
    }
    if (details && !details->isDictionary()) {
      problems.push_back({entryAt + ".eventDetails", "must be a dictionary"});
    }
    if (types && !types->isDictionary()) {
      problems.push_back({entryAt + ".captureTypes", "must be a dictionary"});
    }
    // Any problem with this entry means pattern or eventType may be null, so add is called only
    // when the entry raised none.
    if (problems.size() != entryBefore) continue;
    const std::string refused =
        patterns->add(*pattern, *eventType, details ? details->dictionary() : plist::Dictionary(),
                      types ? types->dictionary() : plist::Dictionary());
    if (!refused.empty()) problems.push_back({entryAt + ".pattern", refused});
  }
  // Compile is attempted only when every entry was accepted. A failure is reported once, at the
  // array's key path.
  if (problems.size() != before) return nullptr;
  if (!patterns->compile()) {
    problems.push_back({at, "the patterns together are too large to compile"});
    return nullptr;
  }
  return patterns;
}

}  // namespace

std::vector<LogSourceConfig> ReadLogSources(const plist::Value* value,
                                            std::vector<LogSourceProblem>* problems) {
  std::vector<LogSourceConfig> sources;
  // A missing logSources value means no sources, and it is not a problem.
  if (value == nullptr) return sources;
  const plist::Array* entries = value->asArray();
  if (entries == nullptr) {
    problems->push_back({"logSources", "must be an array of dictionaries"});
    return sources;
  }
  // Over the limit, the whole value is refused and none of its sources are read.
  if (entries->size() > kMaxLogSources) {
    problems->push_back(
        {"logSources", "holds more than " + std::to_string(kMaxLogSources) + " sources"});
    return sources;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string at = "logSources[" + std::to_string(i + 1) + "]";
    const size_t before = problems->size();
    const plist::Dictionary* entry = (*entries)[i].asDictionary();
    if (entry == nullptr) {
      problems->push_back({at, "must be a dictionary"});
      continue;
    }
    // Unlike in a pattern entry, the unknown key is only recorded, and the remaining keys are
    // still checked, so one read reports all of this source's problems.
    if (const std::string unknown = UnknownKeys(*entry, kSourceKeys); !unknown.empty()) {
      problems->push_back({at + "." + unknown, "unknown key"});
    }
    LogSourceConfig source;
    const std::string* name = entry->findString("name");
    if (name == nullptr || !ValidName(*name)) {
      problems->push_back({at + ".name", "must be 1 to 64 letters, digits, '.', '_' or '-'"});
    } else if (IsDaemonSourceName(*name)) {
      problems->push_back({at + ".name", "\"" + *name + "\" is the name of a built-in source"});
    } else if (std::any_of(sources.begin(), sources.end(), [&](const LogSourceConfig& other) {
                 return strcasecmp(other.name.c_str(), name->c_str()) == 0;
               })) {
      problems->push_back({at + ".name", "\"" + *name + "\" names an earlier source too"});
    } else {
      source.name = *name;
    }
    const plist::Value* matches = entry->find("journalMatches");
    const plist::Value* path = entry->find("path");
    // Exactly one of journalMatches and path is needed; both or neither is a problem.
    if ((matches == nullptr) == (path == nullptr)) {
      problems->push_back({at, "needs either journalMatches or path"});
    } else if (matches) {
      const plist::Value* allow = entry->find("allowSyslogIdentifier");
      // SYSLOG_IDENTIFIER is allowed only when allowSyslogIdentifier is present and reads as true.
      source.journalMatches = ReadJournalMatches(*matches, allow && allow->boolValue(),
                                                 at + ".journalMatches", *problems);
    } else if (!path->isString() || !path->string().starts_with('/') ||
               path->string().ends_with('/')) {
      problems->push_back({at + ".path", "must be the absolute path of a file"});
    } else {
      source.path = path->string();
      if (const plist::Value* allowed = entry->find("allowedDirectories")) {
        const plist::Array* list = allowed->asArray();
        for (size_t j = 0; list && j < list->size(); ++j) {
          const std::string* directory = (*list)[j].asString();
          // The first entry that is not an absolute path sets list to null, which ends the loop
          // and reports the problem; a value that is not an array does the same. Because that is a
          // problem, the source is dropped, along with the directories already copied.
          if (directory == nullptr || !directory->starts_with('/')) list = nullptr;
          if (list) source.allowedDirectories.push_back(*directory);
        }
        if (list == nullptr) {
          problems->push_back(
              {at + ".allowedDirectories", "must be an array of absolute directory paths"});
        }
      }
    }
    // Patterns are read even after earlier problems, so their problems are reported too.
    source.patterns = ReadPatterns(entry->find("patterns"), at + ".patterns", *problems);
    // The source is kept only when reading it added no problem.
    if (problems->size() == before) sources.push_back(std::move(source));
  }
  return sources;
}

}  // namespace tarvod
