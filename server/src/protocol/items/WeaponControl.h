#pragma once
// A player's weapon control view: what the client last reported in its hands, and the script
// requests to change weapon or armor that still wait for the client's confirmation.
#include <cstdint>
#include <string>
#include <vector>

namespace QELMP::WeaponControl {

struct State;

// A request older than this can no longer commit.
inline constexpr std::uint64_t kRequestLifetimeMs = 8000;

struct PendingControlRequest {
    std::int64_t request_id = 0;            // from 1
    std::string item_code;                  // empty: clear the weapon
    std::string owner_resource;             // receives the result event
    std::uint64_t created_ms = 0;           // steady clock
    std::uint32_t life_state_revision = 0;  // the player's life state revision at creation

    // Alive, the same life state revision, within its lifetime, and the client's reported hands
    // hold the requested code.
    bool commit_allowed(const State& state, std::uint32_t life_revision, bool alive, std::uint64_t now) const;
};

struct State {
    std::uint8_t known = 0;     // the last report's codes are valid and the player was alive
    std::string melee_code;     // empty for none
    std::string ranged_code;    // empty for none
    std::uint8_t reported = 0;  // set by the first accepted report; scripts read it as "supported"
    std::uint8_t fresh = 0;     // computed when handed to scripts
    std::uint64_t report_time_ms = 0;
    std::vector<PendingControlRequest> pending;  // in creation order
};

}  // namespace QELMP::WeaponControl
