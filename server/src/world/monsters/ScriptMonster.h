#pragma once
// A live monster as scripts see it.
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct ScriptMonster {
    std::uint64_t id = 0;
    std::string type;  // catalogue name
    std::string name;  // nameplate name; empty when none was set
    bool nameplateIdVisible = true;
    double x = 0, y = 0, z = 0;  // engine units
    double yaw = 0;              // degrees
    double health = 0;
    double maxHealth = 0;
    double attackDamage = 0;
    std::string state;  // "idle", "chasing", "attacking", "hit-react", "dead" or "unknown"
    std::uint32_t targetPlayerId = 0;
    bool aggressive = false;
    bool alive = false;
    std::string navigationMode;           // "builtin" or "scripted"
    std::string navigationCollisionMode;  // "builtin", "custom" or "combined"
};

}  // namespace QELMP::Server
