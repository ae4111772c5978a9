// Process limits the client needs to carry a machine's connections.
#pragma once

namespace cmd {

// Lifts the soft limit on open descriptors to the hard one. Each tunnelled
// connection holds two descriptors (four through the VPN), and desktop
// sessions start programs with a soft limit of 1024, which a busy machine's
// connections outgrow. Failures are ignored: the old limit stays.
void RaiseDescriptorLimit();

}  // namespace cmd
