#pragma once
// SIGTERM, SIGINT and SIGHUP ask for the same orderly shutdown as the console's "quit": the
// handler only records the signal, and the main loop acts on it between two passes, where every
// service may be stopped. A second signal ends the process at once, for an operator whose
// shutdown hangs.

namespace QELMP::Server {

// Installs the handlers; called once, on the main thread, before the first service starts.
void install_shutdown_signals();

// From now on SIGHUP asks the process `pid` (the log writer) to reopen its file instead of stopping
// the server, as logrotate expects of a server with a log file.
void forward_hangup_to(int pid);

// The signal received since the last call (0 when none); the main loop takes it once.
int take_shutdown_signal();

// "SIGTERM", "SIGINT" or "SIGHUP".
const char* shutdown_signal_name(int signal);

}  // namespace QELMP::Server
