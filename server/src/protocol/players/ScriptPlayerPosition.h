#pragma once
// What a player's client last reported and the server accepted: the position of the last
// movement snapshot, and the interaction the player is in.
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct ScriptPlayerPosition {
    double x = 0, y = 0, z = 0;  // engine units
    double yaw = 0;              // degrees
};

struct ScriptPlayerInteraction {
    // 1 generic, 2 mining, 3 sitting, 4 eating, 5 drinking, 6 smoking, 7 door_open,
    // 8 door_close, 9 winch; 0 outside an action interaction
    std::uint8_t actionCode = 0;
    bool active = false;
    std::uint32_t actionId = 0;
    std::uint64_t startedAtMs = 0;  // as the client reported it
    std::string craftingStation;    // station kind, or empty
};

}  // namespace QELMP::Server
