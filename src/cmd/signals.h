// The signal watcher: the first interrupt (Ctrl+C) or termination request
// the process receives puts 0 on ExitQueue; later ones have no effect. It
// replaces the default action of ending the process at once.
#pragma once

namespace cmd {

// Starts watching; later calls do nothing.
void WatchSignals();

// The orderly stop has ended and the log is closed: a console close,
// log-off or shutdown event held back for it (Windows) lets the process end
// now rather than at the end of its allowance.
void StopFinished();

}  // namespace cmd
