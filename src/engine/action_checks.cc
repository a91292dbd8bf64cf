/*
 * Checks the values of one action dictionary against the host before its rule fires.
 * ActionValueProblems chooses a checker by keyword, and that checker appends severity, key and
 * message entries to a single vector. Literal screens out absent values, values of other kinds,
 * and strings holding a "${" reference, so only fixed text is judged. Run-command actions get
 * their user, group, command path and timeout checked. Log actions get their file path checked.
 */
#include "engine/action_checks.h"

#include "actions/run_command_action.h"
#include "platform/directory.h"
#include "platform/path_probe.h"

namespace tarvod {
namespace {

using Severity = Problem::Severity;

// Only ASCII A to Z are changed; every other byte, including the bytes of UTF-8 sequences, passes
// through unchanged.
std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The value as the action reads it when it holds no reference: a string or a number's text.
const plist::Value* Literal(const plist::Dictionary& action, std::string_view key) {
  const plist::Value* value = action.find(key);
  if (value == nullptr || (!value->isString() && !value->isNumber())) return nullptr;
  // A "${" anywhere in the string makes it unjudged, so "/var/log/${name}.log" returns nullptr.
  if (value->isString() && value->string().find("${") != std::string::npos) return nullptr;
  return value;
}

void CheckRunCommand(const plist::Dictionary& action, std::vector<ActionValueProblem>& out) {
  // Taken as written: the action looks them up by name before the child starts.
  if (const std::string* user = action.findString("user"); user && !LookUpUser(*user)) {
    out.push_back({Severity::kWarning, "user",
                   "no user \"" + *user + "\" on this host; the action is aborted"});
  }
  if (const std::string* group = action.findString("group"); group && !LookUpGroupID(*group)) {
    out.push_back({Severity::kWarning, "group",
                   "no group \"" + *group + "\" on this host; the action is aborted"});
  }
  if (const plist::Value* command = Literal(action, "command")) {
    // A number's text form is checked like a string, so a command of 42 reads as "42" and gets the
    // not-absolute warning.
    const std::string program = command->textForm();
    if (program.empty()) {
      // This is an error, not a warning, because no later change to the host could make an empty
      // command run.
      out.push_back({Severity::kError, "command", "empty; the action is aborted"});
    } else if (program.front() != '/') {
      out.push_back({Severity::kWarning, "command",
                     "\"" + program +
                         "\" is not an absolute path; it is run from the working directory, "
                         "PATH is not searched"});
    } else if (!IsExecutableFile(program)) {
      out.push_back(
          {Severity::kWarning, "command",
           "\"" + program + "\" is not an executable file on this host; the command never starts"});
    }
  }
  if (const plist::Value* timeout = Literal(action, "timeout")) {
    // A timeout holding a reference is skipped by Literal; only fixed values reach IsTimeLimit.
    if (!IsTimeLimit(timeout->textForm())) {
      out.push_back({Severity::kError, "timeout",
                     "\"" + timeout->textForm() +
                         "\" is not a number of seconds; the default time limit applies"});
    }
  }
}

void CheckLog(const plist::Dictionary& action, std::vector<ActionValueProblem>& out) {
  const plist::Value* type = action.find("logType");
  // A missing or non-string logType becomes "", so the action is judged as a file log.
  const std::string logType = type && type->isString() ? LowerCase(type->string()) : "";
  // Without a message key, the path is not examined at all.
  if (logType == "syslog" || logType == "kvlog" || !action.contains("message")) return;
  const plist::Value* path = action.find("logPath");
  if (path == nullptr) {
    out.push_back({Severity::kWarning, "logPath",
                   "missing; the action logs nothing (a logType of syslog or kvlog writes to the "
                   "structured log)"});
    return;
  }
  // The path is known to exist here; it is left unjudged only when it holds a reference or is not
  // a string or number.
  if (Literal(action, "logPath") == nullptr) return;
  const std::string file = path->textForm();
  // An empty path takes this branch too, and its message shows "".
  if (file.empty() || file.front() != '/') {
    out.push_back({Severity::kWarning, "logPath",
                   "\"" + file +
                       "\" is not an absolute path; it is opened from the daemon's working "
                       "directory"});
  } else if (!IsDirectory(DirectoryOf(file))) {
    out.push_back({Severity::kWarning, "logPath",
                   "no directory " + DirectoryOf(file) + " on this host; nothing is logged"});
  }
}

}  // namespace

std::vector<ActionValueProblem> ActionValueProblems(std::string_view keyword,
                                                    const plist::Dictionary& action) {
  std::vector<ActionValueProblem> problems;
  // The keyword must already be lower-cased; any other keyword yields an empty vector.
  if (keyword == "runcommand") CheckRunCommand(action, problems);
  if (keyword == "log") CheckLog(action, problems);
  return problems;
}

}  // namespace tarvod
