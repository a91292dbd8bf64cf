// Action dispatch: an action's type keyword selects its handler through the action table.

#include <string>

#include "engine/action_table.h"
#include "engine/keyword_tables.h"
#include "engine/rule_processor.h"
#include "engine/stats.h"
#include "platform/diagnostic_log.h"

namespace tarvod {

void ProcessAction(const plist::Dictionary& action, const FiredRule& rule, Context& context,
                   const ActionRunner& runner, DryRun* dryRun) {
  // A missing type is shown as "(null)" in the traces, and it falls through to code 0.
  const plist::Value* type = action.find("type");
  const std::string written = type ? type->textForm() : "(null)";
  // The lookup uses the lower-cased text form, so "Log" and "log" select the same keyword.
  const ActionKeyword* keyword = type ? FindActionKeyword(plist::LowerCase(written)) : nullptr;
  // A missing or unknown keyword is the null action.
  const long code = keyword ? keyword->code : 0;
  LogMessage(2, "  Executing action %s (%ld)", written.c_str(), code);
  // The handler is nullptr both for code 0 and for codes with no handler; either way nothing is
  // performed.
  Action* handler = runner.actions.handler(code);
  if (dryRun != nullptr) {
    const std::optional<std::string> described =
        handler ? handler->describe(action, rule, context) : std::string("does nothing");
    dryRun->note("  action %s: %s", written.c_str(),
                 described ? described->c_str() : "fails (see the message above)");
  } else if (handler) {
    const ActionOutcome outcome = handler->perform(action, rule, context);
    // Statistics are kept only for real runs, and only when a handler ran.
    runner.stats.actionRan(code, outcome == ActionOutcome::kFailed);
  }
  LogMessage(2, "%s", "");
}

}  // namespace tarvod
