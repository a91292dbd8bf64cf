// Pattern and address criteria. "matches" and "notmatches" test a text against an RE2 pattern
// (linear time in the text, so hostile text cannot make a match slow); "innetworks" and
// "notinnetworks" test an IPv4 or IPv6 address against a list of CIDR networks. Compiled
// patterns and parsed network lists are cached by their text: the loader's checks compile
// every literal pattern and list once, and rule jobs find them there. Any thread (the caches
// take a lock); failures are values with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plist/value.h"

namespace re2 {
class RE2;
}

namespace tarvod {

class Context;
struct DryRun;

// Bounds: a longer pattern is refused; RE2 may use this much memory for one pattern's program
// and automata; a network list may hold this many networks; each cache keeps this many entries
// and starts again empty when full.
//
// The memory is RE2's own default. RE2 matches with an automaton built lazily in that memory;
// when a text needs more states than fit, it matches by a method slower by the number of the
// pattern's live instructions. With 1 MiB, ".{0,500}error" took 7.3 s on a 900 kB text, against
// 16 ms with 8 MiB; the same holds for alternations of some hundred words. Patterns of more
// than kLargePatternProgram instructions are flagged by the checks.
inline constexpr size_t kMaxPatternBytes = 4096;
inline constexpr int64_t kMaxPatternMemory = 8 << 20;
inline constexpr int kLargePatternProgram = 2000;
inline constexpr size_t kMaxNetworks = 100000;
inline constexpr size_t kMaxCachedPatterns = 1024;
inline constexpr size_t kMaxCachedNetworkLists = 256;

// The operator codes (keyword_tables.cc) handled here.
inline constexpr int kMatchesCode = 20;
inline constexpr int kNotMatchesCode = 21;
inline constexpr int kInNetworksCode = 22;
inline constexpr int kNotInNetworksCode = 23;
inline bool IsPatternOrNetworkCode(int code) { return code >= kMatchesCode && code <= 23; }

// A compiled pattern with the names of its groups (index 1 up; "" for an unnamed group) and
// the metadata keys a match sets for each group ("match:N", and "match:NAME" or "").
struct Pattern {
  std::unique_ptr<re2::RE2> re;
  int programSize = 0;  // RE2's instructions: a match on a text its automaton outgrows costs
                        // up to about this many steps per byte
  std::vector<std::string> groupNames;
  std::vector<std::string> numberKeys;
  std::vector<std::string> nameKeys;
  ~Pattern();
};
using PatternPtr = std::shared_ptr<const Pattern>;

// The compiled pattern, or nullptr with *error set to RE2's message and the byte offset of the
// part it names ("missing ): at offset 7").
PatternPtr CompilePattern(const std::string& pattern, std::string* error);

// A set of networks; contains() answers in O(log n).
class NetworkSet {
 public:
  // From a string of networks separated by blanks or commas, or an array of such strings.
  // nullopt with *error naming the first entry that is no network.
  static std::optional<NetworkSet> Parse(const plist::Value& list, std::string* error);
  // True or false for an address ("192.0.2.7", "2001:db8::1", an IPv4-mapped IPv6 address
  // counts as its IPv4 address); nullopt when the text is no address.
  std::optional<bool> contains(const std::string& address) const;
  size_t size() const { return mCount; }

 private:
  using V6 = unsigned __int128;
  std::vector<std::pair<uint32_t, uint32_t>> mV4;  // merged inclusive ranges, ascending
  std::vector<std::pair<V6, V6>> mV6;
  size_t mCount = 0;
};
using NetworkSetPtr = std::shared_ptr<const NetworkSet>;
// The cached parse of a list; nullptr with *error when it is no list of networks.
NetworkSetPtr NetworkListFor(const plist::Value& list, std::string* error);

// The loader's keys, in a criterion whose network list or pattern is written in the rule,
// naming what it parsed or compiled once (engine/prepared.h); a value written in the file is
// replaced or removed. At most this many lists stay prepared, and kMaxCachedPatterns patterns.
inline constexpr const char* kPreparedNetworksKey = "preparedNetworks";
inline constexpr const char* kPreparedPatternKey = "preparedPattern";
inline constexpr size_t kMaxPreparedNetworkLists = 4096;
// Parses the literal network lists of a rule's criteria and compiles their patterns, once, at
// load (the rule is the loader's own copy, before it is shared): evaluating them then costs no
// parse, no copy of the list and no look-up by the pattern's text. Lists from variables are
// parsed when used, through the cache.
void PrepareCriteria(plist::Dictionary& rule);

// Evaluates a criterion entry with one of the four operators above (code, keyword lower-case):
// the first operand is resolved, the pattern is the second operand as written (never
// substituted), the network list the second operand resolved. A passing "matches" sets the
// groups of the context (Context::addMatchGroup) as "match:N" and "match:NAME". True when it
// passes.
bool ProcessPatternCriterion(int code, const char* keyword, const plist::Dictionary& criterion,
                             const std::string& filePath, Context& context, DryRun* dryRun);

}  // namespace tarvod
