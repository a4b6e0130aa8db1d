// The scripts' monster queries, spawning and destroying. Every script reads every monster; the
// host lets only the spawning resource destroy one. Ids travel as decimal strings, positions in
// script units (engine units / 100).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/ScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "scripting/world/WorldLuaConventions.h"

namespace QELMP::Server {

namespace {

using WorldLua::fail;

constexpr double kScriptUnit = 100.0;
constexpr double kMaxSpawnCoordinate = 1000000.0;  // script units

struct SpawnOptions {
    std::uint32_t dimension = 0;
    bool aggressive = true;
    std::string collision_mode = "combined";
};

bool read_spawn_options(const std::optional<LuaTable>& options, SpawnOptions& out) {
    if (!options) return true;
    if (!WorldLua::dimension_option(options, out.dimension)) return false;
    const int aggressive = options->field_type("aggressive");
    if (aggressive != LUA_TNIL) {
        if (aggressive != LUA_TBOOLEAN) return false;
        out.aggressive = options->read("aggressive", read_lua_optional_boolean).value_or(true);
    }
    return WorldLua::collision_mode_option(options, out.collision_mode);
}

bool spawn_coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxSpawnCoordinate; }

int spawn_monster(ScriptRuntime::Impl& runtime, LuaCall& call) {
    const std::string type = call.text(1);
    const double x = call.number(2), y = call.number(3), z = call.number(4);
    const double yaw = call.optional_number(5).value_or(0.0);
    SpawnOptions options;
    if (!read_spawn_options(call.table(6), options) || type.empty()) return fail(call);
    if (!spawn_coordinate(x) || !spawn_coordinate(y) || !spawn_coordinate(z) || !std::isfinite(yaw)) return fail(call);
    const auto id = runtime.host.spawn_monster(runtime.manifest.name, type, x * kScriptUnit, y * kScriptUnit,
                                               z * kScriptUnit, WorldLua::reduce_yaw(yaw), options.aggressive,
                                               options.collision_mode, options.dimension);
    return id ? call.results(WorldLua::id_text(*id)) : fail(call);
}

LuaTable monster_table(lua_State* L, const ScriptMonster& m) {
    const LuaTable table = LuaTable::create(L, 0, 18);
    table.set("id", WorldLua::id_text(m.id));
    table.set("type", m.type);
    table.set("name", m.name);
    table.set("nameplateIdVisible", m.nameplateIdVisible);
    table.set("x", m.x / kScriptUnit);
    table.set("y", m.y / kScriptUnit);
    table.set("z", m.z / kScriptUnit);
    table.set("yaw", m.yaw);
    table.set("health", m.health);
    table.set("maxHealth", m.maxHealth);
    table.set("attackDamage", m.attackDamage);
    table.set("state", m.state);
    table.set("targetPlayerId", static_cast<double>(m.targetPlayerId));
    table.set("aggressive", m.aggressive);
    table.set("alive", m.alive);
    table.set("navigationMode", m.navigationMode);
    table.set("navigationCollisionMode", m.navigationCollisionMode);
    return table;
}

LuaTable position_table(lua_State* L, const ScriptMonster& m) {
    return WorldLua::position_table(L, m.x / kScriptUnit, m.y / kScriptUnit, m.z / kScriptUnit, m.yaw);
}

// A getter over the monster record: `answer` for a known monster, `fallback` otherwise.
template <class Answer, class Fallback>
void bind_monster_getter(ScriptRuntime::Impl& runtime, const char* name, Answer answer, Fallback fallback) {
    ScriptRuntime::Impl* self = &runtime;
    bind_lua_function(runtime.lua, name, [self, answer, fallback](LuaCall& call) {
        const auto id = WorldLua::decimal_id(call, 1);
        const std::optional<ScriptMonster> monster = id ? self->host.get_monster(*id) : std::nullopt;
        return monster ? answer(call, *monster) : fallback(call);
    });
}

}  // namespace

void ScriptRuntime::Impl::install_monster_api() {
    ScriptRuntime::Impl* self = this;
    bind_lua_function(lua, "getMonsters", [self](LuaCall& call) {
        const std::vector<std::uint64_t> ids = self->host.get_monsters();
        const LuaTable list = LuaTable::create(self->lua, static_cast<int>(ids.size()), 0);
        for (std::size_t i = 0; i < ids.size(); ++i)
            list.set(static_cast<std::int64_t>(i + 1), WorldLua::id_text(ids[i]));
        return call.results(list);
    });
    const auto no = [](LuaCall& call) { return call.results(false); };
    bind_monster_getter(
        *this, "getMonsterData",
        [self](LuaCall& call, const ScriptMonster& m) { return call.results(monster_table(self->lua, m)); }, no);
    bind_monster_getter(
        *this, "getMonsterType", [](LuaCall& call, const ScriptMonster& m) { return call.results(m.type); },
        [](LuaCall& call) { return call.results(std::string()); });
    bind_monster_getter(
        *this, "getMonsterPosition",
        [self](LuaCall& call, const ScriptMonster& m) { return call.results(position_table(self->lua, m)); }, no);
    bind_monster_getter(
        *this, "getMonsterHealth",
        [](LuaCall& call, const ScriptMonster& m) { return call.results(m.health, m.maxHealth); },
        [](LuaCall& call) { return call.results(0.0, 0.0); });
    bind_monster_getter(
        *this, "getMonsterAttackDamage",
        [](LuaCall& call, const ScriptMonster& m) { return call.results(m.attackDamage); }, no);
    bind_monster_getter(
        *this, "getMonsterState", [](LuaCall& call, const ScriptMonster& m) { return call.results(m.state); },
        [](LuaCall& call) { return call.results(std::string("missing")); });
    bind_monster_getter(
        *this, "getMonsterTarget",
        [](LuaCall& call, const ScriptMonster& m) { return call.results(static_cast<double>(m.targetPlayerId)); },
        [](LuaCall& call) { return call.results(0.0); });
    bind_monster_getter(
        *this, "isMonsterAlive", [](LuaCall& call, const ScriptMonster& m) { return call.results(m.alive); }, no);
    bind_monster_getter(
        *this, "isMonsterAggressive", [](LuaCall& call, const ScriptMonster& m) { return call.results(m.aggressive); },
        no);
    bind_lua_function(lua, "spawnMonster", [self](LuaCall& call) { return spawn_monster(*self, call); });
    WorldLua::bind_id_change(*this, "destroyMonster", [](ScriptRuntime::Impl& r, LuaCall& call, std::uint64_t id) {
        return call.results(r.host.destroy_monster(r.manifest.name, id));
    });
    install_monster_control_api();
}

}  // namespace QELMP::Server
