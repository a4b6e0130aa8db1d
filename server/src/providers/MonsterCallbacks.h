#pragma once
// The scripts' monster listing, reading, spawning and destroying over the monster system. The
// resource that spawns a monster owns it: only the owner may destroy it, every resource may read
// it. Positions are engine units here; the Lua layer scales. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/MonsterBroadcast.h"
#include "protocol/ScriptValue.h"
#include "world/ScriptMonster.h"

namespace QELMP::Server {

class MonsterSystem;
class MovementColliders;

// Which resource spawned each monster.
using MonsterOwnerTable = std::unordered_map<std::uint64_t, std::string>;

struct MonsterCallbackWiring {
    MonsterSystem& monsters;
    MonsterNameplateTable& nameplates;
    MonsterAudience audience;
    // The players' and NPCs' capsules that a spawn must not overlap; none when unset.
    const MovementColliders* colliders = nullptr;
    std::function<void(const std::string&, const ScriptValueList&)> raise;
    std::function<std::uint64_t()> now;
};

class MonsterCallbacks {
public:
    explicit MonsterCallbacks(MonsterCallbackWiring wiring) : wiring_(std::move(wiring)) {}

    std::vector<std::uint64_t> get_monsters() const;
    std::optional<ScriptMonster> get_monster(std::uint64_t id) const;
    std::optional<std::uint64_t> spawn_monster(const std::string& resource, const std::string& type_name, double x,
                                               double y, double z, double yaw, bool aggressive,
                                               const std::string& collision_mode, std::uint32_t dimension);
    bool destroy_monster(const std::string& resource, std::uint64_t id);

    // The owner check of every monster change.
    bool owns(const std::string& resource, std::uint64_t id) const;
    const MonsterOwnerTable& owners() const { return owners_; }

private:
    MonsterCallbackWiring wiring_;
    MonsterOwnerTable owners_;
};

}  // namespace QELMP::Server
