// Saved state: with saveState on, the variable store is written to <stateDirectory>/state at
// shutdown and merged back at the next start, so that the file-local variables of rules
// survive a restart. Main thread; the store is read and written through the Engine's queue.
#pragma once

#include <cstddef>

#include "engine/engine.h"
#include "platform/files.h"
#include "plist/codec.h"
#include "plist/value.h"

namespace tarvod {

inline constexpr const char* kDefaultStateDirectory = "/var/lib/tarvod";
// The largest state file a save writes and a start reads back: what the property-list reader
// takes.
inline constexpr size_t kMaxStateBytes = plist::kMaxFileSize;

// Merges the state file into the store; the store's own entries win. A missing file restores
// nothing, silently. A file that cannot be restored (unreadable; a link, not a regular file or
// another owner's; larger than kMaxStateBytes; not a property list whose root is a dictionary)
// is renamed to "state.bad-<UTC time>" in the state directory, so that the next save cannot
// overwrite it, and the new name is logged at level 0. Returns false when it could not be
// renamed either: the save must then leave "state" alone.
bool RestoreState(const plist::Dictionary& configuration, Engine& engine, Files& files);
// Writes the store. After a crash at any instant "state" is a complete old or new copy. A store
// that serialises to more than kMaxStateBytes is not saved (level 0); nor is anything when
// mayReplace is false (a state file that failed to load is still in place).
void SaveState(const plist::Dictionary& configuration, Engine& engine, Files& files,
               bool mayReplace = true);

}  // namespace tarvod
