// Checks of the values an action's keys hold that the loader cannot judge from their kind alone:
// a time limit that is no number, a user, group, command or log directory the host does not
// have, a file log without a path. Each is what the action would run into when the rule fires.
// Values holding a "${" reference are known only then and are not judged. What the host lacks
// (a user, a program, a directory) is a warning: the host may have it by the time the rule runs.
// Any thread; reads the host's user and group databases and file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/rules_check.h"
#include "plist/value.h"

namespace tarvod {

struct ActionValueProblem {
  Problem::Severity severity = Problem::Severity::kError;
  std::string key;  // the action's key concerned
  std::string message;
};

// The problems of one action dictionary whose lower-cased type keyword is keyword.
std::vector<ActionValueProblem> ActionValueProblems(std::string_view keyword,
                                                    const plist::Dictionary& action);

}  // namespace tarvod
