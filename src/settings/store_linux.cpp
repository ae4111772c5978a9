/*
 * Reads the system's managed settings from the fixed Linux path.
 */
#include "settings/managed.h"

namespace settings {

Loaded LoadSystemStore() { return ReadManagedFile(kLinuxManagedFile); }

}  // namespace settings
