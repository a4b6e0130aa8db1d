// The scripts' monster queries, spawning and destroying. Every script reads every monster; the
// host lets only the spawning resource destroy one. Ids travel as decimal strings, positions in
// script units (engine units / 100).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/monsters/MonsterScriptHost.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/world/WorldLuaConventions.h"

namespace QELMP::Server {

// MonsterControlLuaApi.cpp
void add_monster_control_functions(std::vector<LuaFamilyFunction<MonsterScriptHost>>& rows);

namespace {

using WorldLua::fail;
using MonsterFamily = LuaFamily<MonsterScriptHost>;
using MonsterRows = std::vector<LuaFamilyFunction<MonsterScriptHost>>;

// Gives scripts their view of monsters and the means to spawn and destroy them. Each getter asks
// the host for the record anew and turns it into Lua values, or gives a fixed fallback if the id
// cannot be read or no monster has it. Spawning checks all arguments before the host is called and
// answers the new id. The installer gathers these rows, adds the control functions' rows and binds
// the whole list once.
constexpr double kScriptUnit = 100.0;
// Compared before scaling, so the largest accepted coordinate reaches the host as 100000000 engine
// units.
constexpr double kMaxSpawnCoordinate = 1000000.0;  // script units

// The initial values are what a spawn uses when the script leaves the option out.
struct SpawnOptions {
    std::uint32_t dimension = 0;
    bool aggressive = true;
    std::string collision_mode = "combined";
};

// False refuses the whole spawn. A missing table is valid and leaves the defaults. After a false,
// out may be partly filled, so the caller must not use it.
bool read_spawn_options(const std::optional<LuaTable>& options, SpawnOptions& out) {
    if (!options) return true;
    if (!WorldLua::dimension_option(options, out.dimension)) return false;
    // The field's type is checked before it is read, so aggressive = 0 or "false" refuses the
    // spawn and is not taken for a boolean.
    const int aggressive = options->field_type("aggressive");
    if (aggressive != LUA_TNIL) {
        if (aggressive != LUA_TBOOLEAN) return false;
        out.aggressive = options->read("aggressive", read_lua_optional_boolean).value_or(true);
    }
    return WorldLua::collision_mode_option(options, out.collision_mode);
}

bool spawn_coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxSpawnCoordinate; }

int spawn_monster(MonsterFamily& runtime, LuaCall& call) {
    const std::string type = call.text(1);
    const double x = call.number(2), y = call.number(3), z = call.number(4);
    const double yaw = call.optional_number(5).value_or(0.0);
    SpawnOptions options;
    // An empty type and bad options are refused before the host sees anything.
    if (!read_spawn_options(call.table(6), options) || type.empty()) return fail(call);
    if (!spawn_coordinate(x) || !spawn_coordinate(y) || !spawn_coordinate(z) || !std::isfinite(yaw)) return fail(call);
    // The resource name goes along as the spawner, which later decides who may destroy the
    // monster. Coordinates are scaled by 100 and the yaw is only reduced.
    const auto id = runtime.host.spawn_monster(runtime.manifest.name, type, x * kScriptUnit, y * kScriptUnit,
                                               z * kScriptUnit, WorldLua::reduce_yaw(yaw), options.aggressive,
                                               options.collision_mode, options.dimension);
    // No id from the host means the spawn was refused and the script gets the usual failure
    // answer.
    return id ? call.results(WorldLua::id_text(*id)) : fail(call);
}

LuaTable monster_table(lua_State* L, const ScriptMonster& m) {
    const LuaTable table = LuaTable::create(L, 0, 18);
    // As text a 64-bit id stays exact; a double would round large ones.
    table.set("id", WorldLua::id_text(m.id));
    table.set("type", m.type);
    table.set("name", m.name);
    table.set("nameplateIdVisible", m.nameplateIdVisible);
    // Back to script units: an engine position of 1250 reads as 12.5. The yaw below is passed on
    // unscaled.
    table.set("x", m.x / kScriptUnit);
    table.set("y", m.y / kScriptUnit);
    table.set("z", m.z / kScriptUnit);
    table.set("yaw", m.yaw);
    table.set("health", m.health);
    table.set("maxHealth", m.maxHealth);
    table.set("attackDamage", m.attackDamage);
    table.set("state", m.state);
    // Player ids are given as numbers, unlike the monster's own id.
    table.set("targetPlayerId", static_cast<double>(m.targetPlayerId));
    table.set("aggressive", m.aggressive);
    table.set("alive", m.alive);
    table.set("navigationMode", m.navigationMode);
    table.set("navigationCollisionMode", m.navigationCollisionMode);
    return table;
}

// Divides just as monster_table does, so both functions show the same position for the same
// record.
LuaTable position_table(lua_State* L, const ScriptMonster& m) {
    return WorldLua::position_table(L, m.x / kScriptUnit, m.y / kScriptUnit, m.z / kScriptUnit, m.yaw);
}

// A getter over the monster record: `answer` for a known monster, `fallback` otherwise.
template <class Answer, class Fallback>
void add_monster_getter(MonsterRows& rows, const char* name, Answer answer, Fallback fallback) {
    // The two callables are captured by value, because the row is called long after this function
    // has returned.
    rows.push_back({name, [answer, fallback](MonsterFamily& family, LuaCall& call) {
                        const auto id = WorldLua::decimal_id(call, 1);
                        // The host is asked only when the id could be read. An unreadable id and
                        // an unknown monster both end in the fallback, so a script cannot tell
                        // them apart.
                        const std::optional<ScriptMonster> monster = id ? family.host.get_monster(*id) : std::nullopt;
                        return monster ? answer(family, call, *monster) : fallback(call);
                    }});
}

}  // namespace

void install_monster_api(LuaFamilyRuntime& runtime) {
    MonsterRows rows;
    rows.push_back({"getMonsters", [](MonsterFamily& family, LuaCall& call) {
                        const std::vector<std::uint64_t> ids = family.host.get_monsters();
                        const LuaTable list = LuaTable::create(family.lua, static_cast<int>(ids.size()), 0);
                        // Lua lists start at 1, so ids[0] goes to index 1.
                        for (std::size_t i = 0; i < ids.size(); ++i)
                            list.set(static_cast<std::int64_t>(i + 1), WorldLua::id_text(ids[i]));
                        return call.results(list);
                    }});
    // The shared fallback for getters that answer false. The others give a value of the same type
    // as their normal answer, so scripts can go on without a type check.
    const auto no = [](LuaCall& call) { return call.results(false); };
    add_monster_getter(
        rows, "getMonsterData",
        [](MonsterFamily& family, LuaCall& call, const ScriptMonster& m) {
            return call.results(monster_table(family.lua, m));
        },
        no);
    add_monster_getter(
        rows, "getMonsterType",
        [](MonsterFamily&, LuaCall& call, const ScriptMonster& m) { return call.results(m.type); },
        [](LuaCall& call) { return call.results(std::string()); });
    add_monster_getter(
        rows, "getMonsterPosition",
        [](MonsterFamily& family, LuaCall& call, const ScriptMonster& m) {
            return call.results(position_table(family.lua, m));
        },
        no);
    // Answers two values, health and maximum, and the fallback also gives two. A script dividing
    // one by the other must allow for a maximum of 0.
    add_monster_getter(
        rows, "getMonsterHealth",
        [](MonsterFamily&, LuaCall& call, const ScriptMonster& m) { return call.results(m.health, m.maxHealth); },
        [](LuaCall& call) { return call.results(0.0, 0.0); });
    add_monster_getter(
        rows, "getMonsterAttackDamage",
        [](MonsterFamily&, LuaCall& call, const ScriptMonster& m) { return call.results(m.attackDamage); }, no);
    // The text "missing" takes the place of a state when there is no such monster.
    add_monster_getter(
        rows, "getMonsterState",
        [](MonsterFamily&, LuaCall& call, const ScriptMonster& m) { return call.results(m.state); },
        [](LuaCall& call) { return call.results(std::string("missing")); });
    // An unknown monster answers 0, the same number setMonsterTarget accepts without a connected
    // player.
    add_monster_getter(
        rows, "getMonsterTarget",
        [](MonsterFamily&, LuaCall& call, const ScriptMonster& m) {
            return call.results(static_cast<double>(m.targetPlayerId));
        },
        [](LuaCall& call) { return call.results(0.0); });
    // False covers both a dead monster and an unknown one; getMonsterState tells them apart.
    add_monster_getter(
        rows, "isMonsterAlive",
        [](MonsterFamily&, LuaCall& call, const ScriptMonster& m) { return call.results(m.alive); }, no);
    add_monster_getter(
        rows, "isMonsterAggressive",
        [](MonsterFamily&, LuaCall& call, const ScriptMonster& m) { return call.results(m.aggressive); }, no);
    rows.push_back({"spawnMonster", [](MonsterFamily& family, LuaCall& call) { return spawn_monster(family, call); }});
    // id_change reads the id, so the lambda only adds the resource name, by which the host judges
    // whether this script may destroy the monster.
    rows.push_back(
        WorldLua::id_change<MonsterScriptHost>("destroyMonster", [](MonsterFamily& r, LuaCall& call, std::uint64_t id) {
            return call.results(r.host.destroy_monster(r.manifest.name, id));
        }));
    // Has to come before the binding below, or the control functions would be missing from the
    // scripts' globals.
    add_monster_control_functions(rows);
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
