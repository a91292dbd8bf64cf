// Log sources: the `logSources` configuration entries that turn lines of the journal or of a
// file into events, and the patterns that do it. A pattern matches a whole line or not at
// all, and only the text its named groups capture fills the event's details, each capture
// checked against its type; so a line's free text (a user name, a URL) can supply no field
// the pattern did not put there. Reading the configuration: main thread; matching: any
// thread (a compiled source is immutable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plist/value.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarvod {

// Bounds on what the configuration may ask for: sources, patterns per source, the text of one
// pattern, and the bytes of one line (a longer line is cut there and counted).
inline constexpr size_t kMaxLogSources = 32;
inline constexpr size_t kMaxLogPatterns = 64;
inline constexpr size_t kMaxLogPatternBytes = 4096;
inline constexpr size_t kMaxLogLineBytes = 16384;

// The compiled patterns of one source.
class LogPatterns {
 public:
  enum class CaptureType { kString, kAddress, kInteger };
  struct Pattern {
    std::unique_ptr<re2::RE2> expression;
    std::string eventType;
    plist::Dictionary fixedDetails;  // the pattern's eventDetails, before the captures
    // Named group index -> detail key and type; index 0 unused.
    std::vector<std::pair<std::string, CaptureType>> groups;
  };

  LogPatterns();
  ~LogPatterns();
  LogPatterns(const LogPatterns&) = delete;
  LogPatterns& operator=(const LogPatterns&) = delete;

  // Adds a pattern; empty on success, else why the pattern cannot be used (the pattern is then
  // not added). captureTypes maps group names to "string", "address" or "integer".
  std::string add(const std::string& pattern, std::string eventType, plist::Dictionary details,
                  const plist::Dictionary& captureTypes);
  // Compiles the patterns into one automaton that finds the first matching one in a single
  // pass; call after the last add. False when it cannot be built.
  bool compile();
  size_t size() const { return mPatterns.size(); }

  enum class Outcome { kUnmatched, kMatched, kRefused };
  // Matches line against the patterns in order. kMatched: *event is { eventType, eventSource
  // source, eventTimestamp timestamp, eventDetails { the pattern's eventDetails, the captures,
  // message line } }. kRefused: the first matching pattern captured text that is not of its
  // type (an address that is none, a number out of range); no event.
  Outcome apply(std::string_view line, std::string_view source, double timestamp,
                plist::Dictionary* event) const;

 private:
  struct Automaton;
  std::vector<Pattern> mPatterns;
  std::unique_ptr<Automaton> mAutomaton;
};

struct LogSourceConfig {
  std::string name;  // the events' eventSource
  // A journal source: matches "FIELD=value"; entries must match one value of each field.
  std::vector<std::string> journalMatches;
  // A file source: the file followed by name, and where a symbolic link at path may point.
  std::string path;
  std::vector<std::string> allowedDirectories;
  std::shared_ptr<const LogPatterns> patterns;

  bool isJournal() const { return path.empty(); }
};

struct LogSourceProblem {
  std::string keyPath;  // "logSources[2].patterns[1].pattern"
  std::string message;
};

// The sources of a `logSources` configuration value (nullptr: none). A source with any
// problem is left out and each problem appended to *problems; the others are returned.
std::vector<LogSourceConfig> ReadLogSources(const plist::Value* value,
                                            std::vector<LogSourceProblem>* problems);

// Whether text is an IPv4 or IPv6 address as inet_pton reads it.
bool IsAddress(std::string_view text);

}  // namespace tarvod
