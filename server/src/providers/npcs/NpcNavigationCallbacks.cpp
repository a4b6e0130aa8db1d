// The scripts' NPC navigation: routes, obstacle behaviour, pause, navigation and collision modes,
// move goals, stopping and the dry-run movement test. The words are checked here, the values by
// the NPC system.
#include <cmath>

#include "protocol/movement/MovementColliders.h"
#include "protocol/packets/PacketSend.h"
#include "providers/npcs/NpcCallbacks.h"
#include "providers/npcs/NpcModeWords.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

// Reason 2 has no word of its own: it falls to the default with the unlisted values, so a script
// reads "invalid-input" for it.
const char* move_test_reason(std::uint8_t reason) {
    switch (reason) {
        case 0: return "clear";
        case 1: return "unknown-npc";
        case 3: return "distance-limit";
        case 4: return "world-collision";
        case 5: return "dynamic-collision";
        default: return "invalid-input";
    }
}

// Only two reasons name a blocker. Reason 4 is answered at once, and blockerKind is read for
// reason 5 alone, so a result with reason 3 and kind 2 still gives "none".
const char* move_test_blocker(const NpcMoveTestResult& result) {
    if (result.reason == 4) return "world";
    if (result.reason != 5) return "none";
    switch (result.blockerKind) {
        case 1: return "player";
        case 2: return "npc";
        case 3: return "monster";
        default: return "unknown";
    }
}

}  // namespace

// The common path of the steering methods here: each hands in its change as `set`, and
// change_owned applies it for this resource and id. When that yields nothing, the answer is false
// and no packet goes out.
bool NpcCallbacks::steer_owned(const std::string& resource, std::uint32_t id,
                               const std::function<std::optional<NpcRecord>(std::uint64_t now)>& set) {
    const auto c = change_owned(resource, id, set);
    if (!c) return false;
    // The packet and its audience both come from the record as it stands after the change, so the
    // broadcast must follow change_owned.
    broadcast_npc_movement(wiring_.audience, c->after, build_npc_movement_packet(c->after), Net::kChannelReliable);
    return true;
}

bool NpcCallbacks::set_npc_route(const std::string& resource, std::uint32_t id,
                                 const std::vector<ScriptNpcRoutePoint>& points, bool loop, double speed,
                                 const std::string& obstacle_behavior) {
    // An unknown word ends the call before the NPC is touched. Words compare exactly, so "Wait" is
    // refused while "wait" gives 0.
    const auto behavior = obstacle_behavior_code(obstacle_behavior);
    if (!behavior) return false;
    std::vector<NpcRoutePoint> route;
    route.reserve(points.size());
    for (const ScriptNpcRoutePoint& p : points) {
        // Coordinates are narrowed to float here. hasYaw travels as 1 or 0 beside the yaw, which
        // keeps a yaw of 0 distinct from a point without one.
        route.push_back({static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
                         static_cast<float>(p.yaw), static_cast<std::uint8_t>(p.hasYaw ? 1 : 0), p.waitMs});
    }
    // steer_owned answers only with a bool, so the lambda leaves the record here for the event
    // below, which needs its routeCount.
    std::optional<NpcRecord> started;
    const bool ok = steer_owned(resource, id, [&](std::uint64_t now) {
        started = wiring_.npcs.set_route(id, route, loop, *behavior, static_cast<float>(speed), now);
        return started;
    });
    if (!ok) return false;
    // Raised only after the movement broadcast. The event carries a hundredth of the speed given
    // to the NPC system: a speed of 250 is reported as 2.5. The point count is taken from the
    // resulting record, not from the script's list.
    wiring_.raise("onNpcRouteStart", {ScriptValue::from_integer(id),
                                      ScriptValue::from_integer(static_cast<std::int64_t>(started->routeCount)),
                                      ScriptValue::from_bool(loop), ScriptValue::from_double(speed / 100.0),
                                      ScriptValue::from_string(resource)});
    return true;
}

bool NpcCallbacks::set_npc_obstacle_behavior(const std::string& resource, std::uint32_t id,
                                             const std::string& behavior) {
    const auto code = obstacle_behavior_code(behavior);
    if (!code) return false;
    return steer_owned(resource, id,
                       [&](std::uint64_t now) { return wiring_.npcs.set_obstacle_behavior(id, *code, now); });
}

bool NpcCallbacks::clear_npc_route(const std::string& resource, std::uint32_t id) {
    return steer_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.clear_route(id, now); });
}

bool NpcCallbacks::set_npc_paused(const std::string& resource, std::uint32_t id, bool paused) {
    return steer_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.set_paused(id, paused, now); });
}

bool NpcCallbacks::set_npc_navigation_mode(const std::string& resource, std::uint32_t id, const std::string& mode) {
    const auto code = navigation_mode_code(mode);
    if (!code) return false;
    return steer_owned(resource, id,
                       [&](std::uint64_t now) { return wiring_.npcs.set_navigation_mode(id, *code, now); });
}

// Unlike the other mode setters this one does not pass through steer_owned, so no movement packet
// is broadcast, and ownership has to be checked here explicitly.
bool NpcCallbacks::set_npc_navigation_collision_mode(const std::string& resource, std::uint32_t id,
                                                     const std::string& mode) {
    const auto code = collision_mode_code(mode);
    if (!code || !owned(resource, id)) return false;
    return wiring_.npcs.set_navigation_collision_mode(id, *code);
}

// The figures are only narrowed to float; whether a goal is accepted is left to the NPC system. No
// script event is raised, unlike a route start.
bool NpcCallbacks::set_npc_move_goal(const std::string& resource, std::uint32_t id, double x, double y, double z,
                                     double speed, double arrival_radius) {
    return steer_owned(resource, id, [&](std::uint64_t now) {
        return wiring_.npcs.set_move_goal(id, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                          static_cast<float>(speed), static_cast<float>(arrival_radius), now);
    });
}

bool NpcCallbacks::stop_npc_movement(const std::string& resource, std::uint32_t id) {
    return steer_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.stop_movement(id, now); });
}

// Nothing is returned when the resource does not own the NPC. A blocked move still returns a test,
// with allowed false and the reason filled in, so callers must tell the two apart.
std::optional<ScriptMovementTest> NpcCallbacks::test_npc_move(const std::string& resource, std::uint32_t id, double x,
                                                              double y, double z) const {
    if (!owned(resource, id)) return std::nullopt;
    std::vector<ActorCapsule> extra;
    // Without a collider source the list stays empty and the test still runs, with no extra
    // capsules. With one, the capsules are collected anew on each call.
    if (wiring_.colliders != nullptr) {
        extra = wiring_.colliders->collect_dynamic_colliders(wiring_.audience.sessions, true, false, true, std::nullopt,
                                                             std::nullopt);
    }
    const NpcMoveTestResult result = wiring_.npcs.test_move(id, {}, extra, wiring_.now(), static_cast<float>(x),
                                                            static_cast<float>(y), static_cast<float>(z));
    ScriptMovementTest test;
    // Reason 0 is the only one that allows the move. Reason 5 with blocker kind 1, for example,
    // gives allowed false, "dynamic-collision" and "player".
    test.allowed = result.reason == 0;
    test.reason = move_test_reason(result.reason);
    test.blockerType = move_test_blocker(result);
    // The id is copied whatever the reason, even when blockerType is "none", so it should be read
    // together with that type.
    test.blockerId = result.blockerId;
    return test;
}

}  // namespace QELMP::Server
