// The SSH login source on Linux: sshd's lines in the systemd journal, followed on the input
// queue, become "auth.success" and "auth.failure" events. Only entries whose _COMM is sshd or
// sshd-session and whose _UID is 0 are read: journald sets both itself, so no other user can
// forge a login by writing the same text. A root entry journald could not name (the process
// exited first) is read by its SYSLOG_IDENTIFIER. Everything here runs on the input queue's
// thread.
#pragma once

#include <memory>
#include <string>

#include "platform/status.h"

namespace tarvod {

class EventLoop;
class IoSource;
class JournalFollower;
class Monitor;

class SshJournalSource {
 public:
  // Follows the journal from the entry after the cursor saved in cursorPath (from the end on
  // a first start; after the saved entry's time when that entry is no longer in the journal)
  // and hands each login to the monitor. The cursor of the last entry read is saved a short
  // while after it was read (kCursorSaveDelayMicroseconds in ssh_journal.cc), so that a crash
  // replays only the entries of that while and skips none. The error when the journal cannot
  // be opened.
  static Result<std::unique_ptr<SshJournalSource>> Start(Monitor& monitor, EventLoop& queue,
                                                         std::string cursorPath);
  // Stops following and saves the cursor of the last entry read.
  ~SshJournalSource();
  SshJournalSource(const SshJournalSource&) = delete;
  SshJournalSource& operator=(const SshJournalSource&) = delete;

 private:
  SshJournalSource(Monitor& monitor, EventLoop& queue, std::string cursorPath);
  void readEntries();
  // Saves the cursor on a timer, when it moved and no save is due yet.
  void scheduleSave();
  void saveCursor();

  Monitor& mMonitor;
  EventLoop& mQueue;
  const std::string mCursorPath;
  std::unique_ptr<JournalFollower> mJournal;
  std::unique_ptr<IoSource> mJournalSource;
  // Readable while entries are left over from a full batch; gated, so that back-pressure
  // holds them like unread socket packets.
  int mMoreFd = -1;
  std::unique_ptr<IoSource> mMoreSource;
  std::string mCursor;
  std::string mSavedCursor;
  bool mSaveScheduled = false;
  // Expires with the source, so that a save scheduled on the queue's timer finds it gone.
  std::shared_ptr<int> mLifetime = std::make_shared<int>(0);
};

}  // namespace tarvod
