// Process limits the client raises for itself at start.
#pragma once

namespace cmd {

// Raises the soft limit of open descriptors to the hard limit where the
// system has one (every relayed connection holds two sockets, and a VPN
// flow a few more; 1024, a common default, runs out under a resolver that
// asks from a fresh port each time). Failures leave the limit as it was.
void RaiseOpenFileLimit();

}  // namespace cmd
