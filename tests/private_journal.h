// A systemd-journald of a test's own: empty journal directories in the test's private mount
// namespace (which the daemon under test inherits), and journald started and stopped by the
// test. Root only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvod::testing {

inline constexpr const char* kJournald = "/lib/systemd/systemd-journald";
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
inline constexpr const char* kJournalStdoutSocket = "/run/systemd/journal/stdout";

// Mounts empty tmpfs over the journal directories; call it in a mount namespace of the test's
// own. Empty on success, else why it could not.
std::string MountEmptyJournalDirectories();
// Moves the test process once into a mount namespace of its own (and the namespaces of more,
// CLONE_ flags) with empty journal directories, which the daemons it starts inherit. False, with
// why, when it cannot (not root, no journald, no namespaces); the test then skips.
bool EnterPrivateJournalNamespace(std::string& why, int more = 0);

// Writes each message to the journal under identifier from a child process named comm running
// as uid (and the group of that number); returns a child that ends once journald has stored
// them with that name. Not untilStored: the writer itself, which ends at once, so that a
// journald that reads the messages later cannot name it.
pid_t LogEntriesAs(const char* comm, uid_t uid, const std::vector<std::string>& messages,
                   const char* identifier = "sshd", bool untilStored = true);
// One message, waiting for the child.
void LogAs(const char* comm, uid_t uid, const std::string& message, const char* identifier = "sshd",
           bool untilStored = true);

class PrivateJournald {
 public:
  PrivateJournald();
  // Stops journald and removes its sockets, so that the next test starts without a journal
  // unless it starts one.
  ~PrivateJournald();
  PrivateJournald(const PrivateJournald&) = delete;
  PrivateJournald& operator=(const PrivateJournald&) = delete;

  // Both its sockets (datagram and stream) are there.
  bool ready() const;
  // Archives the journal files in use and starts new ones.
  void rotate() const;
  pid_t pid() const { return mPid; }

 private:
  pid_t mPid = -1;
};

}  // namespace tarvod::testing
