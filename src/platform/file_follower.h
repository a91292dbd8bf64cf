// Follows a log file by name, as rotation leaves it: through a rename (the old file is read to
// its end before the new one), a copy and truncation (read again from the start), and a file
// that appears only later. Lines are handed out whole: a last line without its line break is
// held until it is complete, and a line longer than the limit is cut there, the rest of it
// dropped. The file is refused, with a message, when it is not a regular file, when group or
// others may write it, or when the name is a symbolic link that leads outside the allowed
// directories. Used on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace tarvod {

// Where reading stands: the file (device and inode) and the offset after the last line handed
// out.
struct FilePosition {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;
  bool operator==(const FilePosition&) const = default;
};
// "device inode offset" in decimal, and back; nullopt for any other text.
std::string FormatFilePosition(const FilePosition& position);
std::optional<FilePosition> ParseFilePosition(std::string_view text);

class FileFollower {
 public:
  struct Line {
    std::string text;  // without the line break
    bool cut = false;  // longer than the limit: text holds its first maxLineBytes bytes
  };

  // Watches the directory of path. With saved, reading resumes there: in the same file after
  // the saved offset, or, when path names another file now (rotated while nobody read), first
  // in the old file under its rotated name in the same directory, from the offset. Without
  // saved, a file present now is read from its end, one that appears later from its start.
  // allowedDirectories: where a symbolic link at path may lead (its own directory when empty).
  // label names the follower in its messages. The error when the directory cannot be watched.
  static Result<std::unique_ptr<FileFollower>> Open(std::string path,
                                                    std::vector<std::string> allowedDirectories,
                                                    size_t maxLineBytes,
                                                    std::optional<FilePosition> saved,
                                                    std::string label);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Readable when the directory changed; readLines empties it.
  int descriptor() const { return mWatch; }
  // Up to limit lines; more may remain when limit came back full.
  std::vector<Line> readLines(size_t limit);
  // After the last line handed out; nullopt while no file has been read.
  std::optional<FilePosition> position() const;

 private:
  FileFollower() = default;
  void drainWatch();
  // Opens what path names now, if it is there and acceptable; at offset, or at its end when
  // fromEnd.
  bool openCurrent(std::optional<uint64_t> offset, bool fromEnd);
  // Opens the file of the given identity under a rotated name in the directory, at offset.
  bool openRotated(const FilePosition& saved);
  // Whether the open file may be read; a refusal is logged once.
  bool acceptable(int fd, const std::string& name);
  // Moves the next whole line (or cut piece) out of the pending bytes; false when none is
  // complete.
  bool takeLine(std::vector<Line>& lines);
  void refuse(const std::string& why);
  void closeFile();

  std::string mPath;
  std::string mDirectory;
  std::string mBaseName;
  std::vector<std::string> mAllowed;
  size_t mMaxLineBytes = 0;
  std::string mLabel;
  int mWatch = -1;
  int mFd = -1;
  uint64_t mDevice = 0;
  uint64_t mInode = 0;
  uint64_t mConsumed = 0;  // offset after the last line handed out (or dropped)
  std::string mPending;    // read; from mStart on not yet handed out
  size_t mStart = 0;
  bool mDiscarding = false;  // inside a cut line, until its line break
  std::string mLastRefusal;
};

}  // namespace tarvod
