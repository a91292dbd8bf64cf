// The action table an Engine runs its rules' actions through: one handler per action keyword
// that does something, each bound to the host services and settings it was built with. Built
// by whoever makes the Engine (the daemon, with the real launcher and bus; tests, with fakes)
// and owned by the Engine. Handlers run on the processing queue; the table itself is not
// changed once built.
#pragma once

#include <memory>
#include <vector>

#include "actions/action.h"
#include "engine/keyword_tables.h"

namespace tarvod {

class ActionTable {
 public:
  // The handlers of every keyword of ActionKeywords(); services must outlive the table.
  explicit ActionTable(const ActionServices& services);
  ActionTable(const ActionTable&) = delete;
  ActionTable& operator=(const ActionTable&) = delete;

  // The handler of an action code; nullptr for the codes that do nothing and for the codes no
  // keyword has.
  Action* handler(long code) const;

 private:
  std::vector<std::unique_ptr<Action>> mHandlers;
  std::vector<Action*> mByCode;  // indexed by code, below ActionCodeLimit()
};

}  // namespace tarvod
