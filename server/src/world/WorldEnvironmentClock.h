#pragma once
// The game clock and weather that every client follows.
#include <cstdint>

#include "core/ServerConfig.h"

namespace QELMP::Server {

struct WorldEnvironmentClock {
    std::uint64_t totalMinutes = 0;
    std::uint64_t anchorMs = 0;       // steady clock
    std::uint32_t msPerMinute = 0;    // 0 = paused
    std::uint8_t weatherId = 0;
    std::uint32_t transitionMs = 0;
    bool instantWeather = false;
    std::uint32_t revision = 0;

    // Sets the clock from the world section, anchored at the given steady-clock time.
    void init(const WorldConfig& world, std::uint64_t nowMs);
};

}  // namespace QELMP::Server
