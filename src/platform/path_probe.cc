/*
 * Answers what is at a path with stat, which follows links; DirectoryOf splits at the last slash.
 */
#include "platform/path_probe.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tarvod {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A path at the root keeps its slash rather than becoming empty.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tarvod
