// The keyword tables: the operators of criteria and the action keywords, each the one table
// that the loader, dispatch, the rules check and the counters read. Constant; any thread.
// Keywords are compared after lower-casing (plist::LowerCase).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "actions/action.h"
#include "actions/send_email_action.h"
#include "platform/notification_center.h"
#include "platform/process_launcher.h"

namespace tarvod {

struct FleetPublisherSlot;

struct OperatorKeyword {
  std::string_view keyword;  // lower case; a literal, so data() ends with a NUL
  int code;
};

// The operators; code 0 is "true", code 1 is not assigned.
std::span<const OperatorKeyword> OperatorKeywords();
// The operators' keywords alone, in the table's order.
std::span<const std::string_view> OperatorNames();
// The operator a keyword names in any case ("notInNetworks"), found without copying it;
// nullptr when it is not in the table.
const OperatorKeyword* FindOperator(std::string_view written);
// Its code; nullopt when it is not in the table.
std::optional<int> OperatorCode(std::string_view keyword);

// What the handlers are bound to: the host services they use and the configuration's settings.
struct ActionSettings {
  double commandTimeout = 0;  // seconds; 0: commands and mail programs without a limit
  MailPrograms mailPrograms;
  bool keepLogFilesOpen = false;
};
struct ActionServices {
  ProcessLauncher& launcher;
  NotificationCenter& center;
  ActionSettings settings;
  // The fleet's publisher while one runs; nullptr: publish actions publish nothing.
  const FleetPublisherSlot* fleet = nullptr;
};

// Makes the handler of an action keyword.
using HandlerFactory = std::unique_ptr<Action> (*)(const ActionServices& services);

struct ActionKeyword {
  std::string_view keyword;
  int code;
  // nullptr for the keywords that do nothing. Keywords with the same factory share one handler.
  HandlerFactory make;
  // The keys an action of this keyword reads, "type" included.
  std::span<const std::string_view> keys;
};

// The action keywords; codes 1 and 2 are not assigned.
std::span<const ActionKeyword> ActionKeywords();
// The action keywords alone, in the table's order.
std::span<const std::string_view> ActionNames();
// The entry of a lower-case keyword; nullptr when there is none.
const ActionKeyword* FindActionKeyword(std::string_view keyword);
// One more than the highest action code: the counters are kept by code below it.
size_t ActionCodeLimit();

}  // namespace tarvod
