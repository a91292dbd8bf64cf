/*
 * Tests for Context's variable lookup, assignment and "${name}" substitution, all run against one
 * fixture. The fixture holds a shared VariableStore with a globals dictionary and a file-local
 * dictionary for kFile, plus a Context carrying an auth.failure event and two metadata entries.
 * Each test checks either returned values or the text captured from the diagnostic log. That
 * captured text includes the level-4 token traces and the level-6 existence messages. Tests that
 * only care about values lower the debug level, so the capture stays small for large inputs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.h"
#include "platform/diagnostic_log.h"
#include "platform/testing/log_capture.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using ::testing::HasSubstr;

// The rules file whose dictionary holds the file-local variables; a plain name such as "x" only
// resolves when this path is passed.
constexpr const char* kFile = "/etc/tarvod.d/rules/a.plist";

class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level is raised to 6 only at the end of SetUp, so anything the setup calls might log
    // stays out of what a test reads from capture_.
    SetDebugLevel(0);
    // The text property list decodes "a\\:b" to the key a\:b, which is the escaped-colon name used
    // below. "loop" holds a reference as its value, which shows that inserted values are not
    // scanned again.
    variables_ = std::make_shared<VariableStore>(VariableStore{
        {kGlobalsKey, Dictionary{{"g", "global value"}, {"shared", "from globals"}}},
        {kFile, plist::ParseTextPropertyList(R"({x = 3.7; name = alpha; h = alpha; b = "1";
            a1 = one; loop = "${h}"; kk = key; list = (p, q); "x " = "with blank"; "a%b" = 7;
            "a\\:b" = "escaped colon"; empty = ""; n = 5; prefix = x;})")
                    ->dictionary()},
    });
    // The event dictionary nests eventDetails, whose members are reached as "event:time" and
    // "event:count" while "event:eventDetails" itself has no value.
    context_ = std::make_unique<Context>(
        variables_, std::make_shared<Rulebase>(),
        Dictionary{{"eventType", "auth.failure"},
                   {"eventDetails", Dictionary{{"time", "12:30"}, {"count", Value::Integer(3)}}}});
    // Metadata keys take the form "<eventType>:<name>", so the reference
    // "auth.failure:eventCounter" reaches this entry.
    context_->eventMetadata().set("auth.failure:eventCounter", Value::Integer(4));
    context_->eventMetadata().set("auth.failure:lastEventTimestamp", Value::Real(0));
    SetDebugLevel(6);
  }
  std::string Log() const { return capture_.text(); }
  // Returns null both when kFile has no dictionary and when the name is absent from it.
  const Value* Local(std::string_view name) {
    const Dictionary* file = variables_->findDictionary(kFile);
    return file ? file->find(name) : nullptr;
  }
  testing::LogCapture capture_;
  VariableStorePtr variables_;
  std::unique_ptr<Context> context_;
};

// Example: "x %5.1f" trims to name "x" and suffix "%5.1f", formatting 3.7 as "  3.7", five
// characters wide. For "a%b%d" the suffix begins at the last "%", so the name "a%b" finds 7.
TEST_F(VariablesTest, ReferencesFindTheirNamespaceAndApplyTheirSuffix) {
  const std::string referenceDate = plist::FormatDate(plist::Date{0}, false);
  const std::tuple<std::string, std::string, std::optional<Value>> cases[] = {
      {"x", kFile, Value::Real(3.7)},
      {"x %5.1f", kFile, Value("  3.7")},  // name and suffix are trimmed
      {" x\t%d\n", kFile, Value("3")},
      {"x\u00a0%d", kFile, Value("3")},    // Unicode white space is trimmed too
      {"a%b%d", kFile, Value("7")},        // the suffix starts at the last "%"
      {"x ", kFile, Value("with blank")},  // without "%" the name is taken as written
      {"x%", kFile, Value::Real(3.7)},     // a lone "%" is an empty suffix
      {"missing%d", kFile, Value("0")},    // absent counts as 0 for a converting suffix
      {"missing", kFile, std::nullopt},
      {"", kFile, std::nullopt},
      {"g", kFile, std::nullopt},  // no fallback from file-local to global
      {"global:g", kFile, Value("global value")},
      {"global:g", "", Value("global value")},
      {"x", "", std::nullopt},  // a plain name needs a rules file
      {"x", "/other.plist", std::nullopt},
      {R"(a\:b)", kFile, Value("escaped colon")},
      {"event:eventType", "", Value("auth.failure")},
      {"event:time", "", Value(R"(12\:30)")},
      {"event:count%d", "", Value("3")},
      {"event:eventDetails", "", std::nullopt},
      {"auth.failure:eventCounter", "", Value::Integer(4)},
      {"auth.failure:lastEventTimestamp%t", "", Value(referenceDate)},
      {"a:b", kFile, std::nullopt},  // metadata, not the file-local "a\:b"
      {"keychain:root@mail.example.com", "", std::nullopt},
      {"builtin:event", "", Value(plist::Describe(*context_->event()))},
      {"builtin:unknown", "", std::nullopt},
      {"Global:g", kFile, std::nullopt},  // prefixes are case-sensitive
  };
  for (const auto& [reference, rulesFile, expected] : cases) {
    EXPECT_EQ(context_->variableValueForKey(reference, rulesFile), expected)
        << "reference «" << reference << "»";
  }
  // The level is 6 here, so an empty log shows that variableValueForKey writes nothing at any
  // level.
  EXPECT_EQ(Log(), "");  // lookups log nothing themselves
}

// File-local lookups still work without an event; only the event and builtin namespaces go empty.
TEST_F(VariablesTest, EventReferencesOfAContextWithoutAnEventHaveNoValue) {
  Context context(variables_, std::make_shared<Rulebase>());
  EXPECT_EQ(context.variableValueForKey("event:eventType", kFile), std::nullopt);
  EXPECT_EQ(context.variableValueForKey("builtin:eventDictionary", kFile), std::nullopt);
  EXPECT_EQ(context.variableValueForKey("builtin:event", kFile), std::nullopt);
  EXPECT_EQ(context.variableValueForKey("x", kFile), Value::Real(3.7));
}

// "missing%d" counts as existing because a converting suffix turns an absent value into "0".
TEST_F(VariablesTest, ExistenceFollowsLookupAndIsLoggedAtLevelSix) {
  EXPECT_TRUE(context_->keyExists("empty", kFile));  // an empty string is a value
  EXPECT_FALSE(context_->keyExists("missing", kFile));
  EXPECT_TRUE(context_->keyExists("missing%d", kFile));
  EXPECT_EQ(Log(),
            "KeyExists: empty exists in the datastore\n"
            "KeyExists: missing does not exist in the datastore\n"
            "KeyExists: missing%d exists in the datastore\n");
}

// A string is evaluated as arithmetic and stored as a number only if evaluation succeeds. Arrays
// and dictionaries are stored without any substitution inside them.
TEST_F(VariablesTest, AssignedStringsBecomeNumbersOnlyWhenPurelyArithmetic) {
  const std::pair<Value, std::optional<Value>> cases[] = {
      {Value("3 * (2 + 1)"), Value::Integer(9)},
      {Value("-2.5"), Value::Real(-2.5)},
      {Value("1 2"), Value("1 2")},           // fails to evaluate, kept as text
      {Value("12:30"), Value("12:30")},       // not arithmetic at all
      {Value("${undefined}"), std::nullopt},  // a whole-text reference without value removes
      {Value("${n}"), Value::Integer(5)},     // the referenced value itself, not its text
      {Value("${n} + 1"), Value::Integer(6)},
      {Value::Integer(5), Value::Integer(5)},
      {Value::Boolean(true), Value::Boolean(true)},
      {Value::FromDate(plist::Date{12}), Value::FromDate(plist::Date{12})},
      {Value(Array{"${name}", "42"}), Value(Array{"${name}", "42"})},  // stored unchanged
      {Value(Dictionary{{"k", "${name}"}}), Value(Dictionary{{"k", "${name}"}})},
  };
  for (const auto& [given, expected] : cases) {
    // Each case starts from a stored "previous", so a nullopt result shows that the assignment
    // removed the variable rather than never setting it.
    context_->setVariableValue(Value("previous"), "v", kFile);
    context_->setVariableValue(given, "v", kFile);
    const Value* stored = Local("v");
    EXPECT_EQ(stored ? std::optional<Value>(*stored) : std::nullopt, expected)
        << "given " << given.textForm();
  }
}

// A failed substitution leaves the old value in place ("alpha"), while a failed evaluation stores
// the substituted text as it is.
TEST_F(VariablesTest, FailuresKeepTheStringOrThePreviousValueAndAreLogged) {
  context_->setVariableValue(Value("${name"), "name", kFile);
  EXPECT_EQ(*Local("name"), Value("alpha"));
  context_->setVariableValue(Value("1 2"), "v", kFile);
  EXPECT_EQ(*Local("v"), Value("1 2"));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Error: Unterminated token starting at index 0 in string: ${name\n"));
  EXPECT_THAT(log, HasSubstr("initial value = 1 2\n"
                             "after resolveVarsInString value = 1 2\n"
                             "Exception thrown while evaluating expression: 1 2\n"));
  EXPECT_THAT(log, HasSubstr("\n\n  Set variable: v = 1 2\n"));
}

// The name is itself substituted ("${prefix}count" becomes "xcount"). The "global:" prefix routes
// the value to the globals dictionary instead of the file's. An unknown rules file gets a
// dictionary of its own.
TEST_F(VariablesTest, NamesAreResolvedCheckedAndScoped) {
  context_->setVariableValue(Value("1"), "${prefix}count", kFile);
  EXPECT_EQ(*Local("xcount"), Value::Integer(1));

  context_->setVariableValue(Value("2"), R"(a\:b)", kFile);
  EXPECT_EQ(*Local(R"(a\:b)"), Value::Integer(2));

  context_->setVariableValue(Value("3"), "global:fresh", kFile);
  EXPECT_EQ(*variables_->findDictionary(kGlobalsKey)->find("fresh"), Value::Integer(3));
  EXPECT_EQ(Local("fresh"), nullptr);
  EXPECT_EQ(Local("global:fresh"), nullptr);

  context_->setVariableValue(Value("4"), "newfile", "/new.plist");
  EXPECT_EQ(*variables_->findDictionary("/new.plist")->find("newfile"), Value::Integer(4));
}

// Each case compares the whole store before and after, and reads only the log lines written by
// this one call.
TEST_F(VariablesTest, RefusedNamesStoreNothingAndSayWhy) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a:b", kFile, "Variable names cannot contain \":\" - skipping a:b\n"},
      {"global:a:b", kFile, "Variable names cannot contain \":\" - skipping a:b\n"},
      {"${n}", kFile, "tokenName is n\nThe variable name 5 is not a string. Skipping.\n"},
      {"${undefined}", kFile,
       "tokenName is undefined\nThe variable name (null) is not a string. Skipping.\n"},
      {"v${", kFile,
       "Errors occurred resolving variables in string v${:\n"
       "Unterminated token starting at index 1 in string: v${\n"
       "Error: Unterminated token starting at index 1 in string: v${\n"},
      {"plain", "",
       "initial value = 9\n"
       "after resolveVarsInString value = 9\n"
       "Cannot set file local variable plain because the file path is nil\n"
       "  Set variable: plain = 9\n"},
  };
  for (const auto& [name, rulesFile, message] : cases) {
    const VariableStore before = *variables_;
    // The log keeps growing across cases, so only the part after this length belongs to the
    // current name.
    const std::string logBefore = Log();
    context_->setVariableValue(Value("9"), name, rulesFile);
    EXPECT_EQ(*variables_, before) << name;
    EXPECT_EQ(Log().substr(logBefore.size()), message) << name;
  }
}

// Contexts that share a VariableStore see each other's assignments and removals at once.
TEST_F(VariablesTest, AssignmentsAreVisibleToEveryContextOfTheStore) {
  Context other(variables_, std::make_shared<Rulebase>());
  other.setVariableValue(Value("${name} and more"), "global:copied", kFile);
  EXPECT_EQ(context_->variableValueForKey("global:copied", ""), Value("alpha and more"));
  other.setVariableValue(std::nullopt, "global:copied", kFile);
  EXPECT_EQ(context_->variableValueForKey("global:copied", ""), std::nullopt);

  // A store without globals gets them at the first global assignment.
  Context bare(std::make_shared<VariableStore>(), std::make_shared<Rulebase>());
  bare.setVariableValue(Value("1"), "global:g", "");
  EXPECT_EQ(bare.variableValueForKey("global:g", ""), Value::Integer(1));
}

// Example: in "${a${b}}" the inner reference resolves to "1", making the outer name "a1", whose
// value is "one". In R"(${h\}})" the first "}" is escaped, so the whole text is one reference to
// "h\}", which has no value.
TEST_F(VariablesTest, ReferencesAreReplacedByTheirValues) {
  const std::pair<std::string, std::optional<Value>> cases[] = {
      {"ab", Value("ab")},  // too short to hold a reference
      {"${", Value("${")},
      {"${}", std::nullopt},
      {"a${}b", Value("a0b")},
      {"Host ${h} down", Value("Host alpha down")},
      {"Host ${u} down", Value("Host 0 down")},
      {"${n}", Value::Integer(5)},  // a whole-text reference gives the value itself
      {"${list}", Value(Array{"p", "q"})},
      {"${u}", std::nullopt},
      {"x${n}", Value("x5")},
      {"${h}${h}", Value("alphaalpha")},
      {"${h}}", Value("alpha}")},
      {R"(\${h})", Value(R"(\${h})")},     // the escape and the reference text stay
      {R"(\\${h})", Value(R"(\\alpha)")},  // an even run escapes nothing
      {R"(${h\}})", std::nullopt},         // the escaped brace belongs to the name "h\}"
      {"${a${b}}", Value("one")},          // inner first, then the whole outer reference
      {"<${a${b}}>", Value("<one>")},
      {"${loop}", Value("${h}")},  // a value is never substituted again
      {"<${loop}>", Value("<${h}>")},
      {"cost $5 } and $", Value("cost $5 } and $")},
      {"é ${h} ü", Value("é alpha ü")},
      {"${n%d}", Value("5")},
      {"${global:missing%d}!", Value("0!")},
  };
  // The error slot must stay empty in every case, including those whose result is nullopt; an
  // absent value is not an error.
  for (const auto& [text, expected] : cases) {
    ErrorSlot error;
    EXPECT_EQ(context_->resolveVariablesInString(text, kFile, &error), expected)
        << "text «" << text << "»";
    EXPECT_FALSE(error) << text;
  }
}

// referencedValue returns a pointer only for values held as stored. Suffixed, metadata, builtin
// and malformed references return null and are left to substitution. Whenever a pointer is
// returned, it must agree with what substitution returns for the same text.
TEST_F(VariablesTest, APlainReferenceIsReadWhereItsValueIsHeld) {
  SetDebugLevel(0);
  const std::pair<std::string, bool> cases[] = {
      {"${x}", true},
      {"${global:g}", true},
      {"${event:eventType}", true},
      {"${list}", true},
      {"${x%d}", false},                        // a suffix makes the value
      {"${auth.failure:eventCounter}", false},  // the metadata is left to the substitution
      {"${builtin:event}", false},
      {"${missing}", false},
      {"${}", false},
      {"x${n}", false},
      {"${a${b}}", false},
      {R"(${h\}})", false},
      {"${x", false},
  };
  for (const auto& [text, held] : cases) {
    const Value* value = context_->referencedValue(text, kFile);
    EXPECT_EQ(value != nullptr, held) << "text «" << text << "»";
    ErrorSlot error;
    if (value != nullptr) {
      EXPECT_EQ(std::optional<Value>(*value),
                context_->resolveVariablesInString(text, kFile, &error))
          << "text «" << text << "»";
    }
  }
  // The substitution traces the name at level 4: the value is then left to it.
  SetDebugLevel(4);
  // At level 4 substitution logs the token name, so referencedValue declines and lets that trace
  // happen.
  EXPECT_EQ(context_->referencedValue("${x}", kFile), nullptr);
}

// Both tokens are traced, and an absent value is logged as "(null)" while "0" is what gets
// inserted.
TEST_F(VariablesTest, TokensAndValuesAreLoggedAtLevelFour) {
  EXPECT_EQ(context_->resolveVariablesInString("<${h}${u}>", kFile, nullptr), Value("<alpha0>"));
  EXPECT_EQ(Log(), "tokenName is h\ntokenValue is alpha\ntokenName is u\ntokenValue is (null)\n");
}

// Example: "${h}é${p" becomes "alphaé${p" before the error is reported. That is five units for
// alpha plus one for é, so the open "${" is reported at 6. The emoji is four UTF-8 bytes but
// counts as two units.
TEST_F(VariablesTest, MalformedTextFailsWithEveryMessage) {
  const std::string six = "${a${b${c${d${e${f}}}}}}";
  std::string braces;
  // A million "${": the scan stops at the sixth, so the five open references sit at 0, 2, 4, 6 and
  // 8 in the output and are reported innermost first.
  for (size_t i = 0; i < 1'000'000; ++i) braces += "${";
  // Every unterminated "${", innermost first, after the nesting message when there is one.
  const std::tuple<std::string, bool, std::vector<int>> cases[] = {
      {"price: ${p", false, {7}},
      {"${a${b", false, {3, 0}},
      // Positions count UTF-16 code units of the text as it stands after earlier replacements.
      {"é${p", false, {1}},
      {"\U0001F600${p", false, {2}},
      {"${h}é${p", false, {6}},
      {six, true, {12, 9, 6, 3, 0}},
      {braces, true, {8, 6, 4, 2, 0}},
  };
  for (const auto& [text, tooDeep, unterminatedAt] : cases) {
    std::string expected;
    if (tooDeep) {
      expected = "String exceeded the maximum allowable levels of variable nesting (5): " + text;
    }
    for (int at : unterminatedAt) {
      expected += (expected.empty() ? "" : "\n") + ("Unterminated token starting at index " +
                                                    std::to_string(at) + " in string: " + text);
    }
    ErrorSlot error;
    EXPECT_EQ(context_->resolveVariablesInString(text, kFile, &error), std::nullopt);
    // Truncated so that a failure does not print the megabyte-long text.
    ASSERT_TRUE(error) << text.substr(0, 40);
    EXPECT_EQ(error->domain, "com.quenta.tarvod");
    EXPECT_EQ(error->code, 1);
    // EXPECT_TRUE instead of EXPECT_EQ keeps gtest from printing both full strings; only the first
    // 400 characters show on failure.
    EXPECT_TRUE(error->description == expected) << error->description.substr(0, 400);
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Errors occurred resolving variables in string price: ${p:\n"
                             "Unterminated token starting at index 7 in string: price: ${p\n"));
}

// Substitution writes the slot only on failure, so an earlier error survives a later success. A
// null slot on failure must not crash the call.
TEST_F(VariablesTest, ASuccessLeavesTheSlotAsItWas) {
  ErrorSlot error = SubstitutionError{.description = "earlier"};
  EXPECT_EQ(context_->resolveVariablesInString("${h}!", kFile, &error), Value("alpha!"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "earlier");
  EXPECT_EQ(context_->resolveVariablesInString("${h", kFile, nullptr), std::nullopt);
}

// These sizes are meant to surface non-linear behaviour. The text of 200,000 "${h} " resolves to
// "alpha " each time, six characters per reference.
TEST_F(VariablesTest, LongTextsWithManyReferencesResolve) {
  SetDebugLevel(0);
  std::string text;
  for (int i = 0; i < 200'000; ++i) text += "${h} ";
  const auto resolved = context_->resolveVariablesInString(text, kFile, nullptr);
  ASSERT_TRUE(resolved && resolved->isString());
  EXPECT_EQ(resolved->string().size(), 200'000u * 6);
  const std::string plain(8'000'000, 'x');
  EXPECT_EQ(context_->resolveVariablesInString(plain, kFile, nullptr), Value(plain));
  // No "$" here is followed by "{", so the early exit returns the text whole without ever scanning
  // it.
  const std::string dollars(2'000'000, '$');
  EXPECT_EQ(context_->resolveVariablesInString(dollars, kFile, nullptr), Value(dollars));
}

// With {"${u", "b"}, the failing first element is omitted and the slot is set. Once "b" resolves,
// the set slot is noticed and the whole array fails. With {"b", "${u"}, nothing follows the
// failure, so the partial array comes back with the slot still set.
TEST_F(VariablesTest, ArraysOmitAbsentElementsAndFailOnErrors) {
  const std::tuple<Array, std::optional<Value>, bool> cases[] = {
      {{}, Value(Array{}), false},
      {{"${u}", "b"}, Value(Array{"b"}), false},
      {{"${u", "b"}, std::nullopt, true},
      {{"b", "${u"}, Value(Array{"b"}), true},  // the slot tells the caller
      {{Value::Integer(5), Value::Boolean(true)},
       Value(Array{"5", Value::Boolean(true).textForm()}),
       false},
      {{"${n}", Array{"${h}", Dictionary{{"${kk}", "${h}"}}}},
       Value(Array{Value::Integer(5), Array{"alpha", Dictionary{{"key", "alpha"}}}}),
       false},
  };
  for (const auto& [array, expected, fails] : cases) {
    ErrorSlot error;
    EXPECT_EQ(context_->resolveVariablesInArray(array, kFile, &error), expected)
        << plist::Describe(Value(array));
    EXPECT_EQ(error.has_value(), fails) << plist::Describe(Value(array));
  }
  EXPECT_NE(Log().find("The array object ${u} could not be resolved and was omitted.\n"),
            std::string::npos);
  // Without a caller's slot the function uses a local one, so the array still fails.
  EXPECT_EQ(context_->resolveVariablesInArray(Array{"${u", "b"}, kFile, nullptr), std::nullopt);
}

// Unlike an empty array, an empty dictionary resolves to nullopt. A key given as a whole reference
// to 5 is stored as "5", its text form. When two keys resolve alike ("${kk}" and "key"), the later
// value is kept.
TEST_F(VariablesTest, DictionariesResolveKeysAndValues) {
  const std::tuple<Dictionary, std::optional<Value>, std::string> cases[] = {
      {{}, std::nullopt, ""},
      {{{"${kk}", "${h}"}, {"n", "${n}"}},
       Value(Dictionary{{"key", "alpha"}, {"n", Value::Integer(5)}}),
       ""},
      {{{"a", "${u}"}, {"b", "1"}}, Value(Dictionary{{"b", "1"}}), ""},  // absent value: left out
      {{{"${k}", "v"}}, std::nullopt, "The dictionary key ${k} could not be resolved"},
      {{{"a", "${h"}}, std::nullopt, "Unterminated token starting at index 0 in string: ${h"},
      {{{"${n}", "five"}}, Value(Dictionary{{"5", "five"}}), ""},
      {{{"${kk}", "1"}, {"key", "2"}}, Value(Dictionary{{"key", "2"}}), ""},
  };
  for (const auto& [dictionary, expected, why] : cases) {
    ErrorSlot error;
    EXPECT_EQ(context_->resolveVariablesInDictionary(dictionary, kFile, &error), expected)
        << plist::Describe(dictionary);
    EXPECT_EQ(error ? error->description : "", why) << plist::Describe(dictionary);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("The dictionary value ${u} could not be resolved\n"), std::string::npos);
  EXPECT_NE(log.find("\nThe dictionary key ${k} could not be resolved\n"), std::string::npos);
  EXPECT_NE(log.find("\nError: Unterminated token starting at index 0 in string: ${h\n"),
            std::string::npos);
}

// Non-string scalars come back as the string substitution of their text form, not as their
// original kind.
TEST_F(VariablesTest, OtherValuesResolveAsTheirTextForm) {
  EXPECT_EQ(context_->resolveVariablesInObject(Value::Integer(5), kFile, nullptr), Value("5"));
  EXPECT_EQ(context_->resolveVariablesInObject(Value("${h}"), kFile, nullptr), Value("alpha"));
  const Value date = Value::FromDate(plist::Date{0});
  EXPECT_EQ(context_->resolveVariablesInObject(date, kFile, nullptr), Value(date.textForm()));
}

// Wraps leaf in depth levels of single-element arrays or single-entry dictionaries keyed "k".
Value Nested(int depth, bool dictionaries, const char* leaf) {
  Value value(leaf);
  for (int i = 0; i < depth; ++i) {
    value =
        dictionaries ? Value(Dictionary{{"k", std::move(value)}}) : Value(Array{std::move(value)});
  }
  return value;
}

// The depth is checked before each collection is counted, so 256 nested levels see depths 0 to 255
// and pass. A 257th level hits the limit; 300 levels fail with the depth error.
TEST_F(VariablesTest, DeepCollectionsResolveUpToTheLimitAndFailBeyondIt) {
  SetDebugLevel(0);
  for (const bool dictionaries : {false, true}) {
    ErrorSlot error;
    EXPECT_EQ(context_->resolveVariablesInObject(Nested(256, dictionaries, "${h}"), kFile, &error),
              Nested(256, dictionaries, "alpha"));
    EXPECT_FALSE(error);

    context_->resolveVariablesInObject(Nested(300, dictionaries, "${h}"), kFile, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Value exceeded the maximum allowable levels of nesting (256)");
  }
}

}  // namespace
}  // namespace tarvod
