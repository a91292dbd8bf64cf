// The file operations of saved state, behind an interface so that tests can make any step
// fail. Every call may be made from any thread; failures come back as a Status.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/status.h"

namespace tarvod {

class Files {
 public:
  virtual ~Files() = default;

  // Creates path and its missing parents with mode; an existing directory is success.
  virtual Status makeDirectories(const std::string& path, mode_t mode) = 0;
  // True when something (even a dangling link) is at path.
  virtual bool exists(const std::string& path) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Gives the file at from a second name; fails when to exists.
  virtual Status link(const std::string& from, const std::string& to) = 0;
  // Replaces to with from in one step.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Writes bytes so that, after a crash or power cut at any instant, path holds either its
  // old content or all of the new: an auxiliary file is written, synced and renamed over
  // path, then the directory is synced. The file gets mode, 0600 unless said.
  virtual Status writeAtomically(const std::string& path, const std::string& bytes,
                                 mode_t mode = 0600) = 0;
  // Replaces path's content as writeAtomically does, without its syncs: a reader sees the old
  // content or all of the new, but after a crash or power cut the file may hold neither (be
  // empty). For a file rewritten every few seconds whose readers need no history. An old
  // regular file at path is exchanged with the auxiliary file (renameat2 RENAME_EXCHANGE)
  // and then removed, so that the file system is not asked to write the new one out at once.
  virtual Status replaceContent(const std::string& path, std::string_view bytes,
                                mode_t mode = 0600) {
    return writeAtomically(path, std::string(bytes), mode);
  }
  // The content of a regular file owned by this process's effective user, opened without
  // following a link at path. Anything else fails with EPERM.
  virtual Result<std::string> readOwnedFile(const std::string& path) = 0;

  // The host's file system; lives as long as the process.
  static Files& Real();
};

}  // namespace tarvod
