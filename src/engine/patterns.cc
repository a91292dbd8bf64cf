// Pattern ("matches", "notmatches") and address ("innetworks", "notinnetworks") criteria.

#include "engine/patterns.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "context/context.h"
#include "engine/keyword_tables.h"
#include "engine/prepared.h"
#include "engine/rule_processor.h"
#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

// Prefix of the keys a passing match sets: group 2 becomes "match:2", a group named ip "match:ip".
constexpr const char* kMatchPrefix = "match:";

// One cache entry per pattern text: the compiled pattern, or nullptr with its message, so an
// invalid text is remembered and not compiled again at each run.
struct CompiledEntry {
  PatternPtr pattern;
  std::string error;
};

struct NetworkEntry {
  NetworkSetPtr set;
  std::string error;
};

// Caches of what the loader compiled, shared by the rule jobs. A full cache starts again empty:
// its entries are only the rules' own patterns and lists, which the next use compiles again.
template <typename Entry>
class TextCache {
 public:
  explicit TextCache(size_t limit) : mLimit(limit) {}
  // Returns the entry for key, calling make only on a miss. The lock is released while make runs,
  // so two threads missing the same key may both compile it; emplace keeps the entry already
  // stored and each caller returns its own. When the map holds mLimit entries it is emptied before
  // the insert, so it never holds more than mLimit.
  template <typename Make>
  Entry get(const std::string& key, Make make) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      auto found = mEntries.find(key);
      if (found != mEntries.end()) return found->second;
    }
    Entry made = make();  // compiled outside the lock
    std::lock_guard<std::mutex> lock(mLock);
    if (mEntries.size() >= mLimit) mEntries.clear();
    mEntries.emplace(key, made);
    return made;
  }

 private:
  const size_t mLimit;
  std::mutex mLock;
  std::unordered_map<std::string, Entry> mEntries;
};

TextCache<CompiledEntry>& Patterns() {
  // Made on first use and never destroyed, so no destructor runs at exit while a rule job may
  // still read it.
  static auto* const cache = new TextCache<CompiledEntry>(kMaxCachedPatterns);
  return *cache;
}

TextCache<NetworkEntry>& NetworkLists() {
  static auto* const cache = new TextCache<NetworkEntry>(kMaxCachedNetworkLists);
  return *cache;
}

CompiledEntry Compile(const std::string& text) {
  if (text.size() > kMaxPatternBytes) {
    return {nullptr, "pattern of " + std::to_string(text.size()) + " bytes, more than " +
                         std::to_string(kMaxPatternBytes)};
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxPatternMemory);
  auto re = std::make_unique<RE2>(text, options);
  if (!re->ok()) {
    std::string error = re->error();
    // RE2 names the part of the pattern it stopped at; its place is what an editor needs.
    const std::string& part = re->error_arg();
    // error_arg is a piece of the pattern, and its first place in the text is taken as the offset.
    // For "ab[z-a]" the part is "z-a", at offset 3; for "^Failed (abc" RE2 names the whole text,
    // so the offset is 0. An empty part adds no offset.
    const size_t offset = part.empty() ? std::string::npos : text.find(part);
    if (offset != std::string::npos) error += " at offset " + std::to_string(offset);
    return {nullptr, error};
  }
  auto pattern = std::make_shared<Pattern>();
  pattern->programSize = re->ProgramSize();
  // Slot 0 stands for the whole match, so a pattern with three groups gets four slots; the loop
  // fills the named ones and leaves "" in the rest.
  pattern->groupNames.resize(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  for (const auto& [index, name] : re->CapturingGroupNames()) {
    if (index > 0 && static_cast<size_t>(index) < pattern->groupNames.size()) {
      pattern->groupNames[static_cast<size_t>(index)] = name;
    }
  }
  // The keys are made here once, not at each match.
  for (size_t i = 0; i < pattern->groupNames.size(); ++i) {
    // For "for (?P<user>\S+)" this gives numberKeys "match:0", "match:1" and nameKeys "",
    // "match:user"; an empty name key tells the match loop to set no name.
    pattern->numberKeys.push_back(kMatchPrefix + std::to_string(i));
    pattern->nameKeys.push_back(
        pattern->groupNames[i].empty() ? std::string() : kMatchPrefix + pattern->groupNames[i]);
  }
  pattern->re = std::move(re);
  return {std::move(pattern), ""};
}

using V6 = unsigned __int128;

// Reads the address most significant byte first, so integer order is address order and prefix
// ranges compare as plain numbers.
V6 V6From(const unsigned char bytes[16]) {
  V6 value = 0;
  for (int i = 0; i < 16; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<uint32_t> MappedV4(V6 value) {
  if ((value >> 32) != V6{0xffff}) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A prefix length: 1 to 3 digits, at most max.
std::optional<unsigned> PrefixLength(std::string_view text, unsigned max) {
  // Three digits at most keeps n from overflowing before the max check; "-1", "0x8" and "" are all
  // refused.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

template <typename T>
void Merge(std::vector<std::pair<T, T>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() &&
        (range.first <= merged.back().second || range.first - 1 == merged.back().second)) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  ranges = std::move(merged);
}

// upper_bound finds the first range starting above value; since the ranges are disjoint and
// sorted, only the range before it can hold value. O(log n).
template <typename T>
bool InRanges(const std::vector<std::pair<T, T>>& ranges, T value) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), value,
                                [](T v, const std::pair<T, T>& range) { return v < range.first; });
  if (after == ranges.begin()) return false;
  return value <= std::prev(after)->second;
}

NetworkEntry ParseNetworks(const plist::Value& list) {
  std::string error;
  std::optional<NetworkSet> set = NetworkSet::Parse(list, &error);
  if (!set) return {nullptr, error};
  return {std::make_shared<const NetworkSet>(std::move(*set)), ""};
}

// The text a pattern or an address is read from: a string, or a number's text form. Event
// strings arrive with their colons escaped (an IPv6 address reads "2001\:db8\:\:1"); the
// tests see the text as the actions do, unescaped. A string without a backslash is read where
// it stands; *made holds the text otherwise. nullptr for any other kind.
const std::string* SubjectText(const plist::Value& value, std::string* made) {
  if (const std::string* text = value.asString()) {
    if (text->find('\\') == std::string::npos) return text;
    *made = UnescapeColonsInString(*text);
    return made;
  }
  if (value.isNumber()) {
    *made = value.textForm();
    return made;
  }
  return nullptr;
}

// Strings are shown with their secret spans masked, arrays only by their count.
std::string Shown(const plist::Value& value, const SecretSpans& spans) {
  if (value.isString()) return spans.mask(value.string());
  if (value.isArray()) return "(" + std::to_string(value.array().size()) + " entries)";
  return value.textForm();
}

}  // namespace

Pattern::~Pattern() = default;

PatternPtr CompilePattern(const std::string& pattern, std::string* error) {
  CompiledEntry entry = Patterns().get(pattern, [&] { return Compile(pattern); });
  if (!entry.pattern && error) *error = entry.error;
  return entry.pattern;
}

std::optional<NetworkSet> NetworkSet::Parse(const plist::Value& list, std::string* error) {
  std::vector<std::string_view> entries;
  const auto split = [&](std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() &&
             (text[i] == ' ' || text[i] == ',' || text[i] == '\t' || text[i] == '\n')) {
        ++i;
      }
      const size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != '\t' &&
             text[i] != '\n') {
        ++i;
      }
      if (i > start) entries.push_back(text.substr(start, i - start));
    }
  };
  if (const std::string* text = list.asString()) {
    split(*text);
  } else if (const plist::Array* array = list.asArray()) {
    size_t index = 0;
    for (const plist::Value& element : *array) {
      ++index;
      if (!element.isString()) {
        *error = "entry " + std::to_string(index) + " is " + plist::KindName(element) +
                 ", not a network";
        return std::nullopt;
      }
      split(element.string());
    }
  } else {
    *error =
        std::string("a network list must be a string or an array, not ") + plist::KindName(list);
    return std::nullopt;
  }
  // Counted before any entry is parsed, so an overlong list costs no address parsing.
  if (entries.size() > kMaxNetworks) {
    *error =
        std::to_string(entries.size()) + " networks, more than " + std::to_string(kMaxNetworks);
    return std::nullopt;
  }
  NetworkSet set;
  for (std::string_view entry : entries) {
    const size_t slash = entry.find('/');
    const std::string address(entry.substr(0, slash));
    const std::string_view prefix =
        slash == std::string_view::npos ? std::string_view() : entry.substr(slash + 1);
    unsigned char bytes[16];
    const auto bad = [&] {
      *error = "\"" + std::string(entry) + "\" is not an IPv4 or IPv6 network";
      return std::nullopt;
    };
    // inet_pton refuses three-part forms such as "10.0.0", scope suffixes and host names; these
    // reach bad().
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
      const auto length =
          slash == std::string_view::npos ? std::optional<unsigned>(32) : PrefixLength(prefix, 32);
      if (!length) return bad();
      const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                             (uint32_t{bytes[2]} << 8) | bytes[3];
      const uint32_t host = *length == 0 ? ~uint32_t{0} : (uint32_t{1} << (32 - *length)) - 1;
      set.mV4.emplace_back(value & ~host, value | host);
    } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
      const auto length = slash == std::string_view::npos ? std::optional<unsigned>(128)
                                                          : PrefixLength(prefix, 128);
      if (!length) return bad();
      const V6 value = V6From(bytes);
      // The same in 128 bits: fc00::/7 spans fc00:: through
      // fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff.
      const V6 host = *length == 0 ? ~V6{0} : (V6{1} << (128 - *length)) - 1;
      set.mV6.emplace_back(value & ~host, value | host);
    } else {
      return bad();
    }
    // Counts the entries as written, so size() reports them, not the merged ranges.
    ++set.mCount;
  }
  Merge(set.mV4);
  Merge(set.mV6);
  return set;
}

std::optional<bool> NetworkSet::contains(const std::string& address) const {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                           (uint32_t{bytes[2]} << 8) | bytes[3];
    return InRanges(mV4, value);
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    const V6 value = V6From(bytes);
    // A mapped address is looked up both as its IPv4 address and as written, so a list naming
    // either form matches it.
    if (const auto v4 = MappedV4(value)) return InRanges(mV4, *v4) || InRanges(mV6, value);
    return InRanges(mV6, value);
  }
  return std::nullopt;
}

NetworkSetPtr NetworkListFor(const plist::Value& list, std::string* error) {
  std::string key;
  if (const std::string* text = list.asString()) {
    key = "s" + *text;
  } else if (const plist::Array* array = list.asArray()) {
    key = "a";
    for (const plist::Value& element : *array) {
      key += element.isString() ? element.string() : std::string("\x01");
      key += '\n';
    }
  }
  // Only a value that is neither a string nor an array leaves the key empty; an empty array still
  // keys as "a".
  NetworkEntry entry = key.empty() ? ParseNetworks(list)  // neither: refused, not cached
                                   : NetworkLists().get(key, [&] { return ParseNetworks(list); });
  if (!entry.set && error) *error = entry.error;
  return entry.set;
}

namespace {

// What the loader compiled and parsed from the rules' own text, by the IDs it wrote into them.
PreparedStore<NetworkSet>& PreparedLists() {
  static auto* const store = new PreparedStore<NetworkSet>(kMaxPreparedNetworkLists);
  return *store;
}

PreparedStore<Pattern>& PreparedPatterns() {
  static auto* const store = new PreparedStore<Pattern>(kMaxCachedPatterns);
  return *store;
}

// A list is literal when none of its strings holds "${", so it reads the same at every run and can
// be parsed at load. A non-string element makes it non-literal, leaving it to the run, which
// reports it.
bool IsLiteralList(const plist::Value& list) {
  if (const std::string* text = list.asString()) return text->find("${") == std::string::npos;
  const plist::Array* array = list.asArray();
  if (array == nullptr) return false;
  for (const plist::Value& element : *array) {
    if (!element.isString() || element.string().find("${") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

void PrepareCriteria(plist::Dictionary& rule) {
  plist::Value* criteria = rule.find("criterion");
  if (criteria == nullptr || !criteria->isArray()) return;
  for (plist::Value& entry : criteria->array()) {
    plist::Dictionary* criterion = entry.asDictionary();
    if (criterion == nullptr) continue;
    // IDs written in the file are removed first, so a criterion only ever carries an ID this
    // function stored.
    criterion->erase(kPreparedNetworksKey);
    criterion->erase(kPreparedPatternKey);
    const std::string* op = criterion->findString("operator");
    const plist::Array* operands = criterion->findArray("operands");
    // FindOperator takes the keyword in any case, so "inNetworks" and "Matches" are prepared too.
    if (op == nullptr || operands == nullptr || operands->size() < 2) continue;
    const OperatorKeyword* keyword = FindOperator(*op);
    if (keyword == nullptr || !IsPatternOrNetworkCode(keyword->code)) continue;
    const plist::Value& second = (*operands)[1];
    // What is invalid is prepared not at all: the checks report it, and so does each run.
    if (keyword->code == kMatchesCode || keyword->code == kNotMatchesCode) {
      if (!second.isString()) continue;
      // No error is wanted here: an invalid pattern gets no ID and is compiled and reported again
      // at each run.
      if (PatternPtr compiled = CompilePattern(second.string(), nullptr)) {
        const int64_t id = PreparedPatterns().add(std::move(compiled));
        criterion->set(kPreparedPatternKey, plist::Value::Integer(id));
      }
    } else if (IsLiteralList(second)) {
      if (NetworkSetPtr set = NetworkListFor(second, nullptr)) {
        const int64_t id = PreparedLists().add(std::move(set));
        criterion->set(kPreparedNetworksKey, plist::Value::Integer(id));
      }
    }
  }
}

// The first operand is checked before the second, so a criterion without operands is reported as
// such. Every failure path logs, notes the dry run through fail and returns false, so the positive
// and the negative form both fail on it.
bool ProcessPatternCriterion(int code, const char* keyword, const plist::Dictionary& criterion,
                             const std::string& filePath, Context& context, DryRun* dryRun) {
  const bool pattern = code == kMatchesCode || code == kNotMatchesCode;
  const plist::Array* given = criterion.findArray("operands");
  const auto fail = [&](const char* why) {
    if (dryRun) dryRun->note("  criterion: %s %s: failed", keyword, why);
    return false;
  };
  // The first operand is read where it is held when it can be (the event's message, a
  // variable): only a value made by the substitution is kept here.
  const plist::Value* first = nullptr;
  std::optional<plist::Value> made;
  SecretSpans firstSpans;
  if (given != nullptr && !given->empty()) {
    const plist::Value& written = (*given)[0];
    if (!written.isString()) {
      first = &written;
    } else {
      ErrorSlot error;
      // first may point into made, which therefore lives to the end of the function; firstSpans
      // collects the secret parts Shown masks.
      first =
          context.resolveVariablesInPlace(written.string(), filePath, &made, &error, &firstSpans);
      if (error) {
        LogMessage(0, "Error: %s", error->description.c_str());
        return fail("operands cannot be resolved");
      }
    }
  }
  if (first == nullptr) {
    LogMessage(0, "Error: Criteria failed because it has no operands for operator %s", keyword);
    return fail("without operands");
  }
  // given cannot be null here: first is set only when given has an element.
  if (given->size() < 2) {
    LogMessage(0, "Error: Criteria failed because operator %s has no %s as its second operand",
               keyword, pattern ? "pattern" : "network list");
    return fail(pattern ? "without a pattern" : "without a network list");
  }
  std::string madeSubject;
  // subject stays nullptr for a first operand that is neither string nor number; every operator
  // then fails.
  const std::string* subject = SubjectText(*first, &madeSubject);
  // The traces' texts are made only when they are written.
  const bool tracing = DebugLevel() >= 2 || dryRun != nullptr;

  if (pattern) {
    const plist::Value& written = (*given)[1];
    if (!written.isString()) {
      LogMessage(0, "Error: the pattern of operator %s must be a string, not %s", keyword,
                 plist::KindName(written));
      return fail("with a pattern that is no string");
    }
    std::string problem;
    // When no prepared pattern is found, the written text is compiled through the cache.
    PatternPtr compiled = PreparedPatterns().find(criterion.find(kPreparedPatternKey));
    if (!compiled) compiled = CompilePattern(written.string(), &problem);
    if (!compiled) {
      LogMessage(0, "Error: the pattern %s of operator %s is invalid: %s", written.string().c_str(),
                 keyword, problem.c_str());
      return fail("with an invalid pattern");
    }
    const std::string shownFirst = tracing ? Shown(*first, firstSpans) : std::string();
    LogMessage(2, "    Evaluating criteria: %s %s %s", shownFirst.c_str(), keyword,
               written.string().c_str());
    bool passed = false;
    if (subject) {
      const RE2& re = *compiled->re;
      if (code == kNotMatchesCode) {
        // notmatches reads no groups and sets none.
        passed = !RE2::PartialMatch(*subject, re);
      } else {
        const size_t groups = compiled->groupNames.size();
        // Patterns have few groups: their places are kept on the stack.
        std::array<re2::StringPiece, 16> few;
        std::vector<re2::StringPiece> many;
        re2::StringPiece* found = few.data();
        if (groups > few.size()) {
          many.resize(groups);
          found = many.data();
        }
        // UNANCHORED over the whole text: the pattern may be found anywhere unless it anchors
        // itself with ^ or $. groups includes slot 0, the whole match.
        passed = re.Match(*subject, 0, subject->size(), RE2::UNANCHORED, found,
                          static_cast<int>(groups));
        if (passed) {
          // This match's groups replace those of an earlier one.
          context.forgetMatchGroups();
          for (size_t i = 0; i < groups; ++i) {
            if (found[i].data() == nullptr) continue;  // a group that took no part
            const std::string_view text(found[i].data(), found[i].size());
            context.addMatchGroup(compiled->numberKeys[i], text);
            if (!compiled->nameKeys[i].empty()) context.addMatchGroup(compiled->nameKeys[i], text);
          }
        }
      }
    }
    if (dryRun) {
      dryRun->note("  criterion: %s (%s) %s %s: %s", shownFirst.c_str(), plist::KindName(*first),
                   keyword, written.string().c_str(), passed ? "passed" : "failed");
    }
    return passed;
  }

  // A prepared list is used as is; otherwise the second operand is resolved, which is how
  // "${global:ignore}" lists are read.
  NetworkSetPtr networks = PreparedLists().find(criterion.find(kPreparedNetworksKey));
  std::string shownList;
  if (networks) {
    if (tracing)
      shownList = (*given)[1].isString() ? (*given)[1].string()
                                         : "(" + std::to_string(networks->size()) + " networks)";
  } else {
    ErrorSlot error;
    SecretMarks marks;
    const std::optional<plist::Value> list =
        context.resolveVariablesInObject((*given)[1], filePath, &error, &marks);
    if (error || !list) {
      if (error) LogMessage(0, "Error: %s", error->description.c_str());
      LogMessage(0, "Error: Criteria failed because operator %s has no network list", keyword);
      return fail("without a network list");
    }
    std::string problem;
    networks = NetworkListFor(*list, &problem);
    if (!networks) {
      LogMessage(0, "Error: the network list of operator %s is invalid: %s", keyword,
                 problem.c_str());
      return fail("with an invalid network list");
    }
    shownList = list->isArray() ? "(" + std::to_string(networks->size()) + " networks)"
                                : ShownValue(*list, marks);
  }
  const std::string shownFirst = tracing ? Shown(*first, firstSpans) : std::string();
  LogMessage(2, "    Evaluating criteria: %s %s %s", shownFirst.c_str(), keyword,
             shownList.c_str());
  // A value that is no address fails both forms: a rule must not act on it as if it were one.
  std::optional<bool> inside;
  if (subject) inside = networks->contains(*subject);
  if (!inside) LogMessage(2, "    %s is not an address", shownFirst.c_str());
  const bool passed = inside && (code == kInNetworksCode ? *inside : !*inside);
  if (dryRun) {
    dryRun->note("  criterion: %s (%s) %s %s: %s", shownFirst.c_str(),
                 inside ? "address" : "not an address", keyword, shownList.c_str(),
                 passed ? "passed" : "failed");
  }
  return passed;
}

}  // namespace tarvod
