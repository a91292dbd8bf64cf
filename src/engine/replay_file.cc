// Reading replay files: a small JSON reader of our own and the property-list reader.

#include "engine/replay_file.h"

#include <cerrno>
#include <cstdlib>

#include "plist/codec.h"

namespace tarvod {
namespace {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : mText(text) {}

  std::optional<plist::Value> document(std::string* error) {
    std::optional<plist::Value> value = this->value(0);
    if (value) {
      skipSpace();
      if (mPos != mText.size()) value = fail("text after the value");
    }
    if (!value) *error = mError + " at byte " + std::to_string(mPos + 1);
    return value;
  }

 private:
  // nullopt: malformed; a value "absent" (JSON null) is marked by mNull.
  std::optional<plist::Value> fail(const char* why) {
    if (mError.empty()) mError = why;
    return std::nullopt;
  }
  void skipSpace() {
    while (mPos < mText.size() && (mText[mPos] == ' ' || mText[mPos] == '\t' ||
                                   mText[mPos] == '\n' || mText[mPos] == '\r')) {
      ++mPos;
    }
  }
  bool literal(std::string_view word) {
    if (mText.substr(mPos, word.size()) != word) return false;
    mPos += word.size();
    return true;
  }

  std::optional<plist::Value> value(int depth) {
    if (depth > kMaxJsonDepth) return fail("nested too deep");
    skipSpace();
    mNull = false;
    if (mPos >= mText.size()) return fail("unexpected end");
    const char c = mText[mPos];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::optional<std::string> text = string();
      if (!text) return std::nullopt;
      return plist::Value(std::move(*text));
    }
    if (literal("true")) return plist::Value::Boolean(true);
    if (literal("false")) return plist::Value::Boolean(false);
    if (literal("null")) {
      mNull = true;
      return plist::Value();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail("unexpected character");
  }

  std::optional<plist::Value> object(int depth) {
    ++mPos;
    std::vector<plist::Dictionary::Entry> entries;
    skipSpace();
    if (mPos < mText.size() && mText[mPos] == '}') {
      ++mPos;
      return plist::Value(plist::Dictionary());
    }
    for (;;) {
      skipSpace();
      if (mPos >= mText.size() || mText[mPos] != '"') return fail("expected a key");
      std::optional<std::string> key = string();
      if (!key) return std::nullopt;
      skipSpace();
      if (mPos >= mText.size() || mText[mPos] != ':') return fail("expected ':'");
      ++mPos;
      std::optional<plist::Value> element = value(depth + 1);
      if (!element) return std::nullopt;
      if (!mNull) entries.emplace_back(std::move(*key), std::move(*element));
      skipSpace();
      if (mPos < mText.size() && mText[mPos] == ',') {
        ++mPos;
        continue;
      }
      if (mPos < mText.size() && mText[mPos] == '}') {
        ++mPos;
        mNull = false;
        return plist::Value(plist::Dictionary::FromEntries(std::move(entries)));
      }
      return fail("expected ',' or '}'");
    }
  }

  std::optional<plist::Value> array(int depth) {
    ++mPos;
    plist::Array elements;
    skipSpace();
    if (mPos < mText.size() && mText[mPos] == ']') {
      ++mPos;
      return plist::Value(std::move(elements));
    }
    for (;;) {
      std::optional<plist::Value> element = value(depth + 1);
      if (!element) return std::nullopt;
      if (!mNull) elements.push_back(std::move(*element));
      skipSpace();
      if (mPos < mText.size() && mText[mPos] == ',') {
        ++mPos;
        continue;
      }
      if (mPos < mText.size() && mText[mPos] == ']') {
        ++mPos;
        mNull = false;
        return plist::Value(std::move(elements));
      }
      return fail("expected ',' or ']'");
    }
  }

  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::optional<uint32_t> hex4() {
    if (mPos + 4 > mText.size()) return std::nullopt;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = mText[mPos++];
      code <<= 4;
      if (h >= '0' && h <= '9') {
        code |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        code |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        code |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return code;
  }

  // Strings must be valid UTF-8, as property-list strings are; escapes that make an unpaired
  // surrogate are refused.
  std::optional<std::string> string() {
    ++mPos;
    std::string out;
    while (mPos < mText.size()) {
      const unsigned char c = static_cast<unsigned char>(mText[mPos]);
      if (c == '"') {
        ++mPos;
        if (!plist::IsValidUtf8(out)) {
          fail("a string that is not UTF-8");
          return std::nullopt;
        }
        return out;
      }
      if (c < 0x20) {
        fail("a control character in a string");
        return std::nullopt;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++mPos;
        continue;
      }
      if (++mPos >= mText.size()) break;
      const char e = mText[mPos++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<uint32_t> code = hex4();
          if (code && *code >= 0xD800 && *code < 0xDC00) {
            std::optional<uint32_t> low;
            if (literal("\\u")) low = hex4();
            code =
                low && *low >= 0xDC00 && *low < 0xE000
                    ? std::optional<uint32_t>(0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00))
                    : std::nullopt;
          } else if (code && *code >= 0xDC00 && *code < 0xE000) {
            code = std::nullopt;
          }
          if (!code) {
            fail("a bad \\u escape");
            return std::nullopt;
          }
          AppendUtf8(out, *code);
          break;
        }
        default:
          fail("a bad escape");
          return std::nullopt;
      }
    }
    fail("an unterminated string");
    return std::nullopt;
  }

  std::optional<plist::Value> number() {
    const size_t start = mPos;
    bool integral = true;
    if (mText[mPos] == '-') ++mPos;
    const size_t digits = mPos;
    while (mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9') ++mPos;
    if (mPos == digits || (mText[digits] == '0' && mPos - digits > 1)) return fail("a bad number");
    if (mPos < mText.size() && mText[mPos] == '.') {
      integral = false;
      const size_t fraction = ++mPos;
      while (mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9') ++mPos;
      if (mPos == fraction) return fail("a bad number");
    }
    if (mPos < mText.size() && (mText[mPos] == 'e' || mText[mPos] == 'E')) {
      integral = false;
      ++mPos;
      if (mPos < mText.size() && (mText[mPos] == '+' || mText[mPos] == '-')) ++mPos;
      const size_t exponent = mPos;
      while (mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9') ++mPos;
      if (mPos == exponent) return fail("a bad number");
    }
    const std::string text(mText.substr(start, mPos - start));
    if (integral) {
      errno = 0;
      const long long n = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) return plist::Value::Integer(n);
    }
    return plist::Value::Real(std::strtod(text.c_str(), nullptr));
  }

  std::string_view mText;
  size_t mPos = 0;
  bool mNull = false;
  std::string mError;
};

// Takes the file's own keys out of an entry; false with *error when they are malformed.
bool MakeEvent(plist::Dictionary entry, size_t line, ReplayEvent& out, std::string* error) {
  out.line = line;
  if (const plist::Value* expect = entry.find("expect")) {
    const plist::Array* names = expect->asArray();
    std::vector<std::string> list;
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
    entry.erase("expect");
  }
  if (const plist::Value* timestamp = entry.find("eventTimestamp")) {
    if (timestamp->isDate()) {
      out.timestamp = timestamp->date().secondsSince2001;
    } else if (timestamp->isInteger() || timestamp->isReal()) {
      out.timestamp = timestamp->numberValue();
    } else {
      *error = "\"eventTimestamp\" must be a number of seconds since 2001-01-01 UTC or a date";
      return false;
    }
  }
  if (!entry.contains("eventType")) {
    *error = "no \"eventType\"";
    return false;
  }
  out.event = std::move(entry);
  return true;
}

}  // namespace

std::optional<plist::Value> ParseJson(std::string_view text, std::string* error) {
  return JsonReader(text).document(error);
}

std::optional<std::vector<ReplayEvent>> ReadReplayFile(std::string_view bytes, std::string* error) {
  std::vector<ReplayEvent> events;
  size_t first = 0;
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
    if (list->array().size() > kMaxReplayEvents) {
      *error = "more than " + std::to_string(kMaxReplayEvents) + " events";
      return std::nullopt;
    }
    size_t index = 0;
    for (const plist::Value& entry : list->array()) {
      ++index;
      std::string problem;
      ReplayEvent event;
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
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view text = bytes.substr(start, end - start);
    start = end + 1;
    ++line;
    size_t lead = 0;
    while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t' || text[lead] == '\r')) {
      ++lead;
    }
    if (lead == text.size() || text[lead] == '#') continue;
    std::string problem;
    ReplayEvent event;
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
