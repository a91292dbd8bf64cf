/*
 * Parses JSON text into a property-list Value, using one JsonReader per call: ReadJson builds it
 * and calls document, which drives the recursive parseValue, parseObject and parseArray, with
 * parseString and parseNumber for scalars. All methods share one cursor, mPos, which only moves
 * forward, and one message, mError. A failing method records its message through fail and returns
 * nullopt, and each caller passes nullopt straight up without moving mPos back, so the reported
 * byte is where reading stopped. Null travels up as a flag beside its value so that containers can
 * drop it.
 */
#include "plist/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace plist {
namespace {

// A recursive-descent reader. Null has no property-list form: parseValue reports it through
// *isNull and the container leaves it out.
class JsonReader {
 public:
  // maxDepth counts the arrays and objects that may nest; 0 refuses any container, even at the top
  // level.
  JsonReader(std::string_view text, int maxDepth) : mText(text), mMaxDepth(maxDepth) {}

  // Returns the value, or nullopt with *why set; *why is written only on failure.
  std::optional<Value> document(std::string* why) {
    bool isNull = false;
    std::optional<Value> value = parseValue(0, &isNull);
    if (value) {
      skipBlanks();
      // Trailing blanks are allowed but any other trailing text is an error, so "{} x" fails at
      // byte 4.
      if (mPos != mText.size()) fail("text after the JSON value");
    }
    // mPos + 1 turns the zero-based cursor into the one-based byte of the report: for "01" the
    // cursor rests at 2 after both digits, giving byte 3.
    if (!mError.empty()) {
      *why = mError + " at byte " + std::to_string(mPos + 1);
      return std::nullopt;
    }
    // Only a top-level null reaches here, because containers drop nested nulls.
    if (isNull) {
      *why = "the value is null";
      return std::nullopt;
    }
    return value;
  }

 private:
  // Keeps the first message only; returning nullopt lets callers write return fail(...).
  std::optional<Value> fail(const char* what) {
    if (mError.empty()) mError = what;
    return std::nullopt;
  }

  // Skips only the four JSON blank characters, so a form feed is left in place and then fails as
  // an unexpected character.
  void skipBlanks() {
    while (mPos < mText.size() && (mText[mPos] == ' ' || mText[mPos] == '\t' ||
                                   mText[mPos] == '\n' || mText[mPos] == '\r')) {
      ++mPos;
    }
  }

  // substr clamps at the end of the text, so a cut-off word such as "nul" simply fails to match
  // and mPos stays put.
  bool consume(std::string_view word) {
    if (mText.substr(mPos, word.size()) != word) return false;
    mPos += word.size();
    return true;
  }

  // Sets *isNull first so callers can trust it on every return. Anything that is not a container,
  // a string or a literal word goes to parseNumber, which reports it as an unexpected character.
  std::optional<Value> parseValue(int depth, bool* isNull) {
    *isNull = false;
    skipBlanks();
    if (mPos >= mText.size()) return fail("unexpected end");
    const char c = mText[mPos];
    if (c == '{' || c == '[') {
      // depth counts the containers already open around this value. With maxDepth 3, containers at
      // depths 0, 1 and 2 are read, and a fourth fails at its own bracket.
      if (depth >= mMaxDepth) return fail("nested too deeply");
      return c == '{' ? parseObject(depth + 1) : parseArray(depth + 1);
    }
    if (c == '"') {
      std::optional<std::string> text = parseString();
      if (!text) return std::nullopt;
      return Value(std::move(*text));
    }
    if (consume("true")) return Value::Boolean(true);
    if (consume("false")) return Value::Boolean(false);
    if (consume("null")) {
      *isNull = true;
      // This empty Value only stands beside the flag; it never reaches a container or the caller
      // of document.
      return Value();
    }
    return parseNumber();
  }

  std::optional<Value> parseObject(int depth) {
    ++mPos;  // '{'
    std::vector<Dictionary::Entry> entries;
    skipBlanks();
    if (mPos < mText.size() && mText[mPos] == '}') {
      ++mPos;
      return Value(Dictionary());
    }
    for (;;) {
      skipBlanks();
      // Runs after a comma too, so a trailing comma as in {"a": 1,} fails here.
      if (mPos >= mText.size() || mText[mPos] != '"') return fail("expected a member name");
      std::optional<std::string> key = parseString();
      if (!key) return std::nullopt;
      skipBlanks();
      if (mPos >= mText.size() || mText[mPos] != ':') return fail("expected ':'");
      ++mPos;
      bool isNull = false;
      std::optional<Value> member = parseValue(depth, &isNull);
      if (!member) return std::nullopt;
      // A null member is left out, and its key is discarded with it.
      if (!isNull) entries.emplace_back(std::move(*key), std::move(*member));
      skipBlanks();
      if (mPos < mText.size() && mText[mPos] == ',') {
        ++mPos;
        continue;
      }
      if (mPos < mText.size() && mText[mPos] == '}') {
        ++mPos;
        return Value(Dictionary::FromEntries(std::move(entries)));
      }
      return fail("expected ',' or '}'");
    }
  }

  std::optional<Value> parseArray(int depth) {
    ++mPos;  // '['
    Array items;
    skipBlanks();
    if (mPos < mText.size() && mText[mPos] == ']') {
      ++mPos;
      return Value(std::move(items));
    }
    for (;;) {
      bool isNull = false;
      std::optional<Value> item = parseValue(depth, &isNull);
      if (!item) return std::nullopt;
      if (!isNull) items.push_back(std::move(*item));
      skipBlanks();
      if (mPos < mText.size() && mText[mPos] == ',') {
        ++mPos;
        continue;
      }
      if (mPos < mText.size() && mText[mPos] == ']') {
        ++mPos;
        return Value(std::move(items));
      }
      return fail("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits of either case. mPos has already moved past a bad digit, so the
  // reported byte is the one after it.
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

  std::optional<std::string> parseString() {
    ++mPos;  // '"'
    std::string out;
    while (mPos < mText.size()) {
      const char c = mText[mPos];
      if (c == '"') {
        ++mPos;
        return out;
      }
      // Raw bytes below 0x20 are refused. The unsigned cast keeps bytes 0x80 and up out of this
      // test, so they reach the UTF-8 check.
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("control character in a string");
        return std::nullopt;
      }
      if (c != '\\') {
        // Copies one whole UTF-8 sequence at a time; a length of 0 marks an invalid sequence at
        // mPos.
        const size_t length = Utf8SequenceLength(mText.substr(mPos));
        if (length == 0) {
          fail("invalid UTF-8 in a string");
          return std::nullopt;
        }
        out.append(mText.substr(mPos, length));
        mPos += length;
        continue;
      }
      // A backslash as the last byte ends the loop and is reported as an unterminated string.
      if (++mPos >= mText.size()) break;
      const char escaped = mText[mPos++];
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          out += escaped;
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
          if (!code) {
            fail("bad \\u escape");
            return std::nullopt;
          }
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            std::optional<uint32_t> low;
            if (consume("\\u")) low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
              fail("unpaired surrogate");
              return std::nullopt;
            }
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
            fail("unpaired surrogate");
            return std::nullopt;
          }
          AppendUtf8(out, *code);
          break;
        }
        default:
          fail("bad escape");
          return std::nullopt;
      }
    }
    fail("unterminated string");
    return std::nullopt;
  }

  std::optional<Value> parseNumber() {
    const size_t start = mPos;
    bool integral = true;
    if (mPos < mText.size() && mText[mPos] == '-') ++mPos;
    // Advances over decimal digits and returns how many there were.
    const auto digits = [&] {
      const size_t from = mPos;
      while (mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9') ++mPos;
      return mPos - from;
    };
    const size_t intStart = mPos;
    if (digits() == 0) return fail("unexpected character");
    // intStart is past any minus sign, so both 01 and -01 are refused while a lone 0 or -0 is
    // kept.
    if (mText[intStart] == '0' && mPos - intStart > 1) return fail("leading zero in a number");
    if (mPos < mText.size() && mText[mPos] == '.') {
      integral = false;
      ++mPos;
      if (digits() == 0) return fail("no digits after '.'");
    }
    if (mPos < mText.size() && (mText[mPos] == 'e' || mText[mPos] == 'E')) {
      integral = false;
      ++mPos;
      if (mPos < mText.size() && (mText[mPos] == '+' || mText[mPos] == '-')) ++mPos;
      if (digits() == 0) return fail("no digits in the exponent");
    }
    const std::string text(mText.substr(start, mPos - start));
    // Cleared first because strtoll sets errno only on failure; a stale value would send a valid
    // integer to strtod.
    errno = 0;
    // A number is an integer only when it has no fraction and no exponent. If strtoll overflows,
    // errno is set and the text falls through to strtod, so 9223372036854775808 becomes a real.
    if (integral) {
      char* end = nullptr;
      const long long n = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0) return Value::Integer(n);
      errno = 0;
    }
    const double d = std::strtod(text.c_str(), nullptr);
    // strtod returns an infinity for 1e999, which is refused rather than kept as a real.
    if (!std::isfinite(d)) return fail("number out of range");
    return Value::Real(d);
  }

  std::string_view mText;
  const int mMaxDepth;
  size_t mPos = 0;
  std::string mError;
};

}  // namespace

std::optional<Value> ReadJson(std::string_view text, int maxDepth, std::string* error) {
  return JsonReader(text, maxDepth).document(error);
}

}  // namespace plist
