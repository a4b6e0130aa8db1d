/*
 * Hands printf-style arguments to vfprintf and flushes after each call; no newline is added, so
 * the format must bring its own.
 */
#include "core/foundation/Log.h"

#include <cstdarg>

namespace QELMP::Server {

void log_to_stdout(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void log_to_stream(std::FILE* stream, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

}  // namespace QELMP::Server
