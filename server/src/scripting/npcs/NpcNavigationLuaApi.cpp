// The scripts' NPC navigation functions: routes, move goals, the navigation, collision and
// obstacle modes, stopping, pausing and the movement test. Each checks its arguments whole (a
// route is refused as a whole for one bad point) and then makes one host call; the host lets
// only the NPC's own resource steer it. Script units here, engine units at the host.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/npcs/NpcScriptHost.h"
#include "scripting/runtime/LuaFamily.h"
#include "scripting/world/WorldLuaConventions.h"

namespace QELMP::Server {

namespace {

using NpcFamily = LuaFamily<NpcScriptHost>;
using NpcRow = LuaFamilyFunction<NpcScriptHost>;

using WorldLua::fail;
using WorldLua::npc_id;

// Positions, speeds and the arrival radius are multiplied by this exactly once on their way to the
// host, so the limits below all apply before scaling. A script speed of 1.0 reaches the host as
// 100.0.
constexpr double kScriptUnit = 100.0;
constexpr double kMaxCoordinate = 1000000.0;  // script units
constexpr std::size_t kMaxRoutePoints = 1024;
constexpr double kMinSpeed = 0.1, kMaxSpeed = 12.0;
constexpr double kMinArrivalRadius = 0.01, kMaxArrivalRadius = 5.0;
constexpr double kMaxWaitMs = 3600000.0;

// The bound is inclusive: 1000000.0 passes and becomes 100000000.0 engine units. NaN and infinity
// are refused.
bool coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate; }
bool obstacle_word(const std::string& w) { return w == "avoid" || w == "wait"; }

// A point field that must be a Lua number (a numeric string is not).
std::optional<double> number_field(const LuaTable& t, const char* key) {
    if (t.field_type(key) != LUA_TNUMBER) return std::nullopt;
    return t.read(key, read_lua_number);
}

// x, y and z are required. An absent yaw or waitMs keeps its default, but one that is present with
// a wrong type or value refuses the whole point instead of falling back. The returned position is
// already in engine units, so callers must not scale it again.
std::optional<ScriptNpcRoutePoint> route_point(const LuaTable& t) {
    const auto x = number_field(t, "x"), y = number_field(t, "y"), z = number_field(t, "z");
    if (!x || !y || !z || !coordinate(*x) || !coordinate(*y) || !coordinate(*z)) return std::nullopt;
    // Filled by position: the trailing 0.0, false and 0 are yaw, hasYaw and waitMs. Reordering the
    // struct's fields would silently change what this line means.
    ScriptNpcRoutePoint p{*x * kScriptUnit, *y * kScriptUnit, *z * kScriptUnit, 0.0, false, 0};
    if (t.field_type("yaw") != LUA_TNIL) {
        const auto yaw = number_field(t, "yaw");
        if (!yaw || !std::isfinite(*yaw)) return std::nullopt;
        p.yaw = WorldLua::reduce_yaw(*yaw);
        // A separate flag is needed because 0.0 is a valid heading and cannot also mean that no
        // yaw was given.
        p.hasYaw = true;
    }
    if (t.field_type("waitMs") != LUA_TNIL) {
        const auto wait = number_field(t, "waitMs");
        // Whole milliseconds from 0 to 3600000, one hour. 1500.0 passes, while 1500.5 is refused
        // rather than rounded. With these checks done, the cast to 32 bits below is exact and
        // cannot overflow.
        if (!wait || !std::isfinite(*wait) || *wait < 0.0 || std::floor(*wait) != *wait || *wait > kMaxWaitMs) {
            return std::nullopt;
        }
        p.waitMs = static_cast<std::uint32_t>(*wait);
    }
    return p;
}

// Returns either all the points or nothing, so a partly read route never reaches the host. The
// length is bounded before the reserve, which keeps a script from choosing the size of the
// allocation.
std::optional<std::vector<ScriptNpcRoutePoint>> route_points(const LuaTable& list) {
    const std::size_t count = list.length();
    if (count < 1 || count > kMaxRoutePoints) return std::nullopt;
    std::vector<ScriptNpcRoutePoint> points;
    points.reserve(count);
    // Lua lists start at 1, hence the inclusive upper end.
    for (std::size_t i = 1; i <= count; ++i) {
        const auto element = list.read(static_cast<std::int64_t>(i),
                                       [](lua_State* L, int index) { return LuaTable::from_stack(L, index); });
        const auto point = element ? route_point(*element) : std::nullopt;
        if (!point) return std::nullopt;
        points.push_back(*point);
    }
    return points;
}

struct RouteOptions {
    bool loop = false;
    double speed = 1.0;
    std::string behavior;
};

// Without an options table the caller's defaults stand and the result is true. On false, `out` may
// already hold some of the values, so the caller has to drop it. The speed's range is left to the
// caller.
bool read_route_options(const std::optional<LuaTable>& options, RouteOptions& out) {
    if (!options) return true;
    const int loop = options->field_type("loop");
    if (loop != LUA_TNIL) {
        // Only a real boolean is taken, because Lua counts 0 and the string "false" as true, and
        // either would turn looping on.
        if (loop != LUA_TBOOLEAN) return false;
        out.loop = options->read("loop", read_lua_truth);
    }
    if (!WorldLua::number_option(options, "speed", out.speed)) return false;
    const int behavior = options->field_type("obstacleBehavior");
    if (behavior != LUA_TNIL) {
        if (behavior != LUA_TSTRING) return false;
        out.behavior = options->read("obstacleBehavior", read_lua_text);
        if (!obstacle_word(out.behavior)) return false;
    }
    return true;
}

// Cheap checks come first: the id and list length are settled before the host is asked, and the
// options before the points are walked.
int set_npc_route(NpcFamily& runtime, LuaCall& call) {
    const auto id = npc_id(call, 1);
    const std::optional<LuaTable> list = call.table(2);
    if (!id || !list || list->length() < 1 || list->length() > kMaxRoutePoints) return fail(call);
    const std::optional<ScriptNpc> npc = runtime.host.get_npc(*id);
    RouteOptions options;
    // The default must be in place before the options are read, so that only an explicit
    // obstacleBehavior replaces it. An NPC that already has "avoid" keeps it for the new route; an
    // NPC that is not found, or has another word, gets "wait".
    options.behavior = npc && obstacle_word(npc->obstacleBehavior) ? npc->obstacleBehavior : "wait";
    if (!read_route_options(call.table(3), options)) return fail(call);
    // The finite check is not redundant: both comparisons are false for NaN, so it would pass the
    // range test alone.
    if (!std::isfinite(options.speed) || options.speed < kMinSpeed || options.speed > kMaxSpeed) return fail(call);
    const auto points = route_points(*list);
    if (!points) return fail(call);
    // Only the speed is scaled here, since route_point has already scaled the positions.
    return call.results(runtime.host.set_npc_route(runtime.manifest.name, *id, *points, options.loop,
                                                   options.speed * kScriptUnit, options.behavior));
}

int set_npc_move_goal(NpcFamily& runtime, LuaCall& call) {
    const auto id = npc_id(call, 1);
    const double x = call.number(2), y = call.number(3), z = call.number(4);
    if (!id || !coordinate(x) || !coordinate(y) || !coordinate(z)) return fail(call);
    const std::optional<LuaTable> options = call.table(5);
    // Script units: left out, they reach the host as a speed of 100 and an arrival radius of 20.
    double speed = 1.0, radius = 0.2;
    if (!WorldLua::number_option(options, "speed", speed) ||
        !WorldLua::number_option(options, "arrivalRadius", radius)) {
        return fail(call);
    }
    if (speed < kMinSpeed || speed > kMaxSpeed || radius < kMinArrivalRadius || radius > kMaxArrivalRadius) {
        return fail(call);
    }
    return call.results(runtime.host.set_npc_move_goal(runtime.manifest.name, *id, x * kScriptUnit, y * kScriptUnit,
                                                       z * kScriptUnit, speed * kScriptUnit, radius * kScriptUnit));
}

// Unlike its neighbours this answers with a table. A refused move is still a result, with
// `allowed` false; the plain failure is kept for bad arguments and for a host that returns no
// test.
int test_npc_move(NpcFamily& runtime, LuaCall& call) {
    const auto id = npc_id(call, 1);
    const double x = call.number(2), y = call.number(3), z = call.number(4);
    if (!id || !coordinate(x) || !coordinate(y) || !coordinate(z)) return fail(call);
    const std::optional<ScriptMovementTest> test =
        runtime.host.test_npc_move(runtime.manifest.name, *id, x * kScriptUnit, y * kScriptUnit, z * kScriptUnit);
    if (!test) return fail(call);
    const LuaTable t = LuaTable::create(runtime.lua, 0, 4);
    t.set("allowed", test->allowed);
    t.set("reason", test->reason);
    t.set("blockerType", test->blockerType);
    // An id of 0 counts as no blocker and is not formatted, yet the field is a string in both
    // cases, so scripts need not check its type.
    t.set("blockerId", test->blockerId != 0 ? WorldLua::id_text(test->blockerId) : std::string());
    return call.results(t);
}

// The NPC id and one mode word that `accepted` knows, passed on as it is.
using WordSetter = bool (NpcScriptHost::*)(const std::string&, std::uint32_t, const std::string&);
// Both pointers are captured by value, so the row stays usable after this function returns.
// `accepted` is a plain function pointer, which means a lambda passed for it must not capture
// anything.
NpcRow word_setter(const char* name, WordSetter setter, bool (*accepted)(const std::string&)) {
    return {name, [setter, accepted](NpcFamily& family, LuaCall& call) {
                const auto id = npc_id(call, 1);
                const std::string word = call.text(2);
                if (!id || !accepted(word)) return fail(call);
                return call.results((family.host.*setter)(family.manifest.name, *id, word));
            }};
}

// The NPC id alone.
using IdCall = bool (NpcScriptHost::*)(const std::string&, std::uint32_t);
// Serves host calls that need nothing but the resource and the NPC. The id is tested before it is
// dereferenced.
NpcRow id_call(const char* name, IdCall operation) {
    return {name, [operation](NpcFamily& family, LuaCall& call) {
                const auto id = npc_id(call, 1);
                return id ? call.results((family.host.*operation)(family.manifest.name, *id)) : fail(call);
            }};
}

}  // namespace

void install_npc_navigation_api(LuaFamilyRuntime& runtime) {
    std::vector<NpcRow> rows;
    rows.push_back({"setNpcRoute", [](NpcFamily& family, LuaCall& call) { return set_npc_route(family, call); }});
    rows.push_back(
        {"setNpcMoveGoal", [](NpcFamily& family, LuaCall& call) { return set_npc_move_goal(family, call); }});
    rows.push_back({"testNpcMove", [](NpcFamily& family, LuaCall& call) { return test_npc_move(family, call); }});
    // Uses the same word check as the route option, so both places accept the same two words.
    rows.push_back(word_setter("setNpcObstacleBehavior", &NpcScriptHost::set_npc_obstacle_behavior, obstacle_word));
    rows.push_back(word_setter("setNpcNavigationMode", &NpcScriptHost::set_npc_navigation_mode,
                               [](const std::string& w) { return w == "builtin" || w == "scripted"; }));
    rows.push_back(
        word_setter("setNpcNavigationCollisionMode", &NpcScriptHost::set_npc_navigation_collision_mode,
                    [](const std::string& w) { return w == "builtin" || w == "custom" || w == "combined"; }));
    rows.push_back(id_call("stopNpcMovement", &NpcScriptHost::stop_npc_movement));
    rows.push_back(id_call("clearNpcRoute", &NpcScriptHost::clear_npc_route));
    rows.push_back({"setNpcPaused", [](NpcFamily& family, LuaCall& call) {
                        const auto id = npc_id(call, 1);
                        // The flag is read by truth, not by strict type as the route's `loop` is.
                        return id ? call.results(family.host.set_npc_paused(family.manifest.name, *id, call.truth(2)))
                                  : fail(call);
                    }});
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
