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

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/movement/Dimensions.h"
#include "protocol/packets/records/MonsterRecords.h"
#include "world/monsters/ScriptMonster.h"
#include "world/navigation/ScriptMovementTest.h"

namespace QELMP::Server {

class MonsterSystem;
class MovementColliders;

struct MonsterCallbackWiring {
    MonsterSystem& monsters;
    MonsterNameplateTable& nameplates;
    MonsterOwnerTable& owners;
    MonsterAudience audience;
    // The players' and NPCs' capsules that a spawn must not overlap; none when unset.
    const MovementColliders* colliders = nullptr;
    std::function<void(const std::string&, const ScriptValueList&)> raise;
    std::function<std::uint64_t()> now;
    // The installed dimension getter (a player's dimension for the target check); unset: none.
    std::function<std::optional<std::uint32_t>(Dimensions::Kind, std::uint64_t)> entity_dimension;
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

    // The owner's changes; each refusal is false with nothing changed, sent or raised.
    bool set_position(const std::string& resource, std::uint64_t id, double x, double y, double z, double yaw);
    bool set_name(const std::string& resource, std::uint64_t id, const std::string& name);
    bool set_id_visible(const std::string& resource, std::uint64_t id, bool visible);
    bool set_health(const std::string& resource, std::uint64_t id, double health);
    bool set_max_health(const std::string& resource, std::uint64_t id, double value);
    bool set_attack_damage(const std::string& resource, std::uint64_t id, double value);
    bool damage(const std::string& resource, std::uint64_t id, double amount, std::uint32_t attacker);
    bool set_target(const std::string& resource, std::uint64_t id, std::uint32_t player);
    bool set_aggressive(const std::string& resource, std::uint64_t id, bool aggressive);
    bool walk_to(const std::string& resource, std::uint64_t id, double x, double y, double z);
    bool set_navigation_mode(const std::string& resource, std::uint64_t id, const std::string& mode);
    bool set_navigation_collision_mode(const std::string& resource, std::uint64_t id, const std::string& mode);
    bool set_move_goal(const std::string& resource, std::uint64_t id, double x, double y, double z, double speed_scale,
                       double arrival_radius);
    bool stop_movement(const std::string& resource, std::uint64_t id);
    std::optional<ScriptMovementTest> test_move(const std::string& resource, std::uint64_t id, double x, double y,
                                                double z);

    // A stopped resource's monsters go, ascending: each one's final image reaches its viewers, and
    // no event is raised (the resource is already gone).
    void remove_resource_monsters(const std::string& resource);
    // The owner check of every monster change.
    bool owns(const std::string& resource, std::uint64_t id) const;
    const MonsterOwnerTable& owners() const { return wiring_.owners; }

private:
    // The straight line of the monster's capsule to the point meets no player, NPC or monster.
    bool line_clear(std::uint64_t id, double x, double y, double z) const;
    bool broadcast(const std::optional<Net::MonsterStatePacket>& image) const;
    Net::MonsterNameplatePacket& nameplate(std::uint64_t id);
    std::uint32_t next_nameplate_revision();

    MonsterCallbackWiring wiring_;
    std::uint32_t nameplate_revision_ = 0;
};

}  // namespace QELMP::Server
