#include "cmd/child_guard.h"

namespace cmd {

// Files take their ACL from the user's folder; the owner stays as made.
std::optional<logging::FileOwner> FileOwnerOf(const std::string&) { return std::nullopt; }

}  // namespace cmd
