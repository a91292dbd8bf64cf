// What is at a path, for the checks that tell an administrator before a rule runs that a file
// it names cannot be used. Any thread; nothing is opened or changed.
#pragma once

#include <string>

namespace tarvod {

// True when path is a directory (a link to one counts).
bool IsDirectory(const std::string& path);
// True when path is a regular file this process may execute (a link to one counts).
bool IsExecutableFile(const std::string& path);
// The directory part of path: "/var/log" of "/var/log/a", "/" of "/a", "." of "a".
std::string DirectoryOf(const std::string& path);

}  // namespace tarvod
