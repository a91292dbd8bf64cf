// The "log" action: one message, after substitution, to the structured system log or appended
// as one line to a file. Runs on the processing queue. Failures are logged and end only the
// action.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "actions/action.h"

namespace tarvod {

// The level names of "logLevel", each at the index of its severity ("emergency" 0 to "debug" 7),
// in the order the complaint about a bad level lists them.
inline constexpr std::array<std::string_view, 8> kLogLevelNames = {
    "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug"};

class KeptLogFiles;

class LogAction final : public Action {
 public:
  static constexpr std::array<std::string_view, 7> kKeys = {
      "type", "message", "logType", "logPath", "facility", "details", "logLevel"};

  // keepFilesOpen: configuration key keepLogFilesOpen (default false: every line opens,
  // writes and closes its file). When true, files written by this handler stay open between
  // lines (at most kMaxKeptLogFiles, the least recently used closed first). A kept file is
  // opened afresh when its path names another file or none (the path is looked up at most
  // once per batch, see EndLogBatch), and after ReopenKeptLogFiles, so that rotation by
  // renaming keeps working.
  explicit LogAction(bool keepFilesOpen = false);
  ~LogAction() override;
  LogAction(const LogAction&) = delete;
  LogAction& operator=(const LogAction&) = delete;

  ActionOutcome perform(const plist::Dictionary& action, const FiredRule& rule,
                        Context& context) override;
  std::optional<std::string> describe(const plist::Dictionary& action, const FiredRule& rule,
                                      Context& context) override;

 private:
  std::unique_ptr<KeptLogFiles> mKept;  // nullptr unless files are kept open
};

inline constexpr size_t kMaxKeptLogFiles = 32;
// Kept files are opened afresh before their next line (a reload asks for it). Any thread.
void ReopenKeptLogFiles();
// The processing queue ran out of work: the next line of each kept file looks its path up
// again. Any thread.
void EndLogBatch();

}  // namespace tarvod
