// The scripts' control of the monsters their resource spawned: position, name, health, damage,
// target, aggression and movement. Arguments are checked here before any host call; positions
// go to the host in engine units (script units x 100). A refusal is false, never an error.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/monsters/MonsterScriptHost.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/world/WorldLuaConventions.h"
#include "world/monsters/MonsterNames.h"

namespace QELMP::Server {

namespace {

using WorldLua::fail;
using Runtime = LuaFamily<MonsterScriptHost>;

// Carries script calls about one monster over to the host. Each handler gets the monster's id
// ready read, checks the arguments from the second on, scales lengths to engine units and passes
// the resource name along with the id. A bad argument ends in fail before any change is asked for;
// otherwise the host's answer usually goes straight back to the script. The handlers keep no
// state, and the function at the end only appends their rows to the caller's list, which must be
// bound afterwards.
constexpr double kScriptUnit = 100.0;
constexpr double kMaxCoordinate = 1000000.0;  // script units
constexpr double kMaxMaxHealth = 1000000.0;
constexpr double kMaxAttackDamage = 100000.0;
constexpr double kDefaultArrivalRadius = 0.2;  // script units
constexpr double kMinArrivalRadius = 0.01;
constexpr double kMaxArrivalRadius = 5.0;
// The largest 32-bit value. Ids are checked against it before they are narrowed, so the casts
// below lose nothing.
constexpr std::uint64_t kMaxPlayerId = 0xFFFFFFFFull;

// The limit applies to script units, so this check belongs before the multiplication by 100. Both
// ends, plus and minus 1000000, are accepted.
bool coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate; }

struct Point {
    double x = 0.0, y = 0.0, z = 0.0;
    bool valid() const { return coordinate(x) && coordinate(y) && coordinate(z); }
};

// Takes three arguments in a row: with first = 2 it reads 2, 3 and 4. The values are unchecked
// until valid() is asked.
Point read_point(const LuaCall& call, int first) {
    return {call.number(first), call.number(first + 1), call.number(first + 2)};
}

// Finite, not negative (negative zero counts as zero) and at most `maximum`.
bool amount_within(double value, double maximum) { return std::isfinite(value) && value >= 0.0 && value <= maximum; }

int set_position(Runtime& r, LuaCall& call, std::uint64_t id) {
    const Point p = read_point(call, 2);
    // Without a fifth argument the yaw sent is 0, not the monster's present facing.
    const double yaw = call.optional_number(5).value_or(0.0);
    if (!p.valid() || !std::isfinite(yaw)) return fail(call);
    // Only the coordinates are scaled: x = 12.5 goes out as 1250, while the yaw is just reduced.
    return call.results(r.host.set_monster_position(r.manifest.name, id, p.x * kScriptUnit, p.y * kScriptUnit,
                                                    p.z * kScriptUnit, WorldLua::reduce_yaw(yaw)));
}

int set_name(Runtime& r, LuaCall& call, std::uint64_t id) {
    // The host gets the text that monster_display_name returns, not the script's own; no value
    // means the name is refused.
    const auto name = monster_display_name(call.text(2));
    if (!name) return fail(call);
    return call.results(r.host.set_monster_name(r.manifest.name, id, *name));
}

int set_id_visible(Runtime& r, LuaCall& call, std::uint64_t id) {
    return call.results(r.host.set_monster_id_visible(r.manifest.name, id, call.truth(2)));
}

int set_health(Runtime& r, LuaCall& call, std::uint64_t id) {
    const double health = call.number(2);
    // Zero is accepted and there is no upper bound here, unlike the maximum health below, which
    // must be above zero and at most 1000000.
    if (!std::isfinite(health) || health < 0.0) return fail(call);
    return call.results(r.host.set_monster_health(r.manifest.name, id, health));
}

int set_max_health(Runtime& r, LuaCall& call, std::uint64_t id) {
    const double value = call.number(2);
    // Written as a negated comparison, which is also true for NaN.
    if (!std::isfinite(value) || !(value > 0.0) || value > kMaxMaxHealth) return fail(call);
    return call.results(r.host.set_monster_max_health(r.manifest.name, id, value));
}

int set_attack_damage(Runtime& r, LuaCall& call, std::uint64_t id) {
    const double value = call.number(2);
    if (!amount_within(value, kMaxAttackDamage)) return fail(call);
    return call.results(r.host.set_monster_attack_damage(r.manifest.name, id, value));
}

int walk_to(Runtime& r, LuaCall& call, std::uint64_t id) {
    const Point p = read_point(call, 2);
    if (!p.valid()) return fail(call);
    // Scaled once, so the walk and the test that explains its refusal get exactly the same goal.
    const double x = p.x * kScriptUnit, y = p.y * kScriptUnit, z = p.z * kScriptUnit;
    if (r.host.walk_monster_to(r.manifest.name, id, x, y, z)) return call.results(true);
    // Why the walk cannot start, in testMonsterMove's words where they fit (the goal past the
    // longest route, someone in the straight way, a dead monster); else no route was found. A
    // monster of another resource, or none, gets the bare false of every other refusal.
    const auto test = r.host.test_monster_move(r.manifest.name, id, x, y, z);
    if (!test) return fail(call);
    // Only these three reasons are passed on as they are. Any other, even one saying the move is
    // allowed, becomes no-route, since the walk has already been refused.
    const bool told = test->reason == "distance-limit" || test->reason == "dynamic-collision" ||
                      test->reason == "monster-dead";
    return call.results(false, told ? test->reason : std::string("no-route"));
}

int set_navigation_mode(Runtime& r, LuaCall& call, std::uint64_t id) {
    const std::string mode = call.text(2);
    // The text must match exactly, including case.
    if (mode != "builtin" && mode != "scripted") return fail(call);
    return call.results(r.host.set_monster_navigation_mode(r.manifest.name, id, mode));
}

int set_collision_mode(Runtime& r, LuaCall& call, std::uint64_t id) {
    const std::string mode = call.text(2);
    if (mode != "custom" && mode != "builtin" && mode != "combined") return fail(call);
    return call.results(r.host.set_monster_navigation_collision_mode(r.manifest.name, id, mode));
}

int set_move_goal(Runtime& r, LuaCall& call, std::uint64_t id) {
    const Point p = read_point(call, 2);
    const std::optional<LuaTable> options = call.table(5);
    double speed_scale = 1.0;
    double arrival_radius = kDefaultArrivalRadius;
    // The variables already hold the defaults, 1.0 and 0.2, before the options are read. A false
    // from number_option refuses the whole call.
    if (!WorldLua::number_option(options, "speedScale", speed_scale) ||
        !WorldLua::number_option(options, "arrivalRadius", arrival_radius)) {
        return fail(call);
    }
    // Ranges are tested as "not inside", because comparisons with NaN are false: a test for
    // "outside" would let NaN through.
    if (!p.valid() || !(speed_scale > 0.0 && speed_scale <= 1.0) ||
        !(arrival_radius >= kMinArrivalRadius && arrival_radius <= kMaxArrivalRadius)) {
        return fail(call);
    }
    // The arrival radius is a length and is scaled too, so the default 0.2 becomes 20. The speed
    // scale is a plain factor.
    return call.results(r.host.set_monster_move_goal(r.manifest.name, id, p.x * kScriptUnit, p.y * kScriptUnit,
                                                     p.z * kScriptUnit, speed_scale, arrival_radius * kScriptUnit));
}

int stop_movement(Runtime& r, LuaCall& call, std::uint64_t id) {
    return call.results(r.host.stop_monster_movement(r.manifest.name, id));
}

int test_move(Runtime& r, LuaCall& call, std::uint64_t id) {
    const Point p = read_point(call, 2);
    if (!p.valid()) return fail(call);
    const auto test =
        r.host.test_monster_move(r.manifest.name, id, p.x * kScriptUnit, p.y * kScriptUnit, p.z * kScriptUnit);
    // False means bad arguments or no test result from the host. A move that is merely blocked
    // still returns the table, with allowed set to false.
    if (!test) return fail(call);
    const LuaTable table = LuaTable::create(r.lua, 0, 4);
    table.set("allowed", test->allowed);
    table.set("reason", test->reason);
    table.set("blockerType", test->blockerType);
    // A blocker id of 0 stands for none and becomes an empty text, not "0".
    table.set("blockerId", test->blockerId == 0 ? std::string() : WorldLua::id_text(test->blockerId));
    return call.results(table);
}

int damage(Runtime& r, LuaCall& call, std::uint64_t id) {
    const double amount = call.number(2);
    const std::int64_t attacker = call.optional_integer(3).value_or(0);
    // The range is checked on the 64-bit value, since a cast first would turn 4294967296 into 0,
    // the value used when no attacker is given.
    if (!std::isfinite(amount) || !(amount > 0.0) || attacker < 0 ||
        static_cast<std::uint64_t>(attacker) > kMaxPlayerId) {
        return fail(call);
    }
    return call.results(r.host.damage_monster(r.manifest.name, id, amount, static_cast<std::uint32_t>(attacker)));
}

int set_target(Runtime& r, LuaCall& call, std::uint64_t id) {
    const auto player = WorldLua::rounded_within(call, 2, kMaxPlayerId);
    if (!player) return fail(call);
    const auto target = static_cast<std::uint32_t>(*player);
    // Target 0 skips the connection check and goes to the host; another id must belong to a
    // connected player. That question goes to the player part of the host, reached through
    // host_of.
    if (target != 0 && !r.host_of<PlayerScriptHost>().is_player_connected(target)) return fail(call);
    return call.results(r.host.set_monster_target(r.manifest.name, id, target));
}

int set_aggressive(Runtime& r, LuaCall& call, std::uint64_t id) {
    return call.results(r.host.set_monster_aggressive(r.manifest.name, id, call.truth(2)));
}

}  // namespace

// Appends to the rows the caller already holds and binds nothing itself. id_change wraps each
// handler so that it receives the monster id as a ready number.
void add_monster_control_functions(std::vector<LuaFamilyFunction<MonsterScriptHost>>& rows) {
    using WorldLua::id_change;
    rows.push_back(id_change("setMonsterPosition", set_position));
    rows.push_back(id_change("setMonsterName", set_name));
    rows.push_back(id_change("setMonsterIdVisible", set_id_visible));
    // A second script name for the same handler, so both names behave alike.
    rows.push_back(id_change("setMonsterNameplateIdVisible", set_id_visible));
    rows.push_back(id_change("setMonsterHealth", set_health));
    rows.push_back(id_change("setMonsterMaxHealth", set_max_health));
    rows.push_back(id_change("setMonsterAttackDamage", set_attack_damage));
    rows.push_back(id_change("walkMonsterTo", walk_to));
    rows.push_back(id_change("setMonsterNavigationMode", set_navigation_mode));
    rows.push_back(id_change("setMonsterNavigationCollisionMode", set_collision_mode));
    rows.push_back(id_change("setMonsterMoveGoal", set_move_goal));
    rows.push_back(id_change("stopMonsterMovement", stop_movement));
    rows.push_back(id_change("testMonsterMove", test_move));
    rows.push_back(id_change("damageMonster", damage));
    rows.push_back(id_change("setMonsterTarget", set_target));
    rows.push_back(id_change("setMonsterAggressive", set_aggressive));
}

}  // namespace QELMP::Server
