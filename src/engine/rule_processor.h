// Rule processing: criteria, variables and actions of one rule for one event. Runs only on
// the processing queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "actions/action.h"
#include "context/context.h"

namespace tarvod {

// A dry run's report: for each rule, its criteria with their resolved operands and results,
// whether it fires, the variables it sets and what each action would do. The rules of a dry
// run work on a copy of the variable store and their actions only describe themselves.
// Written on the processing queue, read once the event's jobs have run.
struct DryRun {
  VariableStorePtr variables;            // the copy the dry run's rules read and write
  std::shared_ptr<RuleState> ruleState;  // the same for the thresholds' windows
  std::vector<std::string> lines;
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Evaluates one criterion entry; true when it passes. With dryRun, notes the comparison.
bool ProcessCriteria(const plist::Dictionary& criterion, const Rule& rule, Context& context,
                     DryRun* dryRun = nullptr);
// True when the user is a member of the group (primary or supplementary); false when either
// does not exist.
bool IsUserInGroup(const std::string& user, const std::string& group);
class ActionTable;
class EngineStats;

// What a rule's actions run through: the engine's action table, and its counters, which take
// each action's outcome.
struct ActionRunner {
  const ActionTable& actions;
  EngineStats& stats;
};

// Runs one action entry of a fired rule; with dryRun, notes what it would do instead.
void ProcessAction(const plist::Dictionary& action, const FiredRule& rule, Context& context,
                   const ActionRunner& runner, DryRun* dryRun = nullptr);
// True when the rule fired. dryRun: see DryRun.
bool ProcessRule(const Rule& rule, Context& context, const ActionRunner& runner,
                 DryRun* dryRun = nullptr);

}  // namespace tarvod
