/*
 * Declares the calls through which the script bindings read and change NPCs, leaving the work to
 * an implementing class. Calls that change an NPC take the calling script's resource name first,
 * so the implementation can decide who may steer it; plain reads such as get_npc take none.
 * Changes mostly report success as a bool, while lookups, spawning and the movement test use an
 * optional whose empty state means no result. The navigation bindings convert to engine units
 * before they call.
 */
#pragma once
// The NPC functions' part of the script host. ScriptHost is the union of the families'
// parts; its conventions (ScriptHost.h) hold here too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/navigation/ScriptMovementTest.h"
#include "world/npcs/NpcControlRequest.h"
#include "world/npcs/ScriptNpc.h"

namespace QELMP::Server {

// Some bindings hold pointers to these members, so changing a parameter list or return type also
// breaks the pointer types declared there.
class NpcScriptHost {
public:
    // Lets an implementation be destroyed correctly through a pointer to this class.
    virtual ~NpcScriptHost() = default;

    // NPCs; control, sight and blocker sight stand between the list and the record.
    virtual std::vector<std::uint32_t> get_npcs() = 0;
    virtual bool control_npc(const std::string& resource, std::uint32_t npc, const NpcControlRequest& request) = 0;
    virtual bool is_npc_seeing_player(std::uint32_t npc, std::uint32_t player, double range, double angle) = 0;
    // The route binding reads obstacleBehavior from this record to choose its default, and copes
    // with an empty result.
    virtual std::optional<ScriptNpc> get_npc(std::uint32_t npc) = 0;
    virtual std::optional<std::uint32_t> spawn_npc(const std::string& resource, const std::string& name,
                                                   const std::string& skin, double x, double y, double z, double yaw,
                                                   const std::string& navigation_collision_mode,
                                                   std::uint32_t dimension) = 0;
    virtual bool destroy_npc(const std::string& resource, std::uint32_t npc) = 0;
    virtual bool set_npc_position(const std::string& resource, std::uint32_t npc, double x, double y, double z,
                                  double yaw) = 0;
    virtual bool set_npc_name(const std::string& resource, std::uint32_t npc, const std::string& name) = 0;
    virtual bool set_npc_id_visible(const std::string& resource, std::uint32_t npc, bool visible) = 0;
    virtual bool set_npc_skin(const std::string& resource, std::uint32_t npc, const std::string& skin) = 0;
    virtual bool set_npc_armor(const std::string& resource, std::uint32_t npc, const std::string& armor) = 0;
    virtual bool set_npc_weapon(const std::string& resource, std::uint32_t npc, const std::string& weapon) = 0;
    // The navigation binding sends 1 to 1024 points and a speed from 10 to 1200 engine units,
    // which is 0.1 to 12 script units times 100.
    virtual bool set_npc_route(const std::string& resource, std::uint32_t npc,
                               const std::vector<ScriptNpcRoutePoint>& points, bool loop, double speed,
                               const std::string& obstacle_behavior) = 0;
    // behavior: "avoid" or "wait".
    virtual bool set_npc_obstacle_behavior(const std::string& resource, std::uint32_t npc,
                                           const std::string& behavior) = 0;
    // The navigation binding lets through only "builtin" and "scripted".
    virtual bool set_npc_navigation_mode(const std::string& resource, std::uint32_t npc, const std::string& mode) = 0;
    // The navigation binding lets through only "builtin", "custom" and "combined".
    virtual bool set_npc_navigation_collision_mode(const std::string& resource, std::uint32_t npc,
                                                   const std::string& mode) = 0;
    virtual bool set_npc_move_goal(const std::string& resource, std::uint32_t npc, double x, double y, double z,
                                   double speed, double arrival_radius) = 0;
    virtual bool stop_npc_movement(const std::string& resource, std::uint32_t npc) = 0;
    // An empty result is not the same as a blocked move, which comes back as a filled test with
    // `allowed` false.
    virtual std::optional<ScriptMovementTest> test_npc_move(const std::string& resource, std::uint32_t npc, double x,
                                                            double y, double z) = 0;
    virtual bool clear_npc_route(const std::string& resource, std::uint32_t npc) = 0;
    virtual bool set_npc_paused(const std::string& resource, std::uint32_t npc, bool paused) = 0;
};

}  // namespace QELMP::Server
