/*
 * Implements the property-list value model. A Value holds one kind: string, integer, real,
 * boolean, date, data, array or dictionary. Dictionaries sit behind a box that owns a heap
 * allocation and keep their key/value entries in insertion order with unique keys. Lenient
 * conversions turn any Value into a number, integer or boolean, parsing leading numbers out of
 * strings and clamping overflow rather than failing. Dates count seconds from a 2001 reference and
 * are parsed from, and formatted to, fixed-width text. A describer writes nested values as
 * indented, bracketed text, and heap-size estimators walk the same tree recursively.
 */
#include "plist/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unordered_map>

namespace plist {

namespace internal {
// Every constructor leaves p_ owning a Dictionary, so get() and operator== can dereference it
// without a check.
DictionaryBox::DictionaryBox() : p_(std::make_unique<Dictionary>()) {}
DictionaryBox::DictionaryBox(Dictionary d) : p_(std::make_unique<Dictionary>(std::move(d))) {}
// A copy is deep: the whole dictionary, nested values included, is duplicated into a new
// allocation.
DictionaryBox::DictionaryBox(const DictionaryBox& other)
    : p_(std::make_unique<Dictionary>(*other.p_)) {}
DictionaryBox::DictionaryBox(DictionaryBox&& other) noexcept
    : p_(std::exchange(other.p_, nullptr)) {
  // If the source's pointer was already null, this box still gets a fresh empty dictionary instead
  // of adopting the null.
  if (!p_) p_ = std::make_unique<Dictionary>();
}
DictionaryBox& DictionaryBox::operator=(const DictionaryBox& other) {
  // Skipping self-assignment matters because the new allocation would replace p_ while *other.p_
  // is still being read.
  if (this != &other) p_ = std::make_unique<Dictionary>(*other.p_);
  return *this;
}
DictionaryBox& DictionaryBox::operator=(DictionaryBox&& other) noexcept {
  // Swapping leaves the source holding this box's former dictionary, which is freed when the
  // source is destroyed.
  std::swap(p_, other.p_);
  return *this;
}
DictionaryBox::~DictionaryBox() = default;
// Compares dictionary contents, not pointers, so two separately allocated boxes with equal entries
// are equal.
bool DictionaryBox::operator==(const DictionaryBox& other) const { return *p_ == *other.p_; }
}  // namespace internal

// The variant stores only the box, and the Dictionary itself is reached through the box's heap
// allocation.
Value::Value(Dictionary d) : v_(internal::DictionaryBox(std::move(d))) {}

const Dictionary* Value::asDictionary() const {
  auto* box = std::get_if<internal::DictionaryBox>(&v_);
  return box ? &box->get() : nullptr;
}
Dictionary* Value::asDictionary() {
  auto* box = std::get_if<internal::DictionaryBox>(&v_);
  return box ? &box->get() : nullptr;
}
// Unlike asDictionary, this throws std::bad_variant_access when the value is not a dictionary.
const Dictionary& Value::dictionary() const { return std::get<internal::DictionaryBox>(v_).get(); }
Dictionary& Value::dictionary() { return std::get<internal::DictionaryBox>(v_).get(); }

namespace {

// White space and line breaks beyond ASCII, in UTF-8: the Unicode space separators, the
// next-line character and the line and paragraph separators.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where the text starts once its leading white space is skipped.
size_t SkipSpace(std::string_view text) {
  // Each step advances by one ASCII byte or by the full UTF-8 length of a Unicode space, so i
  // always lands on a character boundary.
  size_t i = 0;
  while (const size_t length = SpaceLength(text.substr(i), false)) i += length;
  return i;
}

// The decimal exponent of the first significant digit of a number text that from_chars found
// out of range ("0.00123e-400" gives -403): with it, overflow and underflow are told apart
// by the value the text spells rather than by how the exponent is written.
int64_t DecimalExponent(std::string_view text) {
  // Example "123e400": position counts digits after the first significant one, giving 2, and the
  // exponent adds 400 for 402, which marks an overflow.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  int64_t position = 0;
  bool significant = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (significant) {
      ++position;
    } else if (text[i] != '0') {
      significant = true;
    }
  }
  // Fraction digits set position only when no significant digit came before them, so "5.001" keeps
  // position 0 from the integer part.
  if (i < text.size() && text[i] == '.') {
    int64_t place = 0;
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      --place;
      if (!significant && text[i] != '0') {
        significant = true;
        position = place;
      }
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Saturates far beyond any double's range, long before int64 would overflow.
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Once the exponent reaches a billion, further digits are read but ignored.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

// Converts by truncation toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN maps to 0 and values
// past either end clamp to that end.
int64_t ClampToInt64(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, so this test catches every double that would not fit;
  // -2^63 is exact and still fits.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// Returns how many bytes one white-space character takes at the start, or at the end when atEnd is
// set, or 0 when there is none there.
size_t SpaceLength(std::string_view text, bool atEnd) {
  if (text.empty()) return 0;
  // ASCII space, tab, newline, vertical tab, form feed and carriage return take one byte and are
  // tested before the longer UTF-8 sequences.
  if (IsAsciiSpace(atEnd ? text.back() : text.front())) return 1;
  for (const std::string_view space : kUnicodeSpaces) {
    if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Only ASCII letters change, so bytes of multi-byte UTF-8 characters pass through untouched.
std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view TrimSpace(std::string_view text) {
  while (const size_t length = SpaceLength(text, false)) text.remove_prefix(length);
  while (const size_t length = SpaceLength(text, true)) text.remove_suffix(length);
  return text;
}

// Reads the longest number prefix after white space and ignores the rest, so "  -2.5e3kg" gives
// -2500 and "abc" gives 0.
double LeadingNumber(std::string_view text) {
  size_t i = SkipSpace(text);
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  // Text with no digits, such as "+", "." or "", gives 0; this early return also means text[from]
  // below lies inside the view.
  if (digits == 0) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    // An exponent marker counts only when digits follow, so "7e" and "7e+" read as 7.
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  // from_chars does not take a leading '+'.
  size_t from = start;
  if (text[from] == '+') ++from;
  double result = 0;
  auto [ptr, ec] = std::from_chars(text.data() + from, text.data() + i, result);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity of the right sign, underflow as zero. Every value from the
    // smallest subnormal up to the largest double is in range, so a first significant digit
    // at 10^0 or above means overflow.
    const bool negative = text[from] == '-';
    // "1e-400" has its first significant digit at 10^-400 and reads as 0, while "-1e400" reads as
    // negative infinity.
    if (DecimalExponent(text.substr(from, i - from)) < 0) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  (void)ptr;
  return result;
}

// Reads an optional sign and decimal digits after white space and stops at anything else, so "3.9"
// gives 3 and "x" gives 0.
int64_t LeadingInteger(std::string_view text) {
  size_t i = SkipSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Once adding this digit would exceed uint64, the flag is set and the remaining digits are
    // consumed without changing magnitude.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  // The negative limit is one larger, so "-9223372036854775808" parses to exactly INT64_MIN, while
  // the same digits without a minus clamp to INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Negating in unsigned arithmetic before the cast avoids negating 2^63 as a signed value.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

double Value::numberValue() const {
  switch (kind()) {
    case Kind::kInteger:
      return static_cast<double>(integer());
    case Kind::kReal:
      return real();
    case Kind::kBoolean:
      return boolean() ? 1.0 : 0.0;
    case Kind::kDate:
      // A date reads as its seconds since the 2001 reference, fraction included.
      return date().secondsSince2001;
    case Kind::kString:
      return LeadingNumber(string());
    default:
      // Data, arrays and dictionaries have no numeric reading and give 0.
      return 0.0;
  }
}

int64_t Value::integerValue() const {
  switch (kind()) {
    case Kind::kInteger:
      return integer();
    case Kind::kReal:
      // Real values and dates go through the clamp, so NaN gives 0 and huge magnitudes saturate
      // instead of overflowing.
      return ClampToInt64(real());
    case Kind::kBoolean:
      return boolean() ? 1 : 0;
    case Kind::kDate:
      return ClampToInt64(date().secondsSince2001);
    case Kind::kString:
      return LeadingInteger(string());
    default:
      return 0;
  }
}

bool Value::boolValue() const {
  switch (kind()) {
    case Kind::kBoolean:
      return boolean();
    case Kind::kInteger:
      return integer() != 0;
    case Kind::kReal:
      return real() != 0.0;
    case Kind::kString: {
      const std::string& s = string();
      const size_t i = SkipSpace(s);
      // A first non-space letter of y or t in either case means true, so "yes" and "True" are
      // true; only that letter is examined.
      if (i < s.size() && (s[i] == 'Y' || s[i] == 'y' || s[i] == 'T' || s[i] == 't')) return true;
      // Otherwise the leading integer decides, so " 12" is true, while "no" and "0.5" are false
      // because they parse to 0.
      return LeadingInteger(s) != 0;
    }
    default:
      return false;
  }
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kDictionary:
      return dictionary() == other.dictionary();
    case Kind::kReal:
      // NaN is treated as equal to NaN so a value compares equal to its own copy; 0.0 and -0.0 are
      // also equal through ==.
      return real() == other.real() || (std::isnan(real()) && std::isnan(other.real()));
    default:
      return v_ == other.v_;
  }
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  // Going through set makes a repeated key overwrite the earlier value while keeping the position
  // where the key first appeared.
  for (const auto& [key, value] : entries) set(key, value);
}

// Up to this many entries, FromEntries finds repeated keys without a hash table.
constexpr size_t kLinearFromEntries = 16;

// Builds the same result as repeated set calls: for a repeated key the last value wins, at the
// key's first position.
Dictionary Dictionary::FromEntries(std::vector<Entry> entries) {
  Dictionary result;
  // Reserving the full input size means later emplace_back calls never reallocate, even when no
  // key repeats.
  result.entries_.reserve(entries.size());
  if (entries.size() <= kLinearFromEntries) {
    // Few keys (every usual event): looking back through them costs less than a hash table.
    for (auto& entry : entries) {
      // The scan is quadratic, but with at most 16 entries it needs at most 120 key comparisons.
      Value* taken = result.find(entry.first);
      if (taken) {
        *taken = std::move(entry.second);
      } else {
        result.entries_.emplace_back(std::move(entry.first), std::move(entry.second));
      }
    }
    return result;
  }
  // Positions of the keys already taken. The views point into result.entries_, whose storage
  // was reserved above and so never moves.
  std::unordered_map<std::string_view, size_t> positions;
  positions.reserve(entries.size());
  for (auto& entry : entries) {
    auto it = positions.find(entry.first);
    if (it != positions.end()) {
      // The key stays at its first position and only the value is replaced, matching the
      // small-input path.
      result.entries_[it->second].second = std::move(entry.second);
      continue;
    }
    result.entries_.emplace_back(std::move(entry.first), std::move(entry.second));
    // The view is taken from the moved-in key stored in entries_, not from entry.first, which is
    // now moved-from.
    positions.emplace(result.entries_.back().first, result.entries_.size() - 1);
  }
  return result;
}

// A linear scan that returns the first entry with an exactly matching key; lookups cost time
// proportional to the number of entries.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const std::string* Dictionary::findString(std::string_view key) const {
  const Value* v = find(key);
  // Each typed lookup returns null both when the key is absent and when its value has another
  // kind.
  return v ? v->asString() : nullptr;
}
const Array* Dictionary::findArray(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asArray() : nullptr;
}
const Dictionary* Dictionary::findDictionary(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asDictionary() : nullptr;
}
Dictionary* Dictionary::findDictionary(std::string_view key) {
  Value* v = find(key);
  return v ? v->asDictionary() : nullptr;
}

void Dictionary::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // New keys are appended, so iteration order is the order keys were first inserted.
  entries_.emplace_back(std::string(key), std::move(value));
}

bool Dictionary::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  // Erasing from the vector keeps the remaining entries in their order.
  entries_.erase(it);
  return true;
}

std::vector<std::string> Dictionary::sortedKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& entry : entries_) keys.push_back(entry.first);
  // Sorted by plain byte comparison, so "B" comes before "a".
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool IsFormattableDate(Date date) {
  // Flooring first makes -0.5 count as the second before the reference instant rather than the
  // instant itself.
  const double seconds = std::floor(date.secondsSince2001) + kUnixTimeOfReferenceDate;
  // 0001-01-01 00:00:00 to 9999-12-31 23:59:59 UTC, in Unix seconds; NaN fails both.
  return seconds >= -62135596800.0 && seconds <= 253402300799.0;
}

std::string FormatDate(Date date, bool localTime) {
  // Whole seconds since 2001 first, as the XML writer takes them: the shift to 1970 would
  // round away a fraction too small for its magnitude (-1e-9 would show as 00:00:00).
  double seconds = std::floor(date.secondsSince2001) + kUnixTimeOfReferenceDate;
  // Dates outside the four-digit-year range, NaN and infinity all format as the reference instant.
  if (!IsFormattableDate(date)) seconds = kUnixTimeOfReferenceDate;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localTime) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  // tm_gmtoff is the local zone's offset east of UTC in seconds; with UTC formatting the suffix is
  // always "+0000".
  const long offset = localTime ? tm.tm_gmtoff : 0;
  const long absOffset = offset < 0 ? -offset : offset;
  char buffer[64];
  // An offset of -19800 seconds gives absOffset 19800 and the suffix "-0530" (5 hours, 30
  // minutes).
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset < 0 ? '-' : '+', absOffset / 3600, (absOffset % 3600) / 60);
  return buffer;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counting years from March puts the leap day at the end of the year, so the month-to-day
  // formula needs no leap case.
  year -= month <= 2 ? 1 : 0;
  // One era is 400 Gregorian years, or 146097 days, and the adjustment makes division round toward
  // minus infinity for negative years.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Maps March to 0 through February to 11; March 1 gives day 0 and January 1 gives (153*10+2)/5 =
  // 306.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 (era 4, year of era 369,
  // day of era 135080) gives 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12 here, which ParseDate checks before calling.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at `text[at]`; -1 when they are not all digits.
int FixedDigits(std::string_view text, size_t at, size_t count) {
  int result = 0;
  for (size_t i = at; i < at + count; ++i) {
    // A position past the end counts as a non-digit, so short text yields -1 rather than reading
    // out of range.
    if (i >= text.size() || !IsDigit(text[i])) return -1;
    result = result * 10 + (text[i] - '0');
  }
  return result;
}

}  // namespace

std::optional<Date> ParseDate(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS +HHMM" or "YYYY-MM-DDTHH:MM:SSZ"
  const bool formatted = text.size() == 25 && text[10] == ' ' && text[19] == ' ' &&
                         (text[20] == '+' || text[20] == '-');
  // Both forms share one layout for the date and time fields, so positions 0 to 18 are checked the
  // same way.
  const bool xml = text.size() == 20 && text[10] == 'T' && text[19] == 'Z';
  if (!formatted && !xml) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const int year = FixedDigits(text, 0, 4);
  const int month = FixedDigits(text, 5, 2);
  const int day = FixedDigits(text, 8, 2);
  const int hour = FixedDigits(text, 11, 2);
  const int minute = FixedDigits(text, 14, 2);
  const int second = FixedDigits(text, 17, 2);
  // A failed FixedDigits returns -1, which fails these range checks too; year 0, February 29 of a
  // non-leap year and second 60 are all rejected.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  int64_t offset = 0;
  if (formatted) {
    const int offsetHours = FixedDigits(text, 21, 2);
    const int offsetMinutes = FixedDigits(text, 23, 2);
    if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The offset is the zone's lead over UTC, so "+0130" gives 5400 seconds, which are subtracted
    // below to reach UTC.
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[20] == '-' ? -1 : 1);
  }
  const int64_t unixSeconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The Unix seconds are rebased onto the 2001 reference that Date counts from.
  return Date{static_cast<double>(unixSeconds) - kUnixTimeOfReferenceDate};
}

// Returns the byte length of one well-formed UTF-8 sequence at the start of text, or 0 for empty,
// malformed or truncated input.
size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // Lead bytes 0xC0 and 0xC1 could only encode overlong two-byte forms, and 0xF5 and above would
  // exceed U+10FFFF, so those fall to the else branch and are rejected.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // "\xE0\x80\x80" is rejected because a second byte below 0xA0 would encode a character that
    // fits in two bytes.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Only the second byte has a narrowed range; any later bytes must simply be continuation bytes
  // from 0x80 to 0xBF.
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// Empty text counts as valid; ASCII bytes are skipped one at a time without the full sequence
// check.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The byte count follows the code point's range; U+00E9 becomes 0xC3 (0xC0 | 3) followed by 0xA9
// (0x80 | 0x29).
void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

namespace {

std::string FormatReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back to the same double, so 1.0
  // becomes "1"; if it fails, the result is empty.
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, ec == std::errc() ? ptr : buffer);
}

std::string FormatData(const Data& data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (size_t i = 0; i < data.size(); ++i) {
    // Bytes are grouped four at a time, so five bytes 01 02 03 04 05 print as <01020304 05>.
    if (i > 0 && i % 4 == 0) out += ' ';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  out += '>';
  return out;
}

bool IsWordStart(char c) {
  // A word may start with '/' but never with a digit or '-', so numeric-looking strings are always
  // quoted.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c == '/';
}
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c) || c == '.' || c == '-' || c == ':'; }

// A string is written bare only when the reader cannot take it for anything else.
bool IsPlainWord(const std::string& s) {
  if (s.empty() || !IsWordStart(s[0])) return false;
  // These words would read back as a boolean or a special real instead of a string.
  if (s == "true" || s == "false" || s == "nan" || s == "inf") return false;
  // "//" and "/*" would start a comment where a value is expected.
  if (s.starts_with("//")) return false;
  // The binary property list's magic would make the whole text read back as a binary list.
  if (s.starts_with("bplist")) return false;
  return std::all_of(s.begin(), s.end(), IsWordChar);
}

void AppendQuoted(std::string& out, const std::string& s) {
  if (IsPlainWord(s)) {
    out += s;
    return;
  }
  AppendEscapedString(out, s);
}

// Each nesting level adds four spaces.
void AppendIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 4, ' '); }

// Iterative over containers would need an explicit stack; values built by our readers are
// bounded in depth (see codec.h), so plain recursion is safe here.
void AppendDescription(std::string& out, const Value& value, int depth) {
  switch (value.kind()) {
    case Value::Kind::kString:
      AppendQuoted(out, value.string());
      break;
    case Value::Kind::kInteger:
      out += std::to_string(value.integer());
      break;
    case Value::Kind::kReal: {
      const double d = value.real();
      if (!std::isfinite(d)) {
        // Non-finite reals are written as <*Rnan>, <*Rinf> or <*R-inf>, since bare "nan" and "inf"
        // are reserved words.
        out += "<*R" + FormatReal(d) + ">";
      } else {
        std::string text = FormatReal(d);
        // Keeps a whole-number real looking real, so 2.0 prints as "2.0" rather than the
        // integer-like "2".
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
    case Value::Kind::kBoolean:
      out += value.boolean() ? "true" : "false";
      break;
    case Value::Kind::kDate:
      // Dates are written in UTC with an explicit "+0000" offset, so the text does not depend on
      // the machine's time zone.
      out += "<*D" + FormatDate(value.date(), false) + ">";
      break;
    case Value::Kind::kData:
      out += FormatData(value.data());
      break;
    case Value::Kind::kArray: {
      const Array& array = value.array();
      if (array.empty()) {
        out += "()";
        break;
      }
      out += "(\n";
      for (size_t i = 0; i < array.size(); ++i) {
        AppendIndent(out, depth + 1);
        AppendDescription(out, array[i], depth + 1);
        // Items are separated by commas with none after the last, while dictionary entries below
        // each end with a semicolon.
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      AppendIndent(out, depth);
      out += ')';
      break;
    }
    case Value::Kind::kDictionary: {
      const Dictionary& dictionary = value.dictionary();
      if (dictionary.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      // Entries are written in stored order, not sorted.
      for (const auto& [key, item] : dictionary) {
        AppendIndent(out, depth + 1);
        AppendQuoted(out, key);
        out += " = ";
        AppendDescription(out, item, depth + 1);
        out += ";\n";
      }
      AppendIndent(out, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

// Wraps text in double quotes; bytes 0x80 and above pass through unchanged, so UTF-8 text stays
// readable.
void AppendEscapedString(std::string& out, std::string_view text) {
  out += '"';
  // Runs of characters that need no escape are appended whole.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    // Printable ASCII and every byte above 0x7F count as plain; DEL, the quote and the backslash
    // do not.
    for (int u = 0x20; u < 256; ++u) plain[u] = u != 0x7F && u != '"' && u != '\\';
    return plain;
  }();
  const auto plain = [](char c) { return kPlain[static_cast<unsigned char>(c)]; };
  while (!text.empty()) {
    size_t run = 0;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.data(), run);
    text.remove_prefix(run);
    if (text.empty()) break;
    const char c = text.front();
    text.remove_prefix(1);
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string Describe(const Value& value) {
  std::string out;
  AppendDescription(out, value, 0);
  return out;
}

// Produces the same layout AppendDescription gives a dictionary at depth 0.
std::string Describe(const Dictionary& dictionary) {
  // Copying would double the cost of every event print; wrap without copying instead.
  std::string out;
  if (dictionary.empty()) return "{}";
  out += "{\n";
  for (const auto& [key, item] : dictionary) {
    AppendIndent(out, 1);
    AppendQuoted(out, key);
    out += " = ";
    AppendDescription(out, item, 1);
    out += ";\n";
  }
  out += '}';
  return out;
}

const char* KindName(const Value& value) {
  // The tests run in order and the first that holds names the kind; anything that passes none is
  // reported as data.
  if (value.isString()) return "string";
  if (value.isBoolean()) return "boolean";
  if (value.isInteger()) return "integer";
  if (value.isNumber()) return "real";
  if (value.isArray()) return "array";
  if (value.isDictionary()) return "dictionary";
  if (value.isDate()) return "date";
  return "data";
}

// Unlike Describe, a string comes back raw, without quotes or escapes, and a date in UTC without
// the <*D> wrapper.
std::string Value::textForm() const {
  switch (kind()) {
    case Kind::kString:
      return string();
    case Kind::kInteger:
      return std::to_string(integer());
    case Kind::kReal:
      return FormatReal(real());
    case Kind::kBoolean:
      return boolean() ? "true" : "false";
    case Kind::kDate:
      return FormatDate(date(), false);
    default:
      // Data, arrays and dictionaries fall back to the full description.
      return Describe(*this);
  }
}

namespace {

size_t DictionaryOwnedBytes(const Dictionary& dictionary) {
  // Sizes the entry vector by its element count, then adds each key's string storage and each
  // value's nested allocations.
  size_t bytes = AllocationBytes(dictionary.size() * sizeof(Dictionary::Entry));
  for (const auto& [key, value] : dictionary) {
    bytes += StringHeapBytes(key.size()) + OwnedHeapBytes(value);
  }
  return bytes;
}

}  // namespace

// Integers, reals, booleans and dates own no heap storage beyond the Value itself and count as 0.
size_t OwnedHeapBytes(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return StringHeapBytes(value.string().size());
    case Value::Kind::kData:
      return AllocationBytes(value.data().size());
    case Value::Kind::kArray: {
      // The array's element buffer is sized from its item count, and each item's own allocations
      // are added recursively.
      size_t bytes = AllocationBytes(value.array().size() * sizeof(Value));
      for (const Value& item : value.array()) bytes += OwnedHeapBytes(item);
      return bytes;
    }
    case Value::Kind::kDictionary:
      // The dictionary itself lives in an allocation of its own (DictionaryBox).
      return AllocationBytes(sizeof(Dictionary)) + DictionaryOwnedBytes(value.dictionary());
    default:
      return 0;
  }
}

// Adds the Value object itself to what it owns; the Dictionary overload does the same for a
// dictionary.
size_t HeapBytes(const Value& value) { return sizeof(Value) + OwnedHeapBytes(value); }

size_t HeapBytes(const Dictionary& dictionary) {
  return sizeof(Dictionary) + DictionaryOwnedBytes(dictionary);
}

}  // namespace plist
