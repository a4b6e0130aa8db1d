// The NPC navigation functions in a real resource over recording host callbacks: what each call
// hands the host (engine units, the reduced yaw, the defaults), and which calls are refused as a
// whole without a host call.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "world/navigation/ScriptMovementTest.h"
#include "world/npcs/ScriptNpc.h"
#include "worldapi/WorldApiFixture.h"

namespace QELMP::Test {
namespace {

// Feeds tables of Lua expressions to a probe resource and compares the printed result and the
// recorded host calls of each. check() builds one NPC record, registers callbacks that turn their
// arguments into short strings, and hands the cases and the shared log to check_probe_cases. One
// test covers accepted calls with their converted values, the other covers calls that must leave
// the log empty. The record belongs to "probe", the resource making the calls.
constexpr std::uint32_t kMine = 2147483648u;  // stored obstacle behaviour "avoid"

// Enough precision for the values used here; it prints 1200.0 as "1200", so the expected strings
// need no decimals.
std::string num(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

using Calls = std::vector<std::string>;
using Case = ProbeCase;

class NpcNavigationLua : public WorldApiTest {
protected:
    // Registers everything and runs the table in one step, so a test consists of a single call
    // with its cases.
    void check(const std::vector<Case>& cases) {
        using Text = std::string;
        Server::ScriptNpc mine;
        mine.id = kMine;
        mine.ownerResource = "probe";
        mine.obstacleBehavior = "avoid";
        // Captured by value in the callbacks below because they are stored in the manager, while
        // this variable ends with the function. The copy still points at the fixture's log.
        const auto note = [this](std::string call) {
            calls.push_back(std::move(call));
            return true;
        };
        // The record lookup is not logged. An empty expected list therefore means that no changing
        // or testing call was made, not that the record was never read.
        manager().set_npc_callbacks({
            .get_npc_callback = [mine](std::uint32_t id) -> std::optional<Server::ScriptNpc> {
                if (id == kMine) return mine;
                return std::nullopt;
            },
            .set_npc_route_callback =
                [note](const Text&, std::uint32_t, const std::vector<Server::ScriptNpcRoutePoint>& points, bool loop,
                       double speed, const Text& behavior) {
                    // A route is summed up by its length, its options and its first point; later
                    // points are not compared. Speed is in engine units, so the default of 1
                    // script unit shows as 100. With no obstacleBehavior option the cases expect
                    // "avoid", the value stored in the record.
                    std::string call = "route n=" + std::to_string(points.size()) + " loop=" + (loop ? "1" : "0") +
                                       " speed=" + num(speed) + " " + behavior;
                    // front() needs at least one point. An empty route is expected to be refused
                    // before the host, so the list is never empty when this runs as intended.
                    const Server::ScriptNpcRoutePoint& p = points.front();
                    // A point without a yaw is distinct from one with yaw 0, hence hasYaw and the
                    // word "none". A given yaw is reduced first: 540 shows as -180. The wait stays
                    // in milliseconds.
                    call += " first=" + num(p.x) + "," + num(p.y) + "," + num(p.z) +
                            " yaw=" + (p.hasYaw ? num(p.yaw) : std::string("none")) +
                            " wait=" + std::to_string(p.waitMs);
                    return note(call);
                },
            .set_npc_obstacle_behavior_callback = [note](const Text&, std::uint32_t,
                                                         const Text& b) { return note("obstacle " + b); },
            .clear_npc_route_callback = [note](const Text&, std::uint32_t) { return note("clear"); },
            .set_npc_paused_callback =
                [note](const Text&, std::uint32_t, bool paused) {
                    // A call without the flag is expected to log "paused 0", so leaving it out
                    // resumes the NPC rather than being refused.
                    return note(std::string("paused ") + (paused ? "1" : "0"));
                },
            .set_npc_navigation_mode_callback = [note](const Text&, std::uint32_t,
                                                       const Text& m) { return note("navigation " + m); },
            .set_npc_navigation_collision_mode_callback = [note](const Text&, std::uint32_t,
                                                                 const Text& m) { return note("collision " + m); },
            .set_npc_move_goal_callback =
                [note](const Text&, std::uint32_t, double x, double y, double z, double speed, double radius) {
                    // Both options are scaled by 100: speed 0.1 becomes 10 and radius 5 becomes
                    // 500. Omitted ones arrive as 100 and 20.
                    return note("goal " + num(x) + "," + num(y) + "," + num(z) + " speed=" + num(speed) +
                                " radius=" + num(radius));
                },
            .stop_npc_movement_callback = [note](const Text&, std::uint32_t) { return note("stop"); },
            .test_npc_move_callback = [note](const Text& resource, std::uint32_t id, double x, double,
                                             double) -> std::optional<Server::ScriptMovementTest> {
                // Logged ahead of the check below, with x alone as proof of the unit conversion.
                // The returned true is not needed here.
                note("test " + num(x));
                // An id with no record, 2147483649, still gets this far and is turned away here,
                // so its case expects false together with "test 100".
                if (id != kMine || resource != "probe") return std::nullopt;
                // The blocker id is 2^33 + 1, which does not fit in 32 bits. A cut to 32 bits
                // would print 1 and fail the case.
                return Server::ScriptMovementTest{false, "dynamic-collision", "monster", 8589934593ull};
            },
        });
        check_probe_cases(cases, calls);
    }

    // Shared between the callbacks that append to it and check_probe_cases, which receives it
    // along with the cases.
    Calls calls;
};

// Builds an expression whose Lua loop creates n points with x = i, so the first is (1, 0, 0) and
// shows as "100,0,0". Used with 1024, the longest accepted route, and 1025, the first refused one.
std::string route_of(int n) {
    std::string code = "setNpcRoute(2147483648, (function() local t = {} for i = 1, " + std::to_string(n) +
                       " do t[i] = {x = i, y = 0, z = 0} end return t end)())";
    return code;
}

// Several cases sit exactly on a limit, with the refused neighbour in the next test: a wait of
// 3600000 ms against 3600001, speed 12 against 12.01, 1024 points against 1025. Change both sides
// together when a limit moves.
TEST_F(NpcNavigationLua, CallsHandTheHostEngineUnitsAndDefaults) {
    check({
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3, yaw = 540}})",
         "true",
         {"route n=1 loop=0 speed=100 avoid first=100,200,300 yaw=-180 wait=0"}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3, waitMs = 3600000}}, {speed = 12, loop = true, "
         "obstacleBehavior = 'wait'})",
         "true",
         {"route n=1 loop=1 speed=1200 wait first=100,200,300 yaw=none wait=3600000"}},
        {route_of(1024), "true", {"route n=1024 loop=0 speed=100 avoid first=100,0,0 yaw=none wait=0"}},
        {"setNpcMoveGoal(2147483648, 1, 2, 3)", "true", {"goal 100,200,300 speed=100 radius=20"}},
        {"setNpcMoveGoal(2147483648, 1, 2, 3, {speed = 0.1, arrivalRadius = 5})",
         "true",
         {"goal 100,200,300 speed=10 radius=500"}},
        {"setNpcObstacleBehavior(2147483648, 'wait')", "true", {"obstacle wait"}},
        {"setNpcNavigationMode(2147483648, 'scripted')", "true", {"navigation scripted"}},
        {"setNpcNavigationCollisionMode(2147483648, 'custom')", "true", {"collision custom"}},
        {"stopNpcMovement(2147483648)", "true", {"stop"}},
        {"clearNpcRoute(2147483648)", "true", {"clear"}},
        {"setNpcPaused(2147483648, true)", "true", {"paused 1"}},
        {"setNpcPaused(2147483648)", "true", {"paused 0"}},
        {"(function() local t = testNpcMove(2147483648, 1, 0, 0) return t.allowed, t.reason, t.blockerType, "
         "t.blockerId end)()",
         "false dynamic-collision monster 8589934593",
         {"test 100"}},
        {"testNpcMove(2147483649, 1, 0, 0)", "false", {"test 100"}},
    });
}

// One bad element refuses the whole call: a valid first point followed by 7 sends no route. Types
// are not converted, so x = '1', loop = 1 and speed = '2' fail, and the mode words are
// case-sensitive, as 'Avoid' and 'Wait' show.
TEST_F(NpcNavigationLua, BadArgumentsAreRefusedWithoutAHostCall) {
    check({
        {"setNpcRoute(2147483648, {})", "false", {}},
        {route_of(1025), "false", {}},
        {"setNpcRoute(2147483648, 5)", "false", {}},
        {"setNpcRoute(2147483647, {{x = 1, y = 2, z = 3}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = '1', y = 2, z = 3}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3}, 7})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1e7, y = 2, z = 3}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3, waitMs = 3600001}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3, waitMs = 1.5}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3, waitMs = -1}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3, yaw = 0/0}})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3}}, {speed = 12.01})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3}}, {speed = 0})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3}}, {loop = 1})", "false", {}},
        {"setNpcRoute(2147483648, {{x = 1, y = 2, z = 3}}, {obstacleBehavior = 'Avoid'})", "false", {}},
        {"setNpcObstacleBehavior(2147483648, 'Wait')", "false", {}},
        {"setNpcNavigationMode(2147483648, 'script')", "false", {}},
        {"setNpcNavigationCollisionMode(2147483648, 5)", "false", {}},
        {"setNpcMoveGoal(2147483648, 1, 2, 3, {arrivalRadius = 0.005})", "false", {}},
        {"setNpcMoveGoal(2147483648, 1, 2, 3, {speed = '2'})", "false", {}},
        {"setNpcMoveGoal(2147483648, 1/0, 2, 3)", "false", {}},
        {"testNpcMove(2147483648, 0/0, 0, 0)", "false", {}},
        {"stopNpcMovement(5)", "false", {}},
    });
}

}  // namespace
}  // namespace QELMP::Test
