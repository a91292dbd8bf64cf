// Substitution of "${name}" references in strings, arrays, dictionaries and any value.
//
// A string is scanned once, left to right. The text scanned so far is kept in an output buffer
// in which each reference is replaced when its closing brace is met; the rest of the input is
// still to come. The working copy of the text is therefore the buffer followed by the unscanned
// input, inserted text is never scanned again, and a nested reference's value simply becomes
// part of the enclosing reference's name in the buffer. Every byte is copied a bounded number
// of times (at most once per open reference), so the cost is linear in the input.

#include <initializer_list>
#include <vector>

#include "context/context.h"
#include "context/reference_scan.h"
#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

// Arrays and dictionaries nested inside one another. The property-list readers refuse deeper
// values, so only a value built in memory can reach it; the bound keeps the recursion off the
// end of the stack.
constexpr int kMaxCollectionDepth = 256;

// The daemon's localized-string lookup of a message text: no translation tables ship, so
// every text is its own translation.
std::string_view LocalizedString(std::string_view text) { return text; }

// Fills "%lu" and "%@" placeholders in order with the given texts (the argument may be of any
// length, so this does not go through a bounded formatter).
std::string FillPlaceholders(std::string_view format,
                             std::initializer_list<std::string_view> args) {
  std::string result;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && next != args.end()) {
      const std::string_view rest = format.substr(i + 1);
      const size_t width = rest.starts_with("lu") ? 2 : rest.starts_with("@") ? 1 : 0;
      if (width > 0) {
        result += *next++;
        i += width;
        continue;
      }
    }
    result.push_back(format[i]);
  }
  return result;
}

// Positions are reported in UTF-16 code units: one per UTF-8 sequence, two for a sequence of
// four bytes (a character outside the basic plane).
unsigned long Utf16Length(std::string_view text) {
  unsigned long units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined.push_back('\n');
    joined += line;
  }
  return joined;
}

SubstitutionError DepthError() {
  return SubstitutionError{
      .description = FillPlaceholders(
          LocalizedString("Value exceeded the maximum allowable levels of nesting (%lu)"),
          {std::to_string(kMaxCollectionDepth)})};
}

// Counts one level of array or dictionary for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : mDepth(depth) { ++mDepth; }
  ~DepthGuard() { --mDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& mDepth;
};

}  // namespace

std::optional<plist::Value> Context::resolveVariablesInString(const std::string& text,
                                                              std::string_view rulesFile,
                                                              ErrorSlot* error,
                                                              SecretSpans* spans) {
  if (spans != nullptr) *spans = SecretSpans();
  // The shortest reference, "${}", has three characters.
  // Without "${" nothing opens, so the text comes back as it is.
  if (text.size() < 3 || text.find("${") == std::string::npos) return plist::Value(text);
  // The most common text, one plain reference ("${event:clientIP}"), is looked up directly: the
  // scan below would give its value alike, through a copy of the name.
  if (IsOnePlainReference(text)) {
    const std::string_view name = std::string_view(text).substr(2, text.size() - 3);
    if (DebugLevel() >= 4) LogMessage(4, "tokenName is %s", std::string(name).c_str());
    SecretSpans valueSpans;
    std::optional<plist::Value> value = variableValueForKey(name, rulesFile, &valueSpans);
    if (spans != nullptr) *spans = std::move(valueSpans);
    return value;
  }

  std::string out;
  out.reserve(text.size());
  // Which bytes of out came from the keychain: a value inserted whole, or a part of one.
  SecretSpans outSpans;
  size_t open[kMaxOpenReferences];  // positions in out of the open references' "$"
  size_t openCount = 0;
  std::vector<std::string> errors;
  const size_t n = text.size();
  // Set when the whole text is one reference: its value is the result.
  bool whole = false;
  std::optional<plist::Value> wholeValue;
  ScanReferences(text, [&](ReferenceToken token, size_t i, size_t length) {
    if (token == ReferenceToken::kText) {
      out.append(text, i, length);
      return true;
    }
    if (token == ReferenceToken::kTooDeep) {
      errors.push_back(FillPlaceholders(
          LocalizedString(
              "String exceeded the maximum allowable levels of variable nesting (%lu): %@"),
          {std::to_string(kMaxOpenReferences), text}));
      return false;  // the scan stops at the first error
    }
    if (token == ReferenceToken::kOpen) {
      open[openCount++] = out.size();
      out.append("${");
      return true;
    }
    {
      const size_t start = open[--openCount];
      const std::string name = out.substr(start + 2);
      // A nested reference's value is part of this one's name; "${" itself is never marked.
      const SecretSpans nameSpans = outSpans.empty() ? SecretSpans() : outSpans.splitOff(start + 2);
      if (DebugLevel() >= 4) LogMessage(4, "tokenName is %s", nameSpans.mask(name).c_str());
      SecretSpans valueSpans;
      std::optional<plist::Value> value = variableValueForKey(
          name, rulesFile, &valueSpans, nameSpans.empty() ? nullptr : &nameSpans);
      // The whole text is this one reference: its value itself, of whatever kind, or nothing.
      if (start == 0 && i == n - 1) {
        if (spans != nullptr) *spans = std::move(valueSpans);
        whole = true;
        wholeValue = std::move(value);
        return false;
      }
      out.resize(start);
      if (const std::string* string = value ? value->asString() : nullptr) {
        if (DebugLevel() >= 4) {
          LogMessage(4, "tokenValue is %s", valueSpans.mask(*string).c_str());
        }
        if (!valueSpans.empty()) outSpans.append(valueSpans, out.size());
        out += *string;
      } else if (value) {
        const std::string inserted = value->textForm();
        if (DebugLevel() >= 4) {
          LogMessage(4, "tokenValue is %s", valueSpans.mask(inserted).c_str());
        }
        if (!valueSpans.empty()) outSpans.append(valueSpans, out.size());
        out += inserted;
      } else {
        LogMessage(4, "tokenValue is %s", "(null)");
        out.push_back('0');  // a variable without a value reads as 0 inside text
      }
      return true;
    }
  });
  if (whole) return wholeValue;

  // Innermost first.
  while (openCount > 0) {
    const size_t start = open[--openCount];
    errors.push_back(FillPlaceholders(
        LocalizedString("Unterminated token starting at index %lu in string: %@"),
        {std::to_string(Utf16Length(std::string_view(out).substr(0, start))), text}));
  }
  if (errors.empty()) {
    if (spans != nullptr) *spans = std::move(outSpans);
    return plist::Value(std::move(out));
  }

  // The messages quote the rule's own text, which names keychain values but holds none.
  std::string description = JoinLines(errors);
  LogMessage(2, "Errors occurred resolving variables in string %s:\n%s", text.c_str(),
             description.c_str());
  if (error != nullptr) *error = SubstitutionError{.description = std::move(description)};
  return std::nullopt;
}

std::optional<plist::Value> Context::resolveVariablesInArray(const plist::Array& array,
                                                             std::string_view rulesFile,
                                                             ErrorSlot* error, SecretMarks* marks) {
  if (marks != nullptr) *marks = SecretMarks();
  if (array.empty()) return plist::Value(array);
  // Without a caller's slot, a failing element is still noticed here.
  ErrorSlot local;
  ErrorSlot* slot = error != nullptr ? error : &local;
  if (mResolveDepth >= kMaxCollectionDepth) {
    *slot = DepthError();
    return std::nullopt;
  }
  DepthGuard guard(mResolveDepth);

  plist::Array resolved;
  resolved.reserve(array.size());
  SecretMarks elementMarks;
  for (const plist::Value& element : array) {
    std::optional<plist::Value> value = resolveVariablesInObject(
        element, rulesFile, slot, marks != nullptr ? &elementMarks : nullptr);
    if (!value) {
      if (DebugLevel() >= 1) {
        LogMessage(1, "The array object %s could not be resolved and was omitted.",
                   element.textForm().c_str());
      }
      continue;
    }
    if (*slot) {
      LogMessage(0, "Error: %s", (*slot)->description.c_str());
      return std::nullopt;
    }
    if (marks != nullptr && !elementMarks.empty()) {
      marks->members.push_back(SecretMarks::Member{
          .index = resolved.size(), .key = {}, .keySpans = {}, .value = std::move(elementMarks)});
      elementMarks = SecretMarks();
    }
    resolved.push_back(std::move(*value));
  }
  return plist::Value(std::move(resolved));
}

std::optional<plist::Value> Context::resolveVariablesInDictionary(
    const plist::Dictionary& dictionary, std::string_view rulesFile, ErrorSlot* error,
    SecretMarks* marks) {
  if (marks != nullptr) *marks = SecretMarks();
  if (dictionary.empty()) return std::nullopt;
  ErrorSlot local;
  ErrorSlot* slot = error != nullptr ? error : &local;
  if (mResolveDepth >= kMaxCollectionDepth) {
    *slot = DepthError();
    return std::nullopt;
  }
  DepthGuard guard(mResolveDepth);

  std::vector<plist::Dictionary::Entry> entries;
  entries.reserve(dictionary.size());
  for (const auto& [key, value] : dictionary) {
    SecretMarks valueMarks;
    SecretSpans keySpans;
    std::optional<plist::Value> resolvedValue =
        resolveVariablesInObject(value, rulesFile, slot, marks != nullptr ? &valueMarks : nullptr);
    if (!resolvedValue) {
      LogMessage(0, "The dictionary value %s could not be resolved", value.textForm().c_str());
    }
    if (*slot) {
      LogMessage(0, "Error: %s", (*slot)->description.c_str());
      return std::nullopt;
    }
    std::optional<plist::Value> resolvedKey =
        resolveVariablesInString(key, rulesFile, slot, marks != nullptr ? &keySpans : nullptr);
    if (!resolvedKey) {
      std::string message =
          FillPlaceholders(LocalizedString("The dictionary key %@ could not be resolved"), {key});
      LogMessage(0, "%s", message.c_str());
      *slot = SubstitutionError{.description = std::move(message)};
      return std::nullopt;
    }
    if (*slot) {
      LogMessage(0, "Error: %s", (*slot)->description.c_str());
      return std::nullopt;
    }
    if (!resolvedValue) continue;
    // A key that was one whole reference to a non-string value is keyed by its text form.
    std::string newKey = resolvedKey->textForm();
    if (marks != nullptr) {
      // A later entry under the same key replaces the earlier one, and its marks with it.
      std::erase_if(marks->members,
                    [&](const SecretMarks::Member& member) { return member.key == newKey; });
      if (!keySpans.empty() || !valueMarks.empty()) {
        marks->members.push_back(SecretMarks::Member{.index = 0,
                                                     .key = newKey,
                                                     .keySpans = std::move(keySpans),
                                                     .value = std::move(valueMarks)});
      }
    }
    entries.emplace_back(std::move(newKey), std::move(*resolvedValue));
  }
  // Two keys that resolve alike keep the later value, in the place of the first.
  return plist::Value(plist::Dictionary::FromEntries(std::move(entries)));
}

std::optional<plist::Value> Context::resolveVariablesInObject(const plist::Value& value,
                                                              std::string_view rulesFile,
                                                              ErrorSlot* error,
                                                              SecretMarks* marks) {
  if (const plist::Array* array = value.asArray()) {
    return resolveVariablesInArray(*array, rulesFile, error, marks);
  }
  if (const plist::Dictionary* dictionary = value.asDictionary()) {
    return resolveVariablesInDictionary(*dictionary, rulesFile, error, marks);
  }
  if (marks != nullptr) *marks = SecretMarks();
  SecretSpans* spans = marks != nullptr ? &marks->text : nullptr;
  // Numbers, booleans, dates and data come back as the substitution of their text form.
  if (const std::string* text = value.asString()) {
    return resolveVariablesInString(*text, rulesFile, error, spans);
  }
  return resolveVariablesInString(value.textForm(), rulesFile, error, spans);
}

}  // namespace tarvod
