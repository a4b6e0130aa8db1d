#pragma once
// The scripts' NPC listing, reading, spawning, destroying, teleporting, control requests and
// sight test over the NPC system. The resource that spawns an NPC owns it: only the owner may
// change or destroy it, every resource may read it. Positions are engine units here; the Lua
// layer scales. Each success is replicated to the players that see the NPC before it returns.
// Refusals send, raise and log nothing. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "world/navigation/ScriptMovementTest.h"
#include "world/npcs/NpcControlRequest.h"
#include "world/npcs/ScriptNpc.h"

namespace QELMP::Server {

class MovementColliders;
class NpcSystem;

struct NpcCallbackWiring {
    NpcSystem& npcs;
    NpcAudience audience;
    // The players', NPCs' and monsters' capsules that a spawn or teleport must not meet, and the
    // player capsule of the sight test; none when unset.
    const MovementColliders* colliders = nullptr;
    std::function<void(const std::string&, const ScriptValueList&)> raise;
    std::function<std::uint64_t()> now;
    // Whether the player's disconnection is queued or under way; unset: never.
    std::function<bool(std::uint32_t)> is_disconnecting = {};
};

// The record as scripts see it.
ScriptNpc make_script_npc(const NpcRecord& npc);

class NpcCallbacks {
public:
    explicit NpcCallbacks(NpcCallbackWiring wiring) : wiring_(std::move(wiring)) {}

    std::vector<std::uint32_t> get_npcs() const;
    std::optional<ScriptNpc> get_npc(std::uint32_t id) const;
    std::optional<std::uint32_t> spawn_npc(const std::string& resource, const std::string& name,
                                           const std::string& skin, double x, double y, double z, double yaw,
                                           const std::string& collision_mode, std::uint32_t dimension);
    bool destroy_npc(const std::string& resource, std::uint32_t id);
    bool set_npc_position(const std::string& resource, std::uint32_t id, double x, double y, double z, double yaw);
    bool set_npc_name(const std::string& resource, std::uint32_t id, const std::string& name);
    // An unchanged value answers true and sends and raises nothing.
    bool set_npc_id_visible(const std::string& resource, std::uint32_t id, bool visible);
    bool set_npc_skin(const std::string& resource, std::uint32_t id, const std::string& skin);
    bool set_npc_armor(const std::string& resource, std::uint32_t id, const std::string& armor);
    bool set_npc_weapon(const std::string& resource, std::uint32_t id, const std::string& weapon);
    bool control_npc(const std::string& resource, std::uint32_t id, const NpcControlRequest& request);
    bool is_npc_seeing_player(std::uint32_t id, std::uint32_t player, double range, double angle) const;

    // Navigation: each success sends the NPC's movement to its viewers (the collision mode and
    // the movement test send nothing).
    bool set_npc_route(const std::string& resource, std::uint32_t id, const std::vector<ScriptNpcRoutePoint>& points,
                       bool loop, double speed, const std::string& obstacle_behavior);
    bool set_npc_obstacle_behavior(const std::string& resource, std::uint32_t id, const std::string& behavior);
    bool clear_npc_route(const std::string& resource, std::uint32_t id);
    bool set_npc_paused(const std::string& resource, std::uint32_t id, bool paused);
    bool set_npc_navigation_mode(const std::string& resource, std::uint32_t id, const std::string& mode);
    bool set_npc_navigation_collision_mode(const std::string& resource, std::uint32_t id, const std::string& mode);
    bool set_npc_move_goal(const std::string& resource, std::uint32_t id, double x, double y, double z, double speed,
                           double arrival_radius);
    bool stop_npc_movement(const std::string& resource, std::uint32_t id);
    // Among the players and monsters (the NPCs are the system's own).
    std::optional<ScriptMovementTest> test_npc_move(const std::string& resource, std::uint32_t id, double x, double y,
                                                    double z) const;
    // A stopped resource's NPCs go, ascending, streamed out of every viewer; no event is raised
    // (the resource is already gone).
    void remove_resource_npcs(const std::string& resource);

private:
    struct Change {
        NpcRecord before, after;
    };
    // The owned NPC's record before and after `set` (given the time), which may refuse.
    std::optional<Change> change_owned(const std::string& resource, std::uint32_t id,
                                       const std::function<std::optional<NpcRecord>(std::uint64_t now)>& set);
    void raise_appearance_change(const std::string& resource, std::uint32_t id, const char* what,
                                 const std::string& old_value, const std::string& new_value);
    // The calling resource owns the NPC.
    std::optional<NpcRecord> owned(const std::string& resource, std::uint32_t id) const;
    // A player a control request may aim at: joined, staying, alive, with a snapshot, in `dimension`.
    bool targetable(std::uint32_t player, std::uint32_t dimension) const;
    // Nothing of the living players, NPCs (but `self`) and monsters lies on the way.
    bool path_clear(std::optional<std::uint32_t> self, double from_x, double from_y, double from_z, double to_x,
                    double to_y, double to_z, std::uint32_t dimension) const;
    void replicate_control(std::uint32_t kind, const NpcRecord& before, const NpcRecord& after);
    // An owned NPC's navigation change through `set`, then its movement to the viewers.
    bool steer_owned(const std::string& resource, std::uint32_t id,
                     const std::function<std::optional<NpcRecord>(std::uint64_t now)>& set);

    NpcCallbackWiring wiring_;
};

}  // namespace QELMP::Server
