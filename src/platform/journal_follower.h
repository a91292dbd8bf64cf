// Follows the system journal for the entries of given programs run by root: the trusted
// fields _COMM and _UID, which journald sets itself, select them, so that no other user can
// forge one. A root entry journald could not name (its process exited first) is taken by its
// SYSLOG_IDENTIFIER. Used on one thread (the input queue's).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

typedef struct sd_journal sd_journal;

namespace tarvod {

struct JournalEntry {
  std::string message;
  double timestamp = 0;  // seconds since 2001-01-01 UTC
  std::string cursor;
};

// The wall-clock time in microseconds of the entry a cursor names (its "t=" field); nullopt
// when the cursor carries none.
std::optional<uint64_t> CursorRealtime(std::string_view cursor);

class JournalFollower {
 public:
  // Opens the local system journal, filtered to _UID=0 and one of commands as _COMM (or as
  // SYSLOG_IDENTIFIER when the entry has no _COMM), positioned after the entry at cursor. When
  // that entry is no longer in the journal, at the first entry written after its time; at the
  // end when cursor is empty or carries no time.
  static Result<std::unique_ptr<JournalFollower>> Open(const std::vector<std::string>& commands,
                                                       const std::string& cursor);
  // The same for the entries selected by matches, each "FIELD=value": an entry must match one
  // of the values given for each field named. Positioned as Open positions.
  static Result<std::unique_ptr<JournalFollower>> OpenMatching(
      const std::vector<std::string>& matches, const std::string& cursor);
  ~JournalFollower();
  JournalFollower(const JournalFollower&) = delete;
  JournalFollower& operator=(const JournalFollower&) = delete;

  // Readable when new entries may have arrived; call readNew then.
  int descriptor() const { return mDescriptor; }
  // Up to limit entries that arrived since the last call; more may remain when limit came
  // back full.
  std::vector<JournalEntry> readNew(size_t limit);

 private:
  // commands, when not empty, are the only _COMM values readNew returns an entry with.
  static Result<std::unique_ptr<JournalFollower>> OpenFiltered(
      const std::vector<std::string>& matches, const std::string& cursor,
      std::vector<std::string> commands);
  explicit JournalFollower(sd_journal* journal, int descriptor, std::vector<std::string> commands)
      : mJournal(journal), mDescriptor(descriptor), mCommands(std::move(commands)) {}
  sd_journal* mJournal;
  int mDescriptor;
  std::vector<std::string> mCommands;
};

}  // namespace tarvod
