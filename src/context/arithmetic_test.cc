/*
 * Tests the arithmetic evaluator and its candidate screen. EvaluateArithmetic returns an
 * ArithmeticResult that holds a value on success, or no value and a non-empty failure text. The
 * tests cover precedence, integer-versus-real results, overflow into reals, malformed input,
 * division by zero and very deep nesting.
 */
#include "context/arithmetic.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvod {
namespace {

TEST(Arithmetic, EvaluatesWithTheUsualPrecedenceAndKeepsIntegralResultsIntegers) {
  // Each pair is an input and its expected value. Exact results stay Integer, so "2.5 * 2" gives
  // 5, while "7 / 2" gives Real 3.5.
  const std::pair<const char*, plist::Value> cases[] = {
      {"42", plist::Value::Integer(42)},
      {" 7 ", plist::Value::Integer(7)},
      {"3 * (2 + 1)", plist::Value::Integer(9)},
      {"100 / 4", plist::Value::Integer(25)},
      {"12/25/2008", plist::Value::Real(12.0 / 25.0 / 2008.0)},
      {"1 + 2 * 3 - 4 / 2", plist::Value::Integer(5)},
      {"10 - 4 - 3", plist::Value::Integer(3)},  // left associative
      {"2 * -3", plist::Value::Integer(-6)},
      {"-(2 + 3) * 2", plist::Value::Integer(-10)},
      {"--4", plist::Value::Integer(4)},
      {"7 / 2", plist::Value::Real(3.5)},
      {"2.5 * 2", plist::Value::Integer(5)},
      {".5 + 0.25", plist::Value::Real(0.75)},
      {"1.5", plist::Value::Real(1.5)},
      {"\t1\n+\n1", plist::Value::Integer(2)},
      // Past the 64-bit range integers turn into reals instead of wrapping.
      {"9223372036854775807 + 1", plist::Value::Real(9223372036854775808.0)},
      {"99999999999999999999", plist::Value::Real(1e20)},
      {"-9223372036854775807 - 1", plist::Value::Integer(INT64_MIN)},
  };
  for (const auto& [text, expected] : cases) {
    const ArithmeticResult r = EvaluateArithmetic(text);
    // ASSERT stops this case before the empty value would be dereferenced below.
    ASSERT_TRUE(r.value.has_value()) << text << ": " << r.failure;
    EXPECT_EQ(*r.value, expected) << text << " gave " << r.value->textForm();
  }
}

TEST(Arithmetic, ReportsMalformedExpressionsAndDivisionByZeroAsFailures) {
  // A real zero divisor ("1 / 0.0") fails just as an integer one does; empty and blank texts fail
  // too.
  for (const char* text : {"1 2", "()", "", "   ", "1 +", "(1", "1)", "* 2", ".", "1..2", "1.2.3",
                           "4 / 0", "4 / (2 - 2)", "1 / 0.0", "2 x 3"}) {
    const ArithmeticResult r = EvaluateArithmetic(text);
    EXPECT_FALSE(r.value.has_value()) << text;
    EXPECT_FALSE(r.failure.empty()) << text;
  }
  // Only the division-by-zero wording is checked; other failures just need some text.
  EXPECT_NE(EvaluateArithmetic("4 / 0").failure.find("division by zero"), std::string::npos);
}

TEST(Arithmetic, HandlesHundredThousandNestedParenthesesWithoutRecursion) {
  // 100000 levels on each side check that nesting depth alone does not stop evaluation.
  const std::string nested = std::string(100000, '(') + "1" + std::string(100000, ')');
  const ArithmeticResult r = EvaluateArithmetic(nested);
  ASSERT_TRUE(r.value.has_value()) << r.failure;
  EXPECT_EQ(*r.value, plist::Value::Integer(1));

  EXPECT_FALSE(EvaluateArithmetic(std::string(100000, '(')).value.has_value());
  EXPECT_FALSE(EvaluateArithmetic(std::string(100000, ')')).value.has_value());
  // 100001 minus signs is an odd count, so the result is negated once: -1.
  const std::string negations = std::string(100001, '-') + "1";
  EXPECT_EQ(*EvaluateArithmetic(negations).value, plist::Value::Integer(-1));
}

TEST(Arithmetic, CandidatesNeedADigitAndOnlyArithmeticCharacters) {
  // "1 2" passes screening even though evaluation rejects it. Screening looks at characters, not
  // syntax, which is also why the letter in "1e3" rules it out.
  for (const char* text : {"42", "12/25/2008", "1 2"}) EXPECT_TRUE(IsArithmeticCandidate(text));
  for (const char* text : {"()", "", "12:30", "10 pears", "1e3"}) {
    EXPECT_FALSE(IsArithmeticCandidate(text)) << text;
  }
}

}  // namespace
}  // namespace tarvod
