#pragma once
// Timestamps and the log file. When either is asked for, the server's standard output and error
// become pipes to a small writer process of its own: it stamps each line (an ISO-8601 UTC prefix
// with milliseconds) on its way to the original streams and appends it, stamped, to the log file,
// which it reopens on SIGHUP for logrotate. A process and not a thread, so that what the server
// printed last before a crash is still written: the writer drains the pipes until they close.
// Without either setting nothing changes and every line leaves as it is printed.
#include <sys/types.h>

#include <string>

namespace QELMP::Server {

struct LogConfig;

// The hidden first argument that makes the server binary run as the writer.
inline constexpr const char* kLogWriterArgument = "--log-writer";

// Starts the writer and points standard output and error at it; returns its process id, or 0
// when neither timestamps nor a file are asked for. Throws std::runtime_error when it cannot.
pid_t start_log_writer(const LogConfig& config);

// The writer's own main: argv[2] "1" or "0" for timestamps on the streams, argv[3] the log file
// (may be empty); the pipes are descriptors 3 (standard output) and 4 (standard error).
int run_log_writer(int argc, char** argv);

// "2026-12-19T17:45:12.345Z " for the current time.
std::string log_timestamp();

}  // namespace QELMP::Server
