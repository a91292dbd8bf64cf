/*
 * Fixed tables map operator and action keywords to numeric codes, and each action keyword also to
 * a factory and the keys it accepts. The factories build handlers from the shared ActionServices.
 * Lookups are linear scans: operators are matched case-insensitively through a lowered copy on the
 * stack, actions by exact text. The name lists are derived from the tables at compile time, so
 * they keep table order. ActionCodeLimit gives one past the highest action code.
 */
#include "engine/keyword_tables.h"

#include <algorithm>
#include <array>

#include "actions/debug_dump.h"
#include "actions/log_action.h"
#include "actions/post_notification.h"
#include "actions/publish_action.h"
#include "actions/run_command_action.h"

namespace tarvod {
namespace {

// Code 1 is not assigned.
constexpr std::array<OperatorKeyword, 23> kOperators = {{
    {"true", 0},
    {"equal", 2},
    {"greaterthan", 3},
    {"lessthan", 4},
    {"greaterthanequal", 5},
    {"lessthanequal", 6},
    {"notequal", 7},
    {"groupmember", 8},
    {"notgroupmember", 9},
    {"beginswith", 10},
    {"endswith", 11},
    {"contains", 12},
    {"notcontains", 13},
    {"sortsbefore", 14},
    {"sortsafter", 15},
    {"defined", 16},
    {"notdefined", 17},
    {"empty", 18},
    {"notempty", 19},
    {"matches", 20},
    {"notmatches", 21},
    {"innetworks", 22},
    {"notinnetworks", 23},
}};

std::unique_ptr<Action> MakeLog(const ActionServices& services) {
  return std::make_unique<LogAction>(services.settings.keepLogFilesOpen);
}

// Shared by sendemail, sendpage and sendsms, so each handler built gets the mail programs and
// command timeout of the settings it was given.
std::unique_ptr<SendEmailAction> MakeMail(const ActionServices& services, bool shortMessage) {
  auto mail = std::make_unique<SendEmailAction>(services.launcher, shortMessage);
  mail->setPrograms(services.settings.mailPrograms);
  mail->setTimeout(services.settings.commandTimeout);
  return mail;
}

std::unique_ptr<Action> MakeSendEmail(const ActionServices& services) {
  return MakeMail(services, false);
}

// Pages and text messages: the short-message mode, one handler for both keywords.
std::unique_ptr<Action> MakeShortMessage(const ActionServices& services) {
  return MakeMail(services, true);
}

std::unique_ptr<Action> MakePostNotification(const ActionServices& services) {
  return std::make_unique<PostNotificationAction>(services.center);
}

// The command timeout from the settings becomes the handler's default wait: the engine tests pass
// commandTimeout 7 and see the launcher wait 7.0.
std::unique_ptr<Action> MakeRunCommand(const ActionServices& services) {
  auto run = std::make_unique<RunCommandAction>(services.launcher);
  run->setDefaultTimeout(services.settings.commandTimeout);
  return run;
}

std::unique_ptr<Action> MakeDebugDump(const ActionServices&) {
  return std::make_unique<DebugDumpAction>();
}

std::unique_ptr<Action> MakePublish(const ActionServices& services) {
  return std::make_unique<PublishAction>(services.fleet);
}

// Codes 1 and 2 are not assigned; sendmessage, sendqe, addtodb and publishrss do nothing.
constexpr std::array<ActionKeyword, 13> kActions = {{
    {"nullaction", 0, nullptr, kTypeOnlyKeys},
    {"log", 3, MakeLog, LogAction::kKeys},
    {"sendemail", 4, MakeSendEmail, SendEmailAction::kKeys},
    {"sendmessage", 5, nullptr, kTypeOnlyKeys},
    {"sendqe", 6, nullptr, kTypeOnlyKeys},
    {"postnotification", 7, MakePostNotification, PostNotificationAction::kKeys},
    {"sendpage", 8, MakeShortMessage, SendEmailAction::kKeys},
    {"sendsms", 9, MakeShortMessage, SendEmailAction::kKeys},
    {"runcommand", 10, MakeRunCommand, RunCommandAction::kKeys},
    {"addtodb", 11, nullptr, kTypeOnlyKeys},
    {"publishrss", 12, nullptr, kTypeOnlyKeys},
    {"debugdump", 13, MakeDebugDump, DebugDumpAction::kKeys},
    {"publish", 14, MakePublish, PublishAction::kKeys},
}};

// This is constexpr so kOperatorNames and kActionNames are filled at compile time, one name per
// entry in the same order as the table.
template <typename Entry, size_t N>
constexpr std::array<std::string_view, N> KeywordsOf(const std::array<Entry, N>& table) {
  std::array<std::string_view, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = table[i].keyword;
  return names;
}

constexpr auto kOperatorNames = KeywordsOf(kOperators);
constexpr auto kActionNames = KeywordsOf(kActions);

}  // namespace

std::span<const OperatorKeyword> OperatorKeywords() { return kOperators; }

std::span<const std::string_view> OperatorNames() { return kOperatorNames; }

constexpr size_t kLongestOperator = 24;
// Every keyword must be non-empty and fit the buffer in FindOperator, so reading entry.keyword[0]
// there is in range, and input longer than kLongestOperator can be rejected without missing a
// match.
static_assert(std::ranges::all_of(kOperators, [](const OperatorKeyword& entry) {
  return !entry.keyword.empty() && entry.keyword.size() <= kLongestOperator;
}));

const OperatorKeyword* FindOperator(std::string_view written) {
  // Lowered into a buffer on the stack: no keyword is longer, and the scan compares sizes
  // and first letters before any bytes.
  char lower[kLongestOperator];
  // Empty or over-long input finds nothing. For example, "GreaterThan" (11 bytes) is lowered to
  // "greaterthan" and returns the entry with code 3. Only ASCII A to Z are lowered; other bytes
  // are compared as written.
  if (written.empty() || written.size() > sizeof lower) return nullptr;
  for (size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view keyword(lower, written.size());
  for (const OperatorKeyword& entry : kOperators) {
    if (entry.keyword.size() == keyword.size() && entry.keyword[0] == keyword[0] &&
        entry.keyword == keyword) {
      return &entry;
    }
  }
  return nullptr;
}

// An unknown keyword gives nullopt, while "true" gives 0, which is still a value and distinct from
// none.
std::optional<int> OperatorCode(std::string_view keyword) {
  const OperatorKeyword* entry = FindOperator(keyword);
  return entry ? std::optional<int>(entry->code) : std::nullopt;
}

std::span<const ActionKeyword> ActionKeywords() { return kActions; }

std::span<const std::string_view> ActionNames() { return kActionNames; }

// The match is exact and case-sensitive, unlike FindOperator, so "RunCommand" finds nothing here
// and only lowercase text matches an entry.
const ActionKeyword* FindActionKeyword(std::string_view keyword) {
  for (const ActionKeyword& entry : kActions) {
    if (entry.keyword == keyword) return &entry;
  }
  return nullptr;
}

// With publish at 14 as the highest code, this returns 15. The unassigned codes 1 and 2 still fall
// inside that range.
size_t ActionCodeLimit() {
  int highest = 0;
  for (const ActionKeyword& entry : kActions) highest = std::max(highest, entry.code);
  return static_cast<size_t>(highest) + 1;
}

}  // namespace tarvod
