#pragma once
// The limits of the scripts' damage, downed and revive values, shared by the Lua functions and
// the player actions that check them again, and the names of the life states in events and
// tables.
#include <cmath>
#include <cstdint>

namespace QELMP::Server {

inline constexpr double kMaxLifeAmount = 100000.0;  // damage and health
inline constexpr std::int64_t kMinDownedMs = 250;   // 0 means no deadline
inline constexpr std::int64_t kMaxDownedMs = 3600000;

// Damage or a health to give: finite, above 0 and at most 100000.
inline bool valid_life_amount(double value) { return std::isfinite(value) && value > 0.0 && value <= kMaxLifeAmount; }

inline bool valid_downed_duration(std::int64_t ms) { return ms == 0 || (ms >= kMinDownedMs && ms <= kMaxDownedMs); }

// The state byte: 1 downed, 2 dead, anything else alive.
inline const char* life_state_name(std::uint8_t state) {
    if (state == 1) return "downed";
    return state == 2 ? "dead" : "alive";
}

}  // namespace QELMP::Server
