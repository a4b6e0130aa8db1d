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

#include "protocol/NpcBroadcast.h"
#include "protocol/ScriptValue.h"
#include "world/NpcControlRequest.h"
#include "world/ScriptNpc.h"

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
    bool control_npc(const std::string& resource, std::uint32_t id, const NpcControlRequest& request);
    bool is_npc_seeing_player(std::uint32_t id, std::uint32_t player, double range, double angle) const;
    // A stopped resource's NPCs go, ascending, streamed out of every viewer; no event is raised
    // (the resource is already gone).
    void remove_resource_npcs(const std::string& resource);

private:
    // The calling resource owns the NPC.
    std::optional<NpcRecord> owned(const std::string& resource, std::uint32_t id) const;
    // A player a control request may aim at: joined, staying, alive, with a snapshot, in `dimension`.
    bool targetable(std::uint32_t player, std::uint32_t dimension) const;
    // Nothing of the living players, NPCs (but `self`) and monsters lies on the way.
    bool path_clear(std::optional<std::uint32_t> self, double from_x, double from_y, double from_z, double to_x,
                    double to_y, double to_z, std::uint32_t dimension) const;
    void replicate_control(std::uint32_t kind, const NpcRecord& before, const NpcRecord& after);

    NpcCallbackWiring wiring_;
};

}  // namespace QELMP::Server
