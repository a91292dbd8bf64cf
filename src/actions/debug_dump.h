// The "debugdump" action: writes the action, the rule, the context, the globals or the
// rulebase to the error log at level 2, as its "data" key selects.
#pragma once

#include <array>

#include "actions/action.h"

namespace tarvod {

class DebugDumpAction final : public Action {
 public:
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "data"};
  // The values of "data" that dump something.
  static constexpr std::array<std::string_view, 3> kData = {"all", "globals", "rulebase"};

  ActionOutcome perform(const plist::Dictionary& action, const FiredRule& rule,
                        Context& context) override;
};

}  // namespace tarvod
