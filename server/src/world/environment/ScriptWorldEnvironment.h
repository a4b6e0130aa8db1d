#pragma once
// World time and weather as scripts see them, and one player's acknowledged view of it.
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct ScriptWorldEnvironment {
    std::uint32_t day = 0;
    std::uint16_t hour = 0;                // 0..23
    std::uint16_t minute = 0;              // 0..59
    std::uint32_t minute_duration_ms = 0;  // real ms per game minute; 0 while paused
    std::uint32_t revision = 0;
    std::uint32_t transition_ms = 0;  // duration of the current weather transition
    std::string weather;
};

struct ScriptWorldEnvironmentSync {
    // "pending", "incomplete", "outdated", "mismatch", "time-mismatch", "stale" or "ok"
    std::string status;
    std::string weather;              // last acknowledged by the client
    std::uint32_t revision = 0;       // last acknowledged
    std::uint64_t age_ms = 0;         // since that acknowledgement
    std::uint8_t flags = 0;           // completeness bits reported by the client
    std::uint16_t minute_of_day = 0;  // the client's
};

}  // namespace QELMP::Server
