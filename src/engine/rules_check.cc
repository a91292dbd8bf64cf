/*
 * Checks rules without running them and records each finding as a Problem at a key path under its
 * file and rule. CheckRule builds one RuleChecker per rule element. The checker walks the rule's
 * keys, criteria, actions, variables, threshold and lifetimes, and appends errors and warnings to
 * the caller's vector. Reference strings are scanned with the substitution's own ScanReferences,
 * and unknown names get a nearest-name suggestion based on edit distance. CheckNotificationLoops
 * looks across the whole rulebase for notifications that come back to the rule that posted them.
 * FormatProblem turns a Problem into one line of text.
 */
#include "engine/rules_check.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "actions/debug_dump.h"
#include "actions/log_action.h"
#include "actions/post_notification.h"
#include "context/format_suffix.h"
#include "context/reference_scan.h"
#include "engine/action_checks.h"
#include "engine/keyword_tables.h"
#include "engine/patterns.h"
#include "engine/thresholds.h"

namespace tarvod {
namespace {

using Names = std::span<const std::string_view>;
using Severity = Problem::Severity;

// The keys a rule may carry; any other key is reported as an unknown key, with a suggestion drawn
// from this list. "filePath" is listed here, but check() still warns that the loader replaces it.
constexpr std::array<std::string_view, 13> kRuleKeys = {"name",
                                                        "enabled",
                                                        "eventTypes",
                                                        "criterion",
                                                        "actions",
                                                        "variables",
                                                        "allowPartialCriterionMatch",
                                                        "loadVariablesFromFile",
                                                        "loadVariablesWithRule",
                                                        "filePath",
                                                        "threshold",
                                                        "variablesLifetime",
                                                        "removeVariables"};
constexpr std::array<std::string_view, 2> kCriterionKeys = {"operator", "operands"};
// Used only to suggest a namespace; NameProblem compares the namespaces one by one itself.
constexpr std::array<std::string_view, 5> kNamespaces = {"builtin", "event", "keychain", "global",
                                                         "match"};
// NameProblem also accepts any builtin name that starts with "now", beyond the exact entries here.
constexpr std::array<std::string_view, 5> kBuiltins = {"now", "hostName", "hostIP", "hostIPv6",
                                                       "eventDictionary"};
// "system:memory:" keys are matched by their ending.
constexpr std::array<std::string_view, 5> kMemoryKeys = {"free", "used", "wired", "inactive",
                                                         "active"};
// The per-prefix counters every event's metadata carries ("auth.failure:eventCounter").
constexpr std::array<std::string_view, 2> kMetadataKeys = {"eventCounter", "lastEventTimestamp"};

// A linear search, which is enough for these short fixed lists.
bool Contains(Names names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Levenshtein distance kept in a single row. Before row j is overwritten, row[j] holds the
// previous row's value, and diagonal holds the previous row's j-1. Example: "enabld" against
// "enabled" gives 1, one insertion.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // OR-ing in 0x20 folds ASCII upper case onto lower case, so "Name" and "name" are at
      // distance 0.
      const bool same = (a[i - 1] | 0x20) == (b[j - 1] | 0x20);
      // The three choices are deletion from a, insertion into a, and substitution, which costs
      // nothing when the bytes match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The kind with its article, as the problem lines say it: "an integer", "a string", "data".
std::string KindWithArticle(const plist::Value& value) {
  // Only "integer" and "array" take "an". "data" is left bare, and every other kind takes "a".
  const std::string kind = plist::KindName(value);
  if (kind == "data") return kind;
  return (kind == "integer" || kind == "array" ? "an " : "a ") + kind;
}

// The problems of one rule, each placed at a key path under it.
class RuleChecker {
 public:
  // The file name and the problem vector are kept by reference, so both must outlive the checker.
  // CheckRule only makes a temporary one.
  RuleChecker(const std::string& file, size_t index, std::vector<Problem>& problems)
      : mFile(file), mIndex(index), mProblems(problems) {}

  void check(const plist::Value& element);

 private:
  void add(Severity severity, const std::string& path, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void unknownKeys(const plist::Dictionary& dictionary, Names known, const std::string& path);
  // False (with the problem) when value is present and not of the kind wanted.
  bool expect(const plist::Value* value, bool right, const char* wanted, const std::string& path);
  void references(const plist::Value& value, const std::string& path);
  void criterion(const plist::Value& entry, const std::string& path);
  // The pattern or network list of "matches", "innetworks" and their negations.
  void patternOperand(const std::string& keyword, int code, const plist::Array& operands,
                      const std::string& path);
  void oneOperand(const std::string& keyword, const std::string& path);
  void action(const plist::Value& entry, const std::string& path);
  // "threshold", "variablesLifetime" and "removeVariables".
  void memory(const plist::Dictionary& rule);

  const std::string& mFile;
  size_t mIndex;
  // Set by check() from the rule's "name" and copied into every Problem added afterwards.
  std::string mName;
  std::vector<Problem>& mProblems;
};

// An empty path gives the key alone, so top-level problems read "name" rather than ".name".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// "${x%d}": the reference's value is formatted into text.
bool HasAppliedFormatSuffix(const std::string& reference) {
  // Takes the text from the last '%' up to, but not including, the final character, which is
  // assumed to be the closing brace. Example: in "${x%d}" the percent sign is at index 3, so inner
  // is "%d".
  const size_t percent = reference.rfind('%');
  if (percent == std::string::npos) return false;
  const std::string_view inner(reference.data() + percent, reference.size() - percent - 1);
  return IsAppliedFormatSuffix(plist::TrimSpace(inner));
}

// Callers pass counters that were pre-incremented, so indexes in key paths count from 1.
std::string Indexed(std::string_view key, size_t index) {
  return std::string(key) + "[" + std::to_string(index) + "]";
}

void RuleChecker::add(Severity severity, const std::string& path, const char* format, ...) {
  // A message longer than the buffer is cut short by vsnprintf rather than overflowing it.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  mProblems.push_back(Problem{severity, mFile, mIndex, mName, path, buffer});
}

void RuleChecker::unknownKeys(const plist::Dictionary& dictionary, Names known,
                              const std::string& path) {
  // Sorted keys keep the order of unknown-key problems the same from one run to the next.
  for (const std::string& key : dictionary.sortedKeys()) {
    if (Contains(known, key)) continue;
    add(Severity::kError, Join(path, key), "unknown key, ignored%s",
        Suggestion(key, known).c_str());
  }
}

bool RuleChecker::expect(const plist::Value* value, bool right, const char* wanted,
                         const std::string& path) {
  // An absent value passes. A required key's absence is reported separately by the caller.
  if (value == nullptr || right) return true;
  add(Severity::kError, path, "must be %s, not %s", wanted, KindWithArticle(*value).c_str());
  return false;
}

void RuleChecker::references(const plist::Value& value, const std::string& path) {
  // Strings are scanned for reference problems. Arrays recurse with 1-based indexes, dictionaries
  // recurse with joined keys, and other kinds hold no references.
  if (value.isString()) {
    for (const std::string& message : ReferenceProblems(value.string())) {
      add(Severity::kError, path, "%s", message.c_str());
    }
  } else if (value.isArray()) {
    size_t i = 0;
    for (const plist::Value& element : value.array()) references(element, Indexed(path, ++i));
  } else if (value.isDictionary()) {
    for (const auto& [key, element] : value.dictionary()) references(element, Join(path, key));
  }
}

void RuleChecker::patternOperand(const std::string& keyword, int code, const plist::Array& operands,
                                 const std::string& path) {
  // The matches codes take a pattern as their second operand; the network codes take a network
  // list.
  const bool pattern = code == kMatchesCode || code == kNotMatchesCode;
  if (operands.size() < 2) {
    add(Severity::kError, path,
        "operator \"%s\" needs %s as its second operand; the criterion always fails",
        keyword.c_str(), pattern ? "a pattern" : "a network list");
    return;
  }
  const plist::Value& second = operands[1];
  const std::string at = Indexed(path, 2);
  std::string error;
  if (pattern) {
    // A non-string pattern is reported as a kind problem, and nothing is compiled.
    if (!expect(&second, second.isString(), "a string", at)) return;
    // Compiled here, at load: the rule jobs find it compiled.
    const PatternPtr compiled = CompilePattern(second.string(), &error);
    if (!compiled) {
      add(Severity::kError, at, "invalid pattern: %s; the criterion always fails", error.c_str());
    } else if (compiled->programSize > kLargePatternProgram) {
      add(Severity::kWarning, at,
          "pattern of %d RE2 instructions (more than %d): a long text whose matching outgrows "
          "RE2's memory takes up to about %d x 10 ns per byte; shorten its counted repetitions "
          "and alternations",
          compiled->programSize, kLargePatternProgram, compiled->programSize);
    }
    return;
  }
  references(second, at);
  // A list from a variable is read when the rule runs; a literal one is parsed now.
  const bool literal =
      second.isString() ? second.string().find("${") == std::string::npos : second.isArray();
  if (second.isArray()) {
    for (const plist::Value& element : second.array()) {
      if (element.isString() && element.string().find("${") != std::string::npos) return;
    }
  }
  // The parsed list is only used to report an error; its value is discarded.
  if (literal && !NetworkListFor(second, &error)) {
    add(Severity::kError, at, "invalid network list: %s; the criterion always fails",
        error.c_str());
  }
}

void RuleChecker::criterion(const plist::Value& entry, const std::string& path) {
  const plist::Dictionary* dictionary = entry.asDictionary();
  if (dictionary == nullptr) {
    add(Severity::kError, path, "must be a dictionary, not %s; it always fails",
        KindWithArticle(entry).c_str());
    return;
  }
  // Unknown keys are reported even when the operator turns out to be missing or invalid.
  unknownKeys(*dictionary, kCriterionKeys, path);
  const plist::Value* written = dictionary->find("operator");
  if (written == nullptr) {
    add(Severity::kError, Join(path, "operator"), "missing; the criterion always fails");
    return;
  }
  if (!expect(written, written->isString(), "a string", Join(path, "operator"))) return;
  // Operators are matched in lower case, so "Equal" is accepted. Messages still show the spelling
  // as written.
  const std::string keyword = plist::LowerCase(written->string());
  if (!OperatorCode(keyword)) {
    add(Severity::kError, Join(path, "operator"), "unknown operator \"%s\"%s",
        written->string().c_str(), Suggestion(keyword, OperatorNames()).c_str());
    return;
  }
  // "true" takes no operands, so nothing more is checked for it.
  if (keyword == "true") return;
  const plist::Value* operands = dictionary->find("operands");
  // A missing "operands" passes here and is reported as having no operands just below.
  if (!expect(operands, operands == nullptr || operands->isArray(), "an array",
              Join(path, "operands"))) {
    return;
  }
  if (operands == nullptr || operands->array().empty()) {
    add(Severity::kError, Join(path, "operands"),
        "no operands for operator \"%s\"; the criterion always fails", keyword.c_str());
    return;
  }
  // For pattern and network operators only the first operand is scanned here. patternOperand
  // handles the second.
  if (const auto code = OperatorCode(keyword); code && IsPatternOrNetworkCode(*code)) {
    references(operands->array()[0], Indexed(Join(path, "operands"), 1));
    patternOperand(keyword, *code, operands->array(), Join(path, "operands"));
    return;
  }
  references(*operands, Join(path, "operands"));
  const plist::Array& list = operands->array();
  if (list.size() == 1) oneOperand(keyword, Join(path, "operands"));
  // A number never equals a text: "${count}" holding 5 is not equal to "5".
  if ((keyword == "equal" || keyword == "notequal") && list.size() > 1) {
    // Both orders are tried: list[i] as the literal and list[1 - i] as the reference. Only the
    // first two operands are compared.
    for (size_t i = 0; i < 2; ++i) {
      const plist::Value& other = list[1 - i];
      const bool isReference =
          other.isString() && other.string().starts_with("${") && other.string().ends_with("}");
      // A literal number is substituted as its text, as a numeric string is.
      const bool literal = (list[i].isString() && !list[i].string().empty()) || list[i].isNumber();
      // A pair is skipped unless a non-empty literal faces an operand that is a whole "${...}"
      // reference. Boolean literals are skipped as well.
      if (!literal || !isReference || list[i].isBoolean()) continue;
      // The daemon writes the sender's IDs as decimal text; a format suffix makes text too.
      if (other.string() == "${event:senderUID}" || other.string() == "${event:senderGID}" ||
          HasAppliedFormatSuffix(other.string())) {
        continue;
      }
      const std::string text = list[i].textForm();
      char* end = nullptr;
      // The literal counts as numeric only when strtod consumes all of it. "5" qualifies; "5a"
      // stops early and is not warned about.
      std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size()) {
        // Operands are substituted as text, so a literal number is a string here too; a
        // format suffix turns the variable's number into text that can be compared.
        const std::string& reference = other.string();
        // The suggestion inserts the format suffix before the closing brace, so "${count}" becomes
        // "${count%d}".
        const std::string asText = reference.substr(0, reference.size() - 1) + "%d}";
        // i + 1 makes the key path point at the literal operand, not at the reference.
        add(Severity::kWarning, Indexed(Join(path, "operands"), i + 1),
            "the text \"%s\" never equals a number; when %s holds one, compare %s instead",
            text.c_str(), reference.c_str(), asText.c_str());
      }
    }
  }
}

// With one operand, the two-operand tests compare against nothing: the ordering ones against
// 0, "notequal" always passes and the others always fail.
void RuleChecker::oneOperand(const std::string& keyword, const std::string& path) {
  static constexpr std::array<std::string_view, 9> kFailing = {
      "equal",    "groupmember", "notgroupmember", "beginswith", "endswith",
      "contains", "notcontains", "sortsbefore",    "sortsafter"};
  // These operators fail outright with one operand, so the problem is an error. "notequal" passes
  // outright and only gets a warning. Any other operator is not reported.
  if (Contains(kFailing, keyword)) {
    add(Severity::kError, path,
        "one operand for operator \"%s\", which compares two; the "
        "criterion always fails",
        keyword.c_str());
  } else if (keyword == "notequal") {
    add(Severity::kWarning, path,
        "one operand for operator \"notequal\", which compares two; "
        "the criterion always passes");
  }
}

void RuleChecker::action(const plist::Value& entry, const std::string& path) {
  const plist::Dictionary* dictionary = entry.asDictionary();
  if (dictionary == nullptr) {
    add(Severity::kError, path, "must be a dictionary, not %s; it does nothing",
        KindWithArticle(entry).c_str());
    return;
  }
  const plist::Value* type = dictionary->find("type");
  if (type == nullptr) {
    add(Severity::kError, Join(path, "type"), "missing; the action does nothing");
    return;
  }
  if (!expect(type, type->isString(), "a string", Join(path, "type"))) return;
  const std::string keyword = plist::LowerCase(type->string());
  // The action type is lowercased before lookup. Unknown-key checking waits until the type is
  // known, because the allowed keys depend on it.
  const ActionKeyword* known = FindActionKeyword(keyword);
  if (known == nullptr) {
    add(Severity::kError, Join(path, "type"), "unknown action type \"%s\"%s; it does nothing",
        type->string().c_str(), Suggestion(keyword, ActionNames()).c_str());
    return;
  }
  unknownKeys(*dictionary, known->keys, path);

  if (keyword == "log") {
    if (const plist::Value* level = dictionary->find("logLevel")) {
      // A non-string level is shown through its text form and gets a suggestion like a misspelt
      // name would.
      if (!level->isString() || !Contains(kLogLevelNames, plist::LowerCase(level->string()))) {
        const std::string shown = level->textForm();
        add(Severity::kError, Join(path, "logLevel"), "unknown log level \"%s\"%s; notice is used",
            shown.c_str(), Suggestion(plist::LowerCase(shown), kLogLevelNames).c_str());
      }
    }
    const plist::Value* details = dictionary->find("details");
    expect(details, details == nullptr || details->isDictionary(), "a dictionary",
           Join(path, "details"));
    if (!dictionary->contains("message")) {
      add(Severity::kWarning, Join(path, "message"), "missing; the action logs nothing");
    }
  } else if (keyword == "runcommand") {
    const plist::Value* command = dictionary->find("command");
    // A missing command is reported, but the remaining keys of the action are still checked.
    if (command == nullptr) add(Severity::kError, Join(path, "command"), "missing");
    const plist::Value* arguments = dictionary->find("arguments");
    expect(arguments, arguments == nullptr || arguments->isArray(), "an array",
           Join(path, "arguments"));
    const plist::Value* environment = dictionary->find("environment");
    expect(environment, environment == nullptr || environment->isDictionary(), "a dictionary",
           Join(path, "environment"));
    for (const char* key : {"user", "group"}) {
      const plist::Value* value = dictionary->find(key);
      expect(value, value == nullptr || value->isString(), "a string", Join(path, key));
    }
  } else if (keyword == "postnotification") {
    const plist::Value* details = dictionary->find("details");
    expect(details, details == nullptr || details->isDictionary(), "a dictionary",
           Join(path, "details"));
  } else if (keyword == "debugdump") {
    const plist::Value* data = dictionary->find("data");
    // The "data" value is compared exactly as written, without lowercasing, against
    // DebugDumpAction::kData.
    if (data == nullptr || !data->isString() || !Contains(DebugDumpAction::kData, data->string())) {
      const std::string shown = data ? data->textForm() : "(null)";
      add(Severity::kError, Join(path, "data"), "\"%s\" dumps nothing (all, globals or rulebase)%s",
          shown.c_str(), Suggestion(shown, DebugDumpAction::kData).c_str());
    }
  } else if (known->make == nullptr) {
    add(Severity::kWarning, Join(path, "type"), "\"%s\" does nothing", type->string().c_str());
  }
  // ActionValueProblems supplies its own severity and key for each problem it finds.
  for (const ActionValueProblem& problem : ActionValueProblems(keyword, *dictionary)) {
    add(problem.severity, Join(path, problem.key), "%s", problem.message.c_str());
  }
  // The keys skipped here are not checked for references, since substitution never reads them.
  for (const auto& [key, value] : *dictionary) {
    // These keys are taken as written, without substitution.
    if (key == "type" || key == "user" || key == "group" || key == "facility" ||
        key == "logLevel" || key == "localizationBundlePath" || key == "localizationTable") {
      continue;
    }
    references(value, Join(path, key));
  }
}

void RuleChecker::check(const plist::Value& element) {
  const plist::Dictionary* rule = element.asDictionary();
  if (rule == nullptr) {
    // An empty path puts the problem on the rule itself rather than on one of its keys.
    add(Severity::kError, "", "must be a dictionary, not %s; skipped",
        KindWithArticle(element).c_str());
    return;
  }
  // The name is set before any other check, so every later problem carries it. textForm still
  // gives a label when the name is not a string.
  if (const plist::Value* name = rule->find("name")) mName = name->textForm();
  unknownKeys(*rule, kRuleKeys, "");

  const plist::Value* name = rule->find("name");
  expect(name, name == nullptr || name->isString(), "a string", "name");
  const plist::Value* enabled = rule->find("enabled");
  expect(enabled, enabled == nullptr || enabled->isBoolean(), "a boolean", "enabled");
  const plist::Value* partial = rule->find("allowPartialCriterionMatch");
  expect(partial, partial == nullptr || partial->isBoolean(), "a boolean",
         "allowPartialCriterionMatch");
  for (const char* key : {"loadVariablesFromFile", "loadVariablesWithRule"}) {
    const plist::Value* value = rule->find(key);
    expect(value, value == nullptr || value->isString(), "a string", key);
  }
  if (rule->contains("filePath")) {
    add(Severity::kWarning, "filePath", "set by the loader; the value written here is replaced");
  }

  const plist::Value* eventTypes = rule->find("eventTypes");
  // A missing eventTypes is only a warning, while one of the wrong kind is an error. Both cause
  // the rule to be skipped.
  if (eventTypes == nullptr) {
    add(Severity::kWarning, "eventTypes", "missing; the rule is skipped");
  } else if (!eventTypes->isArray()) {
    add(Severity::kError, "eventTypes", "must be an array, not %s; the rule is skipped",
        KindWithArticle(*eventTypes).c_str());
  } else if (eventTypes->array().empty()) {
    add(Severity::kWarning, "eventTypes", "empty; the rule never runs");
  } else {
    size_t i = 0;
    for (const plist::Value& type : eventTypes->array()) {
      expect(&type, type.isString(), "a string", Indexed("eventTypes", ++i));
    }
  }

  // This mirrors ProcessRule, which skips a rule whose criterion is not an array rather than
  // firing it on every event.
  if (const plist::Value* criteria = rule->find("criterion")) {
    if (criteria->isArray()) {
      size_t i = 0;
      for (const plist::Value& entry : criteria->array())
        criterion(entry, Indexed("criterion", ++i));
    } else {
      add(Severity::kError, "criterion", "must be an array, not %s; the rule never fires",
          KindWithArticle(*criteria).c_str());
    }
  }
  if (const plist::Value* actions = rule->find("actions")) {
    if (actions->isArray()) {
      size_t i = 0;
      for (const plist::Value& entry : actions->array()) action(entry, Indexed("actions", ++i));
    } else {
      add(Severity::kError, "actions", "must be an array, not %s; no action runs",
          KindWithArticle(*actions).c_str());
    }
  }
  if (const plist::Value* variables = rule->find("variables")) {
    if (variables->isDictionary()) {
      references(*variables, "variables");
    } else {
      add(Severity::kError, "variables", "must be a dictionary, not %s; none is set",
          KindWithArticle(*variables).c_str());
    }
  }
  // Runs last and may return early from inside memory(), which is safe only because nothing in
  // check() follows it.
  memory(*rule);
}

void RuleChecker::memory(const plist::Dictionary& rule) {
  if (const plist::Value* threshold = rule.find("threshold")) {
    std::string keyPath;
    std::string problem;
    // ReadThreshold reports the key path of its problem relative to "threshold", and Join prefixes
    // it.
    if (!ReadThreshold(*threshold, &keyPath, &problem)) {
      add(Severity::kError, Join("threshold", keyPath), "%s; the rule never fires",
          problem.c_str());
    } else if (const plist::Value* key = threshold->dictionary().find("key")) {
      references(*key, "threshold.key");
    }
  }
  if (const plist::Value* lifetime = rule.find("variablesLifetime")) {
    // Written as !(x > 0) so that zero, negative numbers and NaN are all refused.
    if (!lifetime->isNumber() || !(lifetime->numberValue() > 0)) {
      add(Severity::kError, "variablesLifetime",
          "must be a number of seconds above 0; the variables are kept for ever");
    } else if (!rule.contains("variables")) {
      add(Severity::kWarning, "variablesLifetime", "the rule sets no variables");
    }
  }
  if (const plist::Value* removed = rule.find("removeVariables")) {
    if (!removed->isArray()) {
      add(Severity::kError, "removeVariables", "must be an array of names, not %s; none is removed",
          KindWithArticle(*removed).c_str());
      return;
    }
    size_t i = 0;
    for (const plist::Value& name : removed->array()) {
      // References are scanned only in names that are strings; other kinds have already been
      // reported by expect.
      if (expect(&name, name.isString(), "a string", Indexed("removeVariables", ++i))) {
        references(name, Indexed("removeVariables", i));
      }
    }
  }
}

// The problem of one reference's name, or "" when it can resolve.
std::string NameProblem(std::string_view reference) {
  std::string_view name = reference;
  // The reference is split at its last '%'. A suffix that is not applied is reported at once, and
  // the namespace is then not checked.
  if (const size_t percent = reference.rfind('%'); percent != std::string_view::npos) {
    name = plist::TrimSpace(reference.substr(0, percent));
    const std::string_view suffix = plist::TrimSpace(reference.substr(percent));
    if (!suffix.empty() && !IsAppliedFormatSuffix(suffix)) {
      return "format suffix \"" + std::string(suffix) + "\" of ${" + std::string(reference) +
             "} is not applied; the value is used unformatted";
    }
  }
  const size_t colon = name.find(':');
  // A name without a colon is a plain variable and is always accepted.
  if (colon == std::string_view::npos) return "";
  const std::string_view space = name.substr(0, colon);
  const std::string_view rest = name.substr(colon + 1);
  if (space == "event" || space == "keychain" || space == "global" || space == "match") {
    return "";
  }
  if (space == "builtin") {
    if (Contains(kBuiltins, rest) || rest.starts_with("now")) return "";
    // A memory key is accepted by its ending alone, for example "system:memory:free".
    if (rest.starts_with("system:memory:")) {
      for (const std::string_view key : kMemoryKeys) {
        if (rest.ends_with(key)) return "";
      }
    }
    return "unknown builtin variable \"" + std::string(rest) + "\"" + Suggestion(rest, kBuiltins) +
           "; it has no value";
  }
  // Any other name with a colon is a key of the event's metadata.
  const size_t last = name.rfind(':');
  // Only the last segment is compared. In "auth.failure:eventCounter", "auth.failure" is no
  // namespace, but "eventCounter" is a metadata key, so the name is accepted.
  if (Contains(kMetadataKeys, name.substr(last + 1))) return "";
  return "unknown namespace \"" + std::string(space) + "\" in ${" + std::string(reference) + "}" +
         Suggestion(space, kNamespaces) + "; it never has a value";
}

}  // namespace

// Rule 0 with an empty name and path marks a problem of the whole file.
Problem FileProblem(std::string file, std::string message, Problem::Severity severity) {
  return Problem{severity, std::move(file), 0, "", "", std::move(message)};
}

// Example: file "rules.plist", rule 2 named "ban", path "criterion[1].operator" and a warning give
// "rules.plist: rule 2 "ban": criterion[1].operator: warning: " followed by the message. Errors
// carry no severity word.
std::string FormatProblem(const Problem& problem) {
  std::string text = problem.file;
  if (problem.rule != 0) {
    text += ": rule " + std::to_string(problem.rule);
    if (!problem.ruleName.empty()) text += " \"" + problem.ruleName + "\"";
  } else if (!problem.ruleName.empty()) {
    text += ": rule \"" + problem.ruleName + "\"";
  }
  if (!problem.keyPath.empty()) text += ": " + problem.keyPath;
  text += ": ";
  if (problem.severity == Severity::kWarning) text += "warning: ";
  return text + problem.message;
}

size_t LoadReport::count(Problem::Severity severity) const {
  return static_cast<size_t>(std::count_if(
      problems.begin(), problems.end(), [&](const Problem& p) { return p.severity == severity; }));
}

void CheckRule(const plist::Value& element, const std::string& file, size_t index,
               std::vector<Problem>& problems) {
  // The checker is a temporary that lives only for this call.
  RuleChecker(file, index, problems).check(element);
}

namespace {

// Whether an event of this type reaches a rule subscribed to the types: one of them is the type
// or one of its dot-separated prefixes.
bool Reaches(std::string_view type, const plist::Array& types) {
  // Drops one dot-separated segment per pass. Example: "auth.failure.ssh" against ["auth"] tries
  // the whole type, then "auth.failure", then "auth", which matches. Comparison is exact and
  // case-sensitive.
  for (;;) {
    for (const plist::Value& subscribed : types) {
      if (subscribed.isString() && subscribed.string() == type) return true;
    }
    const size_t dot = type.rfind('.');
    if (dot == std::string_view::npos) return false;
    type = type.substr(0, dot);
  }
}

}  // namespace

void CheckNotificationLoops(const Rulebase& rulebase, std::vector<Problem>& problems) {
  // Keyed by pointer, so the same shared rule listed under several types is warned about only
  // once.
  std::set<const Rule*> seen;  // a rule listed under several types is checked once
  for (const auto& [type, entry] : rulebase) {
    for (const RulePtr& rule : entry.rules) {
      if (!seen.insert(rule.get()).second) continue;
      const plist::Array* actions = rule->findArray("actions");
      const plist::Array* types = rule->findArray("eventTypes");
      // Rules without an actions array or an eventTypes array cannot loop and are skipped.
      if (actions == nullptr || types == nullptr) continue;
      for (size_t i = 0; i < actions->size(); ++i) {
        const plist::Dictionary* action = (*actions)[i].asDictionary();
        const std::string* kind = action ? action->findString("type") : nullptr;
        const std::string* object = action ? action->findString("message") : nullptr;
        // Observed: the object names a type of the rulebase, as written.
        if (kind == nullptr || plist::LowerCase(*kind) != "postnotification" || object == nullptr ||
            object->find("${") != std::string::npos || !rulebase.contains(*object)) {
          continue;
        }
        // The posted event keeps the type of the event that caused it, which reaches this rule,
        // unless the details give it another.
        const plist::Dictionary* details = action->findDictionary("details");
        const plist::Value* posted = details ? details->find("eventType") : nullptr;
        // A details "eventType" that is not a string, uses a reference, or does not reach this
        // rule's types leaves the loop unproven, so no warning is given.
        if (posted != nullptr &&
            (!posted->isString() || posted->string().find("${") != std::string::npos ||
             !Reaches(posted->string(), *types))) {
          continue;
        }
        const std::string* file = rule->findString("filePath");
        const std::string* name = rule->findString("name");
        // The rule's position is not known here, so the problem uses rule 0 and the name, or
        // "(null)" when the rule has none.
        problems.push_back(
            Problem{Severity::kWarning, file ? *file : "", 0, name ? *name : "(null)",
                    Indexed("actions", i + 1) + ".message",
                    "the object \"" + *object +
                        "\" is observed and the posted event comes back to this rule: the daemon "
                        "receives its own post and runs the rule again, up to " +
                        std::to_string(kMaxEventHops) + " posts in a row (eventHops)"});
      }
    }
  }
}

std::vector<std::string> ReferenceProblems(std::string_view text) {
  // The substitution's own scan: a nested reference becomes part of the outer name.
  std::vector<std::string> problems;
  // A stack holding the start index of each "${" that is still open.
  std::vector<size_t> open;
  ScanReferences(text, [&](ReferenceToken token, size_t i, size_t) {
    if (token == ReferenceToken::kTooDeep) {
      problems.push_back("more than " + std::to_string(kMaxOpenReferences) +
                         " references nested in one another; the substitution fails");
      // The stack is emptied so that references counted toward the depth limit are not also
      // reported as unterminated.
      open.clear();
    } else if (token == ReferenceToken::kOpen) {
      open.push_back(i);
    } else if (token == ReferenceToken::kClose) {
      const size_t start = open.back();
      open.pop_back();
      // The name lies between "${" and the closing brace. Example: in "a${x}" the opening is at
      // index 1 and the close at 4, so the name is "x".
      const std::string_view name = text.substr(start + 2, i - start - 2);
      // A name built from another reference is known only when the rule runs.
      if (name.find("${") == std::string_view::npos) {
        if (std::string problem = NameProblem(name); !problem.empty()) {
          problems.push_back(std::move(problem));
        }
      }
    }
    // Returning true keeps the scan going to the end of the text.
    return true;
  });
  // Whatever is still open never closed. Each one is reported by the byte index of its "${",
  // counted from 0.
  for (const size_t start : open) {
    problems.push_back("unterminated \"${\" at index " + std::to_string(start) +
                       "; the substitution fails");
  }
  return problems;
}

std::optional<std::string_view> NearestName(std::string_view word, Names candidates) {
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (const std::string_view candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    // The comparison is strict, so on a tie the earlier candidate in the list wins.
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  // Near: at most a third of the longer name's letters changed, and at least one allowed.
  if (!best || bestDistance > std::max<size_t>(1, std::max(word.size(), best->size()) / 3)) {
    return std::nullopt;
  }
  return best;
}

std::string Suggestion(std::string_view word, Names candidates) {
  const std::optional<std::string_view> nearest = NearestName(word, candidates);
  // An empty result lets callers append the suggestion to their message unconditionally.
  if (!nearest) return "";
  return " (did you mean \"" + std::string(*nearest) + "\"?)";
}

}  // namespace tarvod
