/*
 * Builds, once, a code-indexed array of handler pointers from ActionKeywords(). Keywords that
 * share a factory share one handler instance. mHandlers owns the instances, and mByCode only
 * points into it.
 */
#include "engine/action_table.h"

#include <utility>

namespace tarvod {

ActionTable::ActionTable(const ActionServices& services) : mByCode(ActionCodeLimit(), nullptr) {
  std::vector<std::pair<HandlerFactory, Action*>> made;
  for (const ActionKeyword& entry : ActionKeywords()) {
    if (entry.make == nullptr) continue;
    Action* handler = nullptr;
    // Linear search over the handlers made so far, so a factory listed under several keywords is
    // called once.
    for (const auto& [factory, action] : made) {
      if (factory == entry.make) handler = action;
    }
    if (handler == nullptr) {
      mHandlers.push_back(entry.make(services));
      handler = mHandlers.back().get();
      made.emplace_back(entry.make, handler);
    }
    mByCode[static_cast<size_t>(entry.code)] = handler;
  }
}

Action* ActionTable::handler(long code) const {
  // Negative codes and codes at or past the table's size return nullptr, not an out-of-range read.
  if (code < 0 || static_cast<size_t>(code) >= mByCode.size()) return nullptr;
  return mByCode[static_cast<size_t>(code)];
}

}  // namespace tarvod
