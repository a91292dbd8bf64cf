#include "platform/journal_follower.h"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstring>

#include "plist/value.h"

namespace tarvod {
namespace {

// A field's value, without its "NAME=" prefix; nullopt when absent.
std::optional<std::string> Field(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return std::nullopt;
  const size_t prefix = std::strlen(name) + 1;
  if (length < prefix) return std::nullopt;
  return std::string(static_cast<const char*>(data) + prefix, length - prefix);
}

}  // namespace

std::optional<uint64_t> CursorRealtime(std::string_view cursor) {
  // "s=...;i=...;b=...;m=...;t=...;x=...": t is the entry's wall-clock time in microseconds,
  // in hexadecimal.
  while (!cursor.empty()) {
    const size_t end = cursor.find(';');
    std::string_view field = cursor.substr(0, end);
    cursor.remove_prefix(end == std::string_view::npos ? cursor.size() : end + 1);
    if (field.substr(0, 2) != "t=") continue;
    field.remove_prefix(2);
    if (field.empty() || field.size() > 16) return std::nullopt;
    uint64_t time = 0;
    for (char c : field) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      time = time << 4 | static_cast<uint64_t>(digit);
    }
    // The one after it is the first entry that can be new; a time at the end of the range
    // has none.
    if (time == UINT64_MAX) return std::nullopt;
    return time;
  }
  return std::nullopt;
}

Result<std::unique_ptr<JournalFollower>> JournalFollower::Open(
    const std::vector<std::string>& commands, const std::string& cursor) {
  // journald names the sending process (_COMM) from /proc when it reads the line: an sshd
  // process that logs as it exits (a connection closed) may be gone by then, and its line has
  // _UID (from the socket's credentials) but no _COMM. Such root lines are taken by the
  // identifier they give; readNew drops those of a root process journald named otherwise.
  std::vector<std::string> matches;
  for (const std::string& command : commands) matches.push_back("_COMM=" + command);
  matches.push_back("_UID=0");
  matches.push_back("");
  for (const std::string& command : commands) matches.push_back("SYSLOG_IDENTIFIER=" + command);
  matches.push_back("_UID=0");
  return OpenFiltered(matches, cursor, commands);
}

Result<std::unique_ptr<JournalFollower>> JournalFollower::OpenMatching(
    const std::vector<std::string>& matches, const std::string& cursor) {
  return OpenFiltered(matches, cursor, {});
}

Result<std::unique_ptr<JournalFollower>> JournalFollower::OpenFiltered(
    const std::vector<std::string>& matches, const std::string& cursor,
    std::vector<std::string> commands) {
  sd_journal* journal = nullptr;
  int result = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
  if (result < 0) return Status::Error(-result, "sd_journal_open");
  // Matches on one field are alternatives; matches on different fields must all hold. An
  // empty one (never a configured match) separates alternative sets of matches.
  for (const std::string& match : matches) {
    result = match.empty() ? sd_journal_add_disjunction(journal)
                           : sd_journal_add_match(journal, match.data(), match.size());
    if (result < 0) break;
  }
  if (result < 0) {
    sd_journal_close(journal);
    return Status::Error(-result, "sd_journal_add_match");
  }
  bool positioned = false;
  if (!cursor.empty() && sd_journal_seek_cursor(journal, cursor.c_str()) >= 0 &&
      sd_journal_next(journal) > 0 && sd_journal_test_cursor(journal, cursor.c_str()) > 0) {
    positioned = true;  // on the entry read last: the next one is new
  }
  if (!positioned) {
    // The entry is gone, most often with the archive that held it, vacuumed while the daemon
    // was stopped: what was written after it is read from its time on, so that the stop skips
    // nothing that is still there.
    if (const std::optional<uint64_t> time = CursorRealtime(cursor)) {
      positioned = sd_journal_seek_realtime_usec(journal, *time + 1) >= 0;
    }
  }
  if (!positioned) {
    // On the last entry there is: the next one is new. With no entry yet, at the head: a
    // next() right after seek_tail would land on whichever entry is last when it is called,
    // skipping every one written before it.
    sd_journal_seek_tail(journal);
    if (sd_journal_previous(journal) <= 0) sd_journal_seek_head(journal);
  }
  const int descriptor = sd_journal_get_fd(journal);
  if (descriptor < 0) {
    sd_journal_close(journal);
    return Status::Error(-descriptor, "sd_journal_get_fd");
  }
  return std::unique_ptr<JournalFollower>(
      new JournalFollower(journal, descriptor, std::move(commands)));
}

JournalFollower::~JournalFollower() { sd_journal_close(mJournal); }

std::vector<JournalEntry> JournalFollower::readNew(size_t limit) {
  sd_journal_process(mJournal);
  std::vector<JournalEntry> entries;
  while (entries.size() < limit && sd_journal_next(mJournal) > 0) {
    if (!mCommands.empty()) {
      // A root process of another name, under one of the commands' identifiers.
      const std::optional<std::string> comm = Field(mJournal, "_COMM");
      if (comm && std::find(mCommands.begin(), mCommands.end(), *comm) == mCommands.end()) {
        continue;
      }
    }
    JournalEntry entry;
    entry.message = Field(mJournal, "MESSAGE").value_or("");
    uint64_t microseconds = 0;
    if (sd_journal_get_realtime_usec(mJournal, &microseconds) >= 0) {
      entry.timestamp = static_cast<double>(microseconds) / 1e6 - plist::kUnixTimeOfReferenceDate;
    }
    char* cursor = nullptr;
    if (sd_journal_get_cursor(mJournal, &cursor) >= 0) {
      entry.cursor = cursor;
      free(cursor);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tarvod
