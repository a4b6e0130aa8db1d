#pragma once
// Why a listening socket could not be bound, for the start-up line that reports it. A port that
// another process holds is the usual cause and is named as such.
#include <string>

namespace QELMP::Server {

// "port N is already in use by another process" for EADDRINUSE, else the system's text for the
// error (with the port); `error` 0 gives "reason unknown".
std::string bind_failure_reason(int error, unsigned port);

}  // namespace QELMP::Server
