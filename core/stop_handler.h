// The process-wide stop request. The first SIGINT, SIGTERM or SIGHUP asks the run to stop after the
// step in flight; the second ends the process at once with exit code 130. A stop forwarded by the
// parent (os::forwardStop) asks the same first stop, silently, and never counts as a second: a
// worker that also got the terminal's Ctrl-C is not ended by it.
#pragma once

namespace xk {

// Sets whether the handler prints its two messages on standard error and installs it once per
// process. A worker process sharing its parent's terminal installs with the messages off.
void installStopHandler(bool print_messages);

// Whether a stop was requested; never cleared.
bool stopRequested();

// A descriptor that becomes readable at the first stop (the handler's or a forwarded one) and stays
// so, for a thread that waits for a stop without polling; -1 before installStopHandler. Never read
// from it.
int stopRequestFd();

// What the handler does for one signal: the first call raises the flag and prints the stop notice,
// a later call prints "stopping now." and ends the process with 130. Only async-signal-safe calls.
void onStopSignal(int signal_number);
// What the handler does for a forwarded stop: raises the flag, nothing else.
void onForwardedStop(int signal_number);

}  // namespace xk
