#pragma once
// The server's own log lines: printf-style, one line per call, flushed at once. Progress and
// decision lines go to standard output, failures to standard error.
#include <cstdio>

namespace QELMP::Server {

void log_to_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_to_stream(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace QELMP::Server
