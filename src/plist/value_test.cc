/*
 * Tests of the property-list value model: that HeapBytes stays close to what malloc spends, that
 * Describe writes each kind in the old-style text form, that FromEntries merges repeated keys,
 * that FormatDate and ParseDate round-trip and reject malformed text, that IsValidUtf8 accepts
 * only well-formed sequences, and that values convert to numbers, integers and booleans by their
 * leading text. Most tests run a table of cases through one loop.
 */
#include "plist/value.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <limits>
#include <string>

namespace plist {
namespace {

using namespace std::string_literals;

// The limits on queued events count HeapBytes, so it must be near what the allocator spends.
TEST(HeapBytes, IsWhatMallocSpendsOnTheValue) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator pads and keeps every block";
#endif
  // Large blocks are mapped apart from the heap; both count. Containers are built at their
  // exact size, as the readers build them.
  const auto inUse = [] {
    // mallinfo2 is glibc's and reports size_t fields, so large totals do not wrap.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // Measures one build. It records the heap growth while the value is created and the HeapBytes of
  // the same value, then frees the value before the next case so the cases do not add up.
  const auto spent = [&](auto build) {
    const size_t before = inUse();
    auto* value = new Value(build());
    const size_t used = inUse() - before;
    const size_t estimated = HeapBytes(*value);
    delete value;
    // The Value itself was allocated by new here, as a container's storage holds it.
    return std::pair<double, double>(
        static_cast<double>(used - AllocationBytes(sizeof(Value)) + sizeof(Value)),
        static_cast<double>(estimated));
  };
  // Sixteen bytes is one past the 15-byte in-place capacity, so each copy owns a heap block:
  // StringHeapBytes(16) = AllocationBytes(17) = (17 + 8 + 15) & ~15 = 32.
  const std::string text16(16, 's');
  const auto cases = {
      spent([&] { return Value(Array(100000, Value(text16))); }),
      spent([] { return Value(Array(100000, Value::Integer(1))); }),
      spent([] { return Value(Array(50000, Value::FromData(Data(100, 1)))); }),
      spent([&] {
        Array rows;
        // reserve stops push_back from reallocating, so the capacity ends at exactly 20000.
        rows.reserve(20000);
        for (int i = 0; i < 20000; ++i) {
          rows.push_back(Value(
              Dictionary{{"a key past sixteen bytes", Value(text16)}, {"k", Value::Integer(i)}}));
        }
        return Value(std::move(rows));
      }),
  };
  for (const auto& [used, estimated] : cases) {
    // The band is 2 % of the measured bytes: 1,000,000 measured bytes allow estimates from 980,000
    // to 1,020,000.
    EXPECT_NEAR(estimated, used, used * 0.02) << used;
  }
  // A value with nothing on the heap estimates to exactly its own Value: an integer, and a
  // five-byte string held in place.
  EXPECT_EQ(HeapBytes(Value::Integer(1)), sizeof(Value));
  EXPECT_EQ(HeapBytes(Value("short")), sizeof(Value));
}

TEST(Describe, WritesEachKindInTheOldStyleForm) {
  // Each pair is a value and the exact text Describe must give. A real keeps a fraction or
  // exponent (3 gives 3.0, unlike the integer -42), and non-finite reals and dates take the <*R…>
  // and <*D…> forms. The date 86400.5 is one day and half a second, shown as 2001-01-02 00:00:00
  // with the fraction dropped. Data prints in groups of four bytes, and the dictionary keeps b
  // before a, its insertion order.
  const std::pair<Value, const char*> cases[] = {
      {Value("plain"), "plain"},
      {Value("/usr/bin/mail"), "/usr/bin/mail"},
      {Value("a.b-c:d_$"), "a.b-c:d_$"},
      // Strings that would read back as another kind are quoted (the text round trips cover more).
      {Value(""), "\"\""},
      {Value("true"), "\"true\""},
      {Value("123"), "\"123\""},
      {Value("two words"), "\"two words\""},
      {Value("q\"b\\n\nt\tc\x01"), "\"q\\\"b\\\\n\\nt\\tc\\u0001\""},
      {Value::Integer(-42), "-42"},
      {Value::Real(3), "3.0"},
      {Value::Real(0.1), "0.1"},
      {Value::Real(-0.0), "-0.0"},
      {Value::Real(1e300), "1e+300"},
      {Value::Real(std::nan("")), "<*Rnan>"},
      {Value::Real(-std::numeric_limits<double>::infinity()), "<*R-inf>"},
      {Value::Boolean(false), "false"},
      {Value::FromDate(Date{86400.5}), "<*D2001-01-02 00:00:00 +0000>"},
      {Value::FromData({1, 2, 3, 4, 0xAB}), "<01020304 ab>"},
      {Value::FromData({}), "<>"},
      {Value(Array{}), "()"},
      {Value(Dictionary{}), "{}"},
      {Value(Dictionary{{"b", Value(Array{Value::Integer(1), "x y"})}, {"a", Value(Dictionary{})}}),
       "{\n    b = (\n        1,\n        \"x y\"\n    );\n    a = {};\n}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Describe(value), text);
}

TEST(Dictionary, FromEntriesKeepsTheFirstPositionAndTheLastValue) {
  const Dictionary d = Dictionary::FromEntries(
      {{"b", Value::Integer(1)}, {"a", Value::Integer(2)}, {"b", Value::Integer(3)}});
  ASSERT_EQ(d.size(), 2u);
  // "b" stays first, although its last occurrence comes after "a".
  EXPECT_EQ(d.begin()->first, "b");
  EXPECT_EQ(*d.find("b"), Value::Integer(3));
  EXPECT_EQ(*d.find("a"), Value::Integer(2));
}

TEST(ParseDate, ReadsBackWhatFormatDateWrites) {
  // Whole seconds on both sides of the reference date, negative ones included, must come back
  // unchanged.
  const double seconds[] = {0, 1, -1, 744076800, -978307200, -63113904000, 252423993599};
  for (double s : seconds) {
    // Written with offset +0000, since localTime is false.
    const std::string text = FormatDate(Date{s}, false);
    ASSERT_TRUE(ParseDate(text)) << text;
    EXPECT_EQ(ParseDate(text)->secondsSince2001, s) << text;
  }
  // A date shows its whole second, the one it falls in, however small its fraction.
  EXPECT_EQ(FormatDate(Date{-1e-9}, false), "2000-12-31 23:59:59 +0000");
  // -10.25 lies in the second that starts at -11, eleven seconds before midnight: 23:59:49.
  EXPECT_EQ(FormatDate(Date{-10.25}, false), "2000-12-31 23:59:49 +0000");
  // Local time with its offset names the same instant.
  EXPECT_EQ(ParseDate("2001-01-01 02:30:00 +0230")->secondsSince2001, 0);
  EXPECT_EQ(ParseDate("2000-12-31 23:00:00 -0100")->secondsSince2001, 0);
  EXPECT_EQ(ParseDate("2001-01-01T00:01:00Z")->secondsSince2001, 60);
  // 2000 is a leap year, so 29 February is its 60th day, leaving 366 - 59 = 307 days until
  // 2001-01-01.
  EXPECT_EQ(ParseDate("2000-02-29T00:00:00Z")->secondsSince2001, -307 * 86400);
}

TEST(ParseDate, RejectsWhatIsNoDate) {
  // These fail: impossible calendar fields (29 February in 2001 and in 1900, a century year
  // without a leap day; month 13; hour 24; minute 60; year 0; offset +2400), the two forms mixed
  // (a space with Z, T without Z), slashes, and a non-digit in the seconds.
  const char* cases[] = {"",
                         "2001-02-29T00:00:00Z",
                         "1900-02-29 00:00:00 +0000",
                         "2001-13-01T00:00:00Z",
                         "2001-01-01T24:00:00Z",
                         "2001-01-01T00:60:00Z",
                         "0000-01-01T00:00:00Z",
                         "2001-01-01 00:00:00 +2400",
                         "2001-01-01 00:00:00Z",
                         "2001-01-01T00:00:00",
                         "2001/01/01T00:00:00Z",
                         "2001-01-01T00:00:0aZ"};
  for (const char* text : cases) EXPECT_FALSE(ParseDate(text)) << text;
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedSequences) {
  // The s suffix keeps the embedded NUL, so "\0"s is a one-byte string. \xC3\x28 fails because
  // 0x28 is not a continuation byte.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ascii\x7F"s, true},
      {"\0"s, true},
      {"é 日 😀", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\x80", false},              // continuation without a lead
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE6\x97", false},  // cut short
      {"\xC3\x28", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(IsValidUtf8(bytes), valid) << bytes;
}

TEST(Value, ConvertsStringsToNumbersByTheirLeadingText) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The columns are the value, numberValue, integerValue and boolValue. integerValue reads only
  // sign and digits, so "12.5e1xyz" gives 12 while numberValue gives 125. boolValue follows the
  // integer, so "-0.5e310" is false although its number is negative infinity, and "yes" is true by
  // its first letter.
  const std::tuple<Value, double, int64_t, bool> cases[] = {
      {Value("  12.5e1xyz"), 125, 12, true},
      {Value("-7 apples"), -7, -7, true},
      {Value("yes"), 0, 0, true},
      {Value("0"), 0, 0, false},
      {Value("99999999999999999999"), 1e20, std::numeric_limits<int64_t>::max(), true},
      {Value::Real(-1e300), -1e300, std::numeric_limits<int64_t>::min(), true},
      {Value::Boolean(true), 1, 1, true},
      {Value::FromDate(Date{-2.5}), -2.5, -2, false},
      {Value(Array{Value::Integer(1)}), 0, 0, false},
      // Out of range: the value decides, whatever the spelling of its exponent.
      {Value("1E-400"), 0, 1, true},
      {Value("-1E-400"), -0.0, -1, true},
      {Value("0.0001e-320"), 0, 0, false},
      {Value("1e400"), kInf, 1, true},
      {Value("-0.5e310"), -kInf, 0, false},
      {Value("1" + std::string(400, '0') + "e-10"), kInf, std::numeric_limits<int64_t>::max(),
       true},
      // Unicode white space is skipped like ASCII white space.
      {Value("\u00a0\u3000 1000"), 1000, 1000, true},
      {Value("\u2028-3"), -3, -3, true},
  };
  for (const auto& [value, number, integer, boolean] : cases) {
    EXPECT_EQ(value.numberValue(), number) << Describe(value);
    // EXPECT_EQ treats -0.0 and 0 as equal, so the sign is checked on its own; this separates
    // "-1E-400" from "1E-400".
    EXPECT_EQ(std::signbit(value.numberValue()), std::signbit(number)) << Describe(value);
    EXPECT_EQ(value.integerValue(), integer) << Describe(value);
    EXPECT_EQ(value.boolValue(), boolean) << Describe(value);
  }
}

}  // namespace
}  // namespace plist
