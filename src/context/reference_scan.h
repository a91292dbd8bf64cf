// How a text's "${name}" references are read: a backslash escapes the next "$" or "}", "${"
// opens a reference, a "}" closes the innermost one open, anything else is text. The one scan
// behind the substitution and the rules check, so that what the check reports is what the
// substitution does. Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tarvod {

// References open at once; one more is the nesting error and ends the scan.
inline constexpr size_t kMaxOpenReferences = 5;

enum class ReferenceToken {
  kText,     // bytes taken as they are (a backslash is one such token of its own)
  kOpen,     // the "${" of a reference
  kClose,    // the "}" of the innermost open reference
  kTooDeep,  // a "${" past kMaxOpenReferences: the scan ends with it
};

// Calls visit(token, position, length) for each token of text in order; visit returns false
// to end the scan. Returns how many references were still open where the scan ended.
template <typename Visit>
size_t ScanReferences(std::string_view text, Visit&& visit) {
  size_t open = 0;
  bool escaped = false;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '$' && !escaped && i + 1 < n && text[i + 1] == '{') {
      if (open == kMaxOpenReferences) {
        visit(ReferenceToken::kTooDeep, i, size_t{2});
        return open;
      }
      ++open;
      if (!visit(ReferenceToken::kOpen, i, size_t{2})) return open;
      i += 2;
      continue;
    }
    if (c == '\\') {
      escaped = !escaped;
      if (!visit(ReferenceToken::kText, i, size_t{1})) return open;
      ++i;
      continue;
    }
    if (c == '}' && !escaped && open > 0) {
      --open;
      if (!visit(ReferenceToken::kClose, i, size_t{1})) return open;
      escaped = false;
      ++i;
      continue;
    }
    // Plain text up to the next character that may matter, in one token.
    size_t next = text.find_first_of("$\\}", i + 1);
    if (next == std::string_view::npos) next = n;
    if (!visit(ReferenceToken::kText, i, next - i)) return open;
    escaped = false;
    i = next;
  }
  return open;
}

// Whether text is one plain reference: "${name}" with no "$", "{", "}" or backslash in the
// name, which the scan reads as one reference to name.
inline bool IsOnePlainReference(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("${") || !text.ends_with('}')) return false;
  const std::string_view name = text.substr(2, text.size() - 3);
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '$' || c == '{' || c == '}' || c == '\\'; });
}

}  // namespace tarvod
