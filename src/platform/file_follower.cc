#include "platform/file_follower.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

constexpr size_t kFollowChunk = 64 * 1024;
constexpr uint32_t kWatchedChanges =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

bool Within(const std::string& path, std::string directory) {
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  if (directory == "/") return path.starts_with('/');
  return path.size() > directory.size() && path.starts_with(directory) &&
         path[directory.size()] == '/';
}

struct FileIdentity {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
};

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, static_cast<uint64_t>(info.st_size)};
}

// What the name leads to now, following links, for the comparison with the file open.
std::optional<FileIdentity> IdentityAt(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, static_cast<uint64_t>(info.st_size)};
}

}  // namespace

std::string FormatFilePosition(const FilePosition& position) {
  return std::to_string(position.device) + " " + std::to_string(position.inode) + " " +
         std::to_string(position.offset);
}

std::optional<FilePosition> ParseFilePosition(std::string_view text) {
  uint64_t numbers[3];
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != ' ') return std::nullopt;
      ++at;
    }
    const auto [next, error] = std::from_chars(at, end, numbers[i]);
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return FilePosition{numbers[0], numbers[1], numbers[2]};
}

Result<std::unique_ptr<FileFollower>> FileFollower::Open(std::string path,
                                                         std::vector<std::string> allowed,
                                                         size_t maxLineBytes,
                                                         std::optional<FilePosition> saved,
                                                         std::string label) {
  std::unique_ptr<FileFollower> follower(new FileFollower());
  const size_t slash = path.rfind('/');
  follower->mDirectory = slash == 0 ? "/" : path.substr(0, slash);
  follower->mBaseName = path.substr(slash + 1);
  follower->mPath = std::move(path);
  follower->mAllowed =
      allowed.empty() ? std::vector<std::string>{follower->mDirectory} : std::move(allowed);
  // Compared with the link's resolved target, so resolved themselves where they exist.
  for (std::string& directory : follower->mAllowed) {
    if (char* real = realpath(directory.c_str(), nullptr)) {
      directory = real;
      free(real);
    }
  }
  follower->mMaxLineBytes = maxLineBytes;
  follower->mLabel = std::move(label);
  follower->mWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (follower->mWatch < 0) return Status::Error(errno, "inotify_init1");
  if (inotify_add_watch(follower->mWatch, follower->mDirectory.c_str(), kWatchedChanges) < 0) {
    return Status::Error(errno, "inotify_add_watch " + follower->mDirectory);
  }
  if (!saved) {
    // A first start reads what is written from now on, as the journal sources do.
    follower->openCurrent(std::nullopt, true);
    return follower;
  }
  const std::optional<FileIdentity> now = IdentityAt(follower->mPath);
  const bool sameFile = now && now->device == saved->device && now->inode == saved->inode;
  // Rotated while the daemon was stopped: the rest of the old file comes first.
  if (sameFile || !follower->openRotated(*saved)) {
    follower->openCurrent(sameFile ? std::optional<uint64_t>(saved->offset) : std::nullopt, false);
  }
  return follower;
}

FileFollower::~FileFollower() {
  closeFile();
  if (mWatch >= 0) close(mWatch);
}

void FileFollower::closeFile() {
  if (mFd >= 0) close(mFd);
  mFd = -1;
  mPending.clear();
  mStart = 0;
  mDiscarding = false;
}

void FileFollower::refuse(const std::string& why) {
  // Logged once until something changes: the directory may change often.
  if (why == mLastRefusal) return;
  mLastRefusal = why;
  LogMessage(0, "Log source %s: refused %s: %s", mLabel.c_str(), mPath.c_str(), why.c_str());
}

bool FileFollower::acceptable(int fd, const std::string& name) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    refuse(name + " cannot be examined: " + std::strerror(errno));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    refuse(name + " is not a regular file");
    return false;
  }
  // Whoever may write the file may write any line, a forged one among them.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(name + " is writable by group or others");
    return false;
  }
  return true;
}

bool FileFollower::openCurrent(std::optional<uint64_t> offset, bool fromEnd) {
  struct stat link {};
  if (lstat(mPath.c_str(), &link) != 0) return false;  // not there (yet)
  std::string target = mPath;
  if (S_ISLNK(link.st_mode)) {
    char* real = realpath(mPath.c_str(), nullptr);
    if (real == nullptr) return false;  // leads nowhere yet
    target = real;
    free(real);
    bool allowed = false;
    for (const std::string& directory : mAllowed) allowed = allowed || Within(target, directory);
    if (!allowed) {
      refuse("it is a symbolic link to " + target + ", outside the allowed directories");
      return false;
    }
  }
  const int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    refuse(target + " cannot be opened: " + std::strerror(errno));
    return false;
  }
  const std::optional<FileIdentity> identity =
      acceptable(fd, target) ? IdentityOf(fd) : std::nullopt;
  if (!identity) {
    close(fd);
    return false;
  }
  uint64_t start = fromEnd ? identity->size : 0;
  // A file shorter than the saved offset was truncated meanwhile: all of it is new.
  if (offset && *offset <= identity->size) start = *offset;
  if (lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    close(fd);
    return false;
  }
  closeFile();
  mFd = fd;
  mDevice = identity->device;
  mInode = identity->inode;
  mConsumed = start;
  mLastRefusal.clear();
  return true;
}

bool FileFollower::openRotated(const FilePosition& saved) {
  DIR* directory = opendir(mDirectory.c_str());
  if (directory == nullptr) return false;
  bool opened = false;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name == mBaseName || !name.starts_with(mBaseName)) continue;
    struct stat info {};
    if (fstatat(dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_dev != saved.device || info.st_ino != saved.inode) {
      continue;
    }
    const std::string path = mDirectory + "/" + std::string(name);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) break;
    const std::optional<FileIdentity> identity =
        acceptable(fd, path) ? IdentityOf(fd) : std::nullopt;
    if (!identity || identity->inode != saved.inode || saved.offset > identity->size ||
        lseek(fd, static_cast<off_t>(saved.offset), SEEK_SET) < 0) {
      close(fd);
      break;
    }
    closeFile();
    mFd = fd;
    mDevice = saved.device;
    mInode = saved.inode;
    mConsumed = saved.offset;
    opened = true;
    break;
  }
  closedir(directory);
  return opened;
}

void FileFollower::drainWatch() {
  alignas(inotify_event) char buffer[4096];
  while (read(mWatch, buffer, sizeof buffer) > 0) {
  }
}

bool FileFollower::takeLine(std::vector<Line>& lines) {
  const std::string_view pending = std::string_view(mPending).substr(mStart);
  const size_t lineBreak = pending.find('\n');
  if (mDiscarding) {
    // The rest of a line that was cut.
    const size_t dropped = lineBreak == std::string_view::npos ? pending.size() : lineBreak + 1;
    mConsumed += dropped;
    mStart += dropped;
    if (lineBreak == std::string_view::npos) return false;
    mDiscarding = false;
    return true;
  }
  if (lineBreak != std::string_view::npos) {
    const bool cut = lineBreak > mMaxLineBytes;
    lines.push_back({std::string(pending.substr(0, cut ? mMaxLineBytes : lineBreak)), cut});
    mConsumed += lineBreak + 1;
    mStart += lineBreak + 1;
    return true;
  }
  if (pending.size() > mMaxLineBytes) {
    lines.push_back({std::string(pending.substr(0, mMaxLineBytes)), true});
    mConsumed += pending.size();
    mStart += pending.size();
    mDiscarding = true;
    return true;
  }
  return false;
}

std::vector<FileFollower::Line> FileFollower::readLines(size_t limit) {
  // Emptied before the file is read to its end, so that a change after that read wakes the
  // reader again; not needed while a whole line waits.
  if (mPending.find('\n', mStart) == std::string::npos) drainWatch();
  std::vector<Line> lines;
  char buffer[kFollowChunk];
  while (lines.size() < limit) {
    if (takeLine(lines)) continue;
    if (mFd < 0) {
      if (!openCurrent(std::nullopt, false)) break;
      continue;
    }
    const ssize_t count = read(mFd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    if (count > 0) {
      mPending.erase(0, mStart);
      mStart = 0;
      mPending.append(buffer, static_cast<size_t>(count));
      continue;
    }
    // At the end of the file: was it truncated, or does the name lead to another file now?
    const std::optional<FileIdentity> open = IdentityOf(mFd);
    const uint64_t readTo = mConsumed + (mPending.size() - mStart);
    if (open && open->size < readTo) {
      // Copied and truncated: everything in it now was written after the truncation.
      lseek(mFd, 0, SEEK_SET);
      mPending.clear();
      mStart = 0;
      mDiscarding = false;
      mConsumed = 0;
      continue;
    }
    // Renamed away: the writer goes on writing to the old file until it opens the new one,
    // and writes to the new one only after that; so the old one is read to its end once the
    // new one holds something, and not before.
    const std::optional<FileIdentity> now = IdentityAt(mPath);
    if (!now || (now->device == mDevice && now->inode == mInode) || now->size == 0) break;
    // Its last line will never get its line break now.
    if (mStart < mPending.size() && !mDiscarding) lines.push_back({mPending.substr(mStart), false});
    closeFile();
    if (!openCurrent(std::nullopt, false)) break;
  }
  return lines;
}

std::optional<FilePosition> FileFollower::position() const {
  if (mDevice == 0 && mInode == 0) return std::nullopt;
  return FilePosition{mDevice, mInode, mConsumed};
}

}  // namespace tarvod
