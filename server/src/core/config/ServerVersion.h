#pragma once
// The server's own version: what "--version" prints and the heartbeat reports by default.

namespace QELMP::Server {

inline constexpr const char* kServerVersion = "0.1.9";

}  // namespace QELMP::Server
