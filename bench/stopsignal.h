#pragma once

// The reference peers serve until SIGTERM or SIGINT; a peer that went away is their
// callers' business, never a SIGPIPE. Async-signal-safe: the handler only sets a flag.

namespace bench {

void catchStopSignals();
bool stopRequested();

} // namespace bench
