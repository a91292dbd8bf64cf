/*
 * Runs tarvodctl's check and test commands with the daemon's own configuration reader, rule loader
 * and engine, built fresh here, so a running daemon is never touched. check gathers configuration
 * and rule problems into one report and prints it as text or JSON; errors set the exit status, and
 * under --strict warnings do too. test dry-runs one event given as words or a property-list file.
 * It can also replay a file of events in order through one dry run driven by a settable clock,
 * comparing the rules that fire with each event's expectation. Both return 2 on a usage error,
 * which the caller turns into the usage text.
 */
#include "tarvodctl_rules.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "context/keychain.h"
#include "daemon/configuration.h"
#include "daemon/state.h"
#include "engine/engine.h"
#include "engine/replay_file.h"
#include "engine/rule_processor.h"
#include "platform/clock.h"
#include "platform/diagnostic_log.h"
#include "plist/codec.h"

namespace {

using tarvod::Problem;

// The result must include its surrounding quotes, because PrintJson places it after each key with
// no quotes of its own.
std::string JsonString(std::string_view text) {
  std::string out;
  plist::AppendEscapedString(out, text);  // its escapes are JSON's
  return out;
}

// operands gathers every word that is not one of these options, including "--plist" and
// "--replay", which RunTest recognises by their position as the first operand.
struct RulesOptions {
  std::string rulesPath = tarvod::kDefaultRulesPath;
  bool strict = false;
  bool json = false;
  std::vector<std::string> operands;
};

// -r RULES, --strict and --json anywhere among the words; false on a usage error.
bool ParseRulesOptions(const std::vector<std::string>& args, RulesOptions& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing "-r" with no value falls through to the starts_with test below and is a usage
    // error.
    if (args[i] == "-r" && i + 1 < args.size()) {
      options.rulesPath = args[++i];
    } else if (args[i] == "--strict") {
      options.strict = true;
    } else if (args[i] == "--json") {
      options.json = true;
    } else if (args[i].starts_with("-") && args[i] != "--plist" && args[i] != "--replay") {
      return false;
    } else {
      options.operands.push_back(args[i]);
    }
  }
  return true;
}

// The separator starts empty so the first problem has no leading comma, and the closing bracket
// gets its own line only when the array has elements.
void PrintJson(const tarvod::LoadReport& report, size_t errors, size_t warnings) {
  std::printf(
      "{\"filesRead\": %zu, \"filesSkipped\": %zu, \"rulesLoaded\": %zu, "
      "\"errors\": %zu, \"warnings\": %zu, \"problems\": [",
      report.filesRead, report.filesSkipped, report.rulesLoaded, errors, warnings);
  const char* separator = "";
  for (const Problem& problem : report.problems) {
    std::printf(
        "%s\n  {\"severity\": \"%s\", \"file\": %s, \"rule\": %zu, \"name\": %s, "
        "\"key\": %s, \"message\": %s, \"text\": %s}",
        separator, problem.severity == Problem::Severity::kError ? "error" : "warning",
        JsonString(problem.file).c_str(), problem.rule, JsonString(problem.ruleName).c_str(),
        JsonString(problem.keyPath).c_str(), JsonString(problem.message).c_str(),
        JsonString(tarvod::FormatProblem(problem)).c_str());
    separator = ",";
  }
  std::printf("%s]}\n", report.problems.empty() ? "" : "\n");
}

// An engine with the configuration's initial globals and keychain store, as the daemon starts
// with them (the store is readable by root only; for others keychain references stay empty),
// and with restoreState the variables saved at the daemon's last stop (read, never written).
std::unique_ptr<tarvod::Engine> EngineAsTheDaemonHasIt(
    const std::string& configurationPath, bool restoreState = false,
    const tarvod::Clock& clock = tarvod::Clock::System()) {
  // Both dictionaries are filled from the one file: globals becomes the engine's initial
  // variables, and configuration supplies the action settings, the keychain path and the state to
  // restore.
  plist::Dictionary globals;
  plist::Dictionary configuration;
  tarvod::LoadConfiguration(configurationPath, &globals, &configuration);
  // A dry run only describes its actions: nothing is launched or posted.
  auto engine = std::make_unique<tarvod::Engine>(
      clock, std::move(globals),
      std::make_unique<tarvod::ActionTable>(tarvod::ActionServices{
          tarvod::ProcessLauncher::Real(), tarvod::NotificationCenter::Default(),
          tarvod::ConfiguredActionSettings(configuration)}));
  // The store path comes from the same configuration, falling back to the daemon's default, so
  // keychain references resolve against the store the daemon would read.
  engine->setKeychain(std::make_shared<tarvod::Keychain>(
      tarvod::ConfigurationString(configuration, "keychainPath", tarvod::kDefaultKeychainPath)));
  // Only test passes true; check keeps the default, so its report depends on the rules and
  // configuration alone.
  if (restoreState) tarvod::RestoreState(configuration, *engine, tarvod::Files::Real());
  return engine;
}

// The replay's clock: each event's time, set before it is dispatched.
class ReplayClock final : public tarvod::Clock {
 public:
  // Both clocks report the same settable time, so anything the engine measures by either one
  // follows the replayed timestamps.
  double now() const override { return mNow; }
  double monotonic() const override { return mNow; }
  void set(double now) { mNow = now; }

 private:
  // Until an event carries a timestamp, the clock stays at the real time of its construction.
  double mNow = tarvod::Clock::System().now();
};

// The names of the rules a dry run's report says fire.
std::vector<std::string> FiredRules(const std::vector<std::string>& lines) {
  std::vector<std::string> fired;
  std::string rule;
  for (const std::string& line : lines) {
    // A header looks like rule "NAME" (...). The name lies between the opening quote and the last
    // "\" (", or runs to the end of the line when that is absent. Each later "  fires" line is
    // credited to the latest header, e.g. the lines rule "a" (x) and "  fires" give ["a"].
    if (line.starts_with("rule \"")) {
      const size_t end = line.rfind("\" (");
      rule = end == std::string::npos ? line.substr(6) : line.substr(6, end - 6);
    } else if (line == "  fires") {
      fired.push_back(rule);
    }
  }
  return fired;
}

// e.g. {a, b} gives "a", "b"; an empty list gives none.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "\"" : ", \"") + name + "\"";
  return out.empty() ? "none" : out;
}

// `test --replay FILE`: the events in order through one dry run that keeps its variables and
// threshold windows, each at its own time. strict: an event without "expect" expects no rule.
int Replay(tarvod::Engine& engine, ReplayClock& clock,
           const std::vector<tarvod::ReplayEvent>& events, bool strict) {
  // The one DryRun passed to every call is what carries state from one event to the next.
  tarvod::DryRun run;
  size_t mismatches = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const tarvod::ReplayEvent& entry = events[i];
    // An entry without a timestamp keeps the time of the last entry that had one.
    if (entry.timestamp) clock.set(*entry.timestamp);
    const plist::Value* type = entry.event.find("eventType");
    std::printf("event %zu (line %zu): %s at %.3f\n", i + 1, entry.line,
                type ? type->textForm().c_str() : "", clock.now());
    const std::vector<std::string> lines = engine.dryRunEvent(entry.event, run);
    for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
    std::vector<std::string> fired = FiredRules(lines);
    std::printf("  fired: %s\n", Joined(fired).c_str());
    std::optional<std::vector<std::string>> expected = entry.expect;
    // Under strict, a missing expectation becomes an empty one, so any rule that fires is a
    // mismatch; without strict, the entry is only printed.
    if (!expected && strict) expected.emplace();
    if (!expected) continue;
    std::vector<std::string> wanted = *expected;
    // Sorting makes the order irrelevant, but duplicates still count: a rule that fires twice
    // matches only an expectation that names it twice.
    std::sort(fired.begin(), fired.end());
    std::sort(wanted.begin(), wanted.end());
    if (fired != wanted) {
      ++mismatches;
      // The expectation is printed in the file's order, not as the sorted copy.
      std::printf("  MISMATCH: expected %s\n", Joined(*expected).c_str());
    }
  }
  std::printf("%zu events, %zu mismatches\n", events.size(), mismatches);
  return mismatches > 0 ? 1 : 0;
}

}  // namespace

int RunCheck(const std::vector<std::string>& args, const std::string& configurationPath) {
  RulesOptions options;
  // check takes no operands, so any stray word is a usage error (2).
  if (!ParseRulesOptions(args, options) || !options.operands.empty()) return 2;

  tarvod::LoadReport report;
  // Configuration problems go into the same report ahead of the rules', so one listing and one
  // pair of counts cover both.
  tarvod::CheckConfiguration(configurationPath, report.problems);
  // The daemon's own loader, on an engine of its own: nothing running is touched.
  const std::unique_ptr<tarvod::Engine> engine = EngineAsTheDaemonHasIt(configurationPath);
  size_t count = 0;
  engine->loadRules(options.rulesPath, &count, &report);
  // An empty rule set is added to the report as a file problem, so it is listed and counted with
  // the others.
  if (count == 0) {
    report.add(tarvod::FileProblem(options.rulesPath,
                                   "no rules loaded; the daemon would quit at startup"));
  }

  const size_t errors = report.count(Problem::Severity::kError);
  const size_t warnings = report.count(Problem::Severity::kWarning);
  if (options.json) {
    PrintJson(report, errors, warnings);
  } else {
    for (const Problem& problem : report.problems) {
      std::printf("%s\n", tarvod::FormatProblem(problem).c_str());
    }
    std::printf("%zu files read, %zu rules loaded, %zu files skipped, %zu errors, %zu warnings\n",
                report.filesRead, report.rulesLoaded, report.filesSkipped, errors, warnings);
  }
  // e.g. 0 errors and 2 warnings exits 0, or 1 with --strict.
  return errors > 0 || (options.strict && warnings > 0) ? 1 : 0;
}

int RunTest(const std::vector<std::string>& args, const std::string& configurationPath) {
  RulesOptions options;
  // --json belongs to check only.
  if (!ParseRulesOptions(args, options) || options.json) return 2;
  const bool replay = !options.operands.empty() && options.operands[0] == "--replay";
  // --strict only means something for a replay, so anywhere else it is a usage error.
  if (options.strict && !replay) return 2;
  plist::Dictionary event;
  std::vector<tarvod::ReplayEvent> events;
  if (replay) {
    if (options.operands.size() != 2) return 2;
    const std::string& path = options.operands[1];
    std::string bytes;
    // error starts as a read failure, so a file that cannot be opened is reported below. It is
    // cleared only after a successful parse; a failed parse leaves whatever ReadReplayFile put in
    // it.
    std::string error = "cannot be read";
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[65536];
      size_t n;
      // Reading stops once the bytes pass kMaxFileSize, possibly by up to one buffer. This keeps
      // memory bounded while still letting the size check below tell an oversized file apart.
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
             bytes.size() <= plist::kMaxFileSize) {
        bytes.append(buffer, n);
      }
      const bool failed = std::ferror(file) != 0;
      std::fclose(file);
      std::optional<std::vector<tarvod::ReplayEvent>> read;
      if (failed) {
        error = "cannot be read";
      } else if (bytes.size() > plist::kMaxFileSize) {
        error = "is larger than " + std::to_string(plist::kMaxFileSize) + " bytes";
      } else if ((read = tarvod::ReadReplayFile(bytes, &error))) {
        events = std::move(*read);
        error.clear();
      }
    }
    if (!error.empty()) {
      std::fprintf(stderr, "tarvodctl: %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
  } else if (!options.operands.empty() && options.operands[0] == "--plist") {
    if (options.operands.size() != 2) return 2;
    const auto file = plist::ReadPropertyListFile(options.operands[1]);
    if (!file || !file->isDictionary()) {
      std::fprintf(stderr, "tarvodctl: %s is not a property-list dictionary\n",
                   options.operands[1].c_str());
      return 1;
    }
    event = file->dictionary();
  } else {
    // The first operand is the event type and must not contain "=". Each later operand is split at
    // its first "=", e.g. a=b=c gives key a and value "b=c".
    if (options.operands.empty() || options.operands[0].find('=') != std::string::npos) return 2;
    plist::Dictionary details;
    for (size_t i = 1; i < options.operands.size(); ++i) {
      const std::string& pair = options.operands[i];
      const size_t equals = pair.find('=');
      if (equals == std::string::npos) return 2;
      details.set(pair.substr(0, equals), pair.substr(equals + 1));
    }
    event.set("eventType", options.operands[0]);
    event.set("eventDetails", std::move(details));
  }

  // The problems the rules run into (a substitution that fails, an unknown user) are the
  // daemon's level-0 messages: they go to standard error.
  tarvod::AttachErrorLog(dup(STDERR_FILENO));
  // The counters and marks rules keep are those the daemon saved, as after a restart.
  ReplayClock clock;
  // The replay clock drives the engine even for a single event, which therefore runs at the time
  // the clock was created.
  const std::unique_ptr<tarvod::Engine> enginePointer =
      EngineAsTheDaemonHasIt(configurationPath, true, clock);
  tarvod::Engine& engine = *enginePointer;
  size_t count = 0;
  // The rules are installed before any dry run; count shows whether any rule was read at all.
  engine.swapRulebase(engine.loadRules(options.rulesPath, &count));
  if (count == 0) {
    std::fprintf(stderr, "tarvodctl: no rules loaded from %s\n", options.rulesPath.c_str());
    return 1;
  }
  if (replay) {
    const int status = Replay(engine, clock, events, options.strict);
    tarvod::CloseLogs();
    return status;
  }
  const std::vector<std::string> lines = engine.dryRunEvent(event);
  // Single-event tests exit 0 whether or not any rule fires; only a replay compares results.
  if (lines.empty()) std::printf("no rules for this event type or its prefixes\n");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  tarvod::CloseLogs();
  return 0;
}
