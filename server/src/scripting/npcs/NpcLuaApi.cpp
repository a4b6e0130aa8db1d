// The scripts' NPC queries, spawning, destroying, teleporting and look setters, and the NPC family's shared
// rules: an NPC id is a number rounded to the nearest integer (a string of digits reads as its
// number) and valid from 2^31 to 2^32 - 1; a bad id answers false without asking the host. Every
// script reads every NPC; the host lets only the spawning resource change one. Positions and
// speeds are script units (engine units / 100). The combat, navigation and AI navigation blocker
// functions follow.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/ScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "scripting/world/WorldLuaConventions.h"
#include "world/magic/SpellCatalogue.h"

namespace QELMP::Server {

void install_ai_navigation_blocker_api(ScriptRuntime::Impl& runtime);
void install_npc_combat_api(ScriptRuntime::Impl& runtime);
void install_npc_navigation_api(ScriptRuntime::Impl& runtime);

namespace {

using WorldLua::fail;

constexpr double kScriptUnit = 100.0;
constexpr double kMaxCoordinate = 1000000.0;  // script units
using WorldLua::npc_id;

bool coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate; }

struct SpawnOptions {
    std::uint32_t dimension = 0;
    std::string collision_mode = "combined";
};

bool read_spawn_options(const std::optional<LuaTable>& options, SpawnOptions& out) {
    return WorldLua::dimension_option(options, out.dimension) &&
           WorldLua::collision_mode_option(options, out.collision_mode);
}

int spawn_npc(ScriptRuntime::Impl& runtime, LuaCall& call) {
    const std::string name = call.text(1);
    const std::string skin = call.text(2);
    const double x = call.number(3), y = call.number(4), z = call.number(5);
    const double yaw = call.optional_number(6).value_or(0.0);
    SpawnOptions options;
    if (!read_spawn_options(call.table(7), options) || name.empty() || skin.empty()) return fail(call);
    if (!coordinate(x) || !coordinate(y) || !coordinate(z) || !std::isfinite(yaw)) return fail(call);
    const auto id = runtime.host.spawn_npc(runtime.manifest.name, name, skin, x * kScriptUnit, y * kScriptUnit,
                                           z * kScriptUnit, WorldLua::reduce_yaw(yaw), options.collision_mode,
                                           options.dimension);
    return id ? call.results(static_cast<double>(*id)) : fail(call);
}

int set_npc_position(ScriptRuntime::Impl& runtime, LuaCall& call) {
    const auto id = npc_id(call, 1);
    const double x = call.number(2), y = call.number(3), z = call.number(4);
    const double yaw = call.optional_number(5).value_or(0.0);
    if (!id || !coordinate(x) || !coordinate(y) || !coordinate(z) || !std::isfinite(yaw)) return fail(call);
    return call.results(runtime.host.set_npc_position(runtime.manifest.name, *id, x * kScriptUnit, y * kScriptUnit,
                                                      z * kScriptUnit, WorldLua::reduce_yaw(yaw)));
}

LuaTable npc_table(lua_State* L, const ScriptNpc& n) {
    const LuaTable t = LuaTable::create(L, 0, 39);
    t.set("id", static_cast<double>(n.id));
    t.set("ownerResource", n.ownerResource);
    t.set("name", n.name);
    t.set("skin", n.skin);
    t.set("identity", n.identity);
    t.set("identityExplicit", n.identityExplicit != 0);
    t.set("armor", n.armor);
    t.set("weapon", n.weapon);
    t.set("x", n.x / kScriptUnit);
    t.set("y", n.y / kScriptUnit);
    t.set("z", n.z / kScriptUnit);
    t.set("yaw", n.yaw);
    t.set("speed", n.speed / kScriptUnit);
    t.set("routeIndex", static_cast<double>(n.routeCount != 0 ? n.routeIndex + 1 : n.routeIndex));
    t.set("routeCount", static_cast<double>(n.routeCount));
    t.set("routeLoop", n.routeLoop != 0);
    t.set("routeActive", n.routeActive != 0);
    t.set("paused", n.paused != 0);
    t.set("nameplateIdVisible", n.nameplateIdVisible != 0);
    t.set("obstacleBehavior", n.obstacleBehavior);
    t.set("navigationMode", n.navigationMode);
    t.set("navigationCollisionMode", n.navigationCollisionMode);
    t.set("weaponMode", n.weaponMode);
    t.set("animation", n.animation);
    t.set("health", n.health);
    t.set("maxHealth", n.maxHealth);
    t.set("invulnerable", n.invulnerable != 0);
    t.set("attackDamage", n.attackDamage);
    t.set("baseMaxHealth", n.baseMaxHealth);
    t.set("baseMaxMana", n.baseMaxMana);
    t.set("baseDexterity", n.baseDexterity);
    t.set("mana", n.mana);
    t.set("maxMana", n.maxMana);
    t.set("dexterity", n.dexterity);
    t.set("armorHealthBonus", n.armorHealthBonus);
    t.set("armorManaBonus", n.armorManaBonus);
    t.set("armorStrengthBonus", n.armorStrengthBonus);
    t.set("armorDexterityBonus", n.armorDexterityBonus);
    t.set("combatTarget", static_cast<double>(n.combatTarget));
    return t;
}

LuaTable position_table(lua_State* L, const ScriptNpc& n) {
    return WorldLua::position_table(L, n.x / kScriptUnit, n.y / kScriptUnit, n.z / kScriptUnit, n.yaw);
}

std::string spell_code(std::uint16_t spell) {
    if (spell < 1 || spell > Magic::kSpellCount) return "none";
    const Magic::SpellCatalogueRow& row = Magic::spell_catalogue()[spell - 1];
    return row.id == spell ? std::string(row.key) : std::string("none");
}

LuaTable combat_movement_table(lua_State* L, const ScriptNpc& n) {
    const LuaTable t = LuaTable::create(L, 0, 3);
    t.set("chase", n.chaseTarget != 0);
    t.set("mode", n.chaseGait == 1 ? "run" : "walk");
    t.set("speed", n.chaseSpeed);
    return t;
}

LuaTable combat_config_table(lua_State* L, const ScriptNpc& n) {
    const LuaTable t = LuaTable::create(L, 0, 8);
    t.set("range", n.range);
    t.set("dexterity", n.baseDexterity);
    t.set("aimTimeMs", n.aimTimeMs);
    t.set("cooldownMs", n.cooldownMs);
    t.set("skillTier", n.skillTier);
    t.set("meleeSkillTier", n.meleeSkillTier);
    t.set("consumeAmmo", n.consumeAmmo != 0);
    t.set("consumeMana", n.consumeMana != 0);
    return t;
}

LuaTable combat_state_table(lua_State* L, const ScriptNpc& n) {
    const LuaTable t = LuaTable::create(L, 0, 8);
    t.set("phase", n.combatState);
    t.set("rejectReason", n.combatStateValue);
    t.set("target", static_cast<double>(n.combatTarget));
    t.set("mode", n.weaponMode);
    t.set("mana", n.mana);
    t.set("maxMana", n.maxMana);
    t.set("arrows", n.arrows);
    t.set("bolts", n.bolts);
    return t;
}

// A reading function over the NPC's record: `answer` for a known NPC, false otherwise.
template <class Answer>
void bind_npc_getter(ScriptRuntime::Impl& runtime, const char* name, Answer answer) {
    ScriptRuntime::Impl* self = &runtime;
    bind_lua_function(runtime.lua, name, [self, answer](LuaCall& call) {
        const auto id = npc_id(call, 1);
        const std::optional<ScriptNpc> npc = id ? self->host.get_npc(*id) : std::nullopt;
        return npc ? answer(*self, call, *npc) : fail(call);
    });
}

// A look setter: the NPC id, then a text value for the host.
using TextSetter = bool (ScriptHost::*)(const std::string&, std::uint32_t, const std::string&);
void bind_text_setter(ScriptRuntime::Impl& runtime, const char* name, TextSetter setter) {
    ScriptRuntime::Impl* self = &runtime;
    bind_lua_function(runtime.lua, name, [self, setter](LuaCall& call) {
        const auto id = npc_id(call, 1);
        return id ? call.results((self->host.*setter)(self->manifest.name, *id, call.text(2))) : fail(call);
    });
}

void bind_mana_getter(ScriptRuntime::Impl& runtime, const char* name, bool maximum) {
    bind_npc_getter(runtime, name, [maximum](ScriptRuntime::Impl&, LuaCall& call, const ScriptNpc& n) {
        return call.results(maximum ? n.maxMana : n.mana);
    });
}

}  // namespace

void ScriptRuntime::Impl::install_npc_api() {
    ScriptRuntime::Impl* self = this;
    using Call = LuaCall;
    using Npc = ScriptNpc;
    using Runtime = ScriptRuntime::Impl;
    bind_lua_function(lua, "getNpcs", [self](Call& call) {
        const std::vector<std::uint32_t> ids = self->host.get_npcs();
        const LuaTable list = LuaTable::create(self->lua, static_cast<int>(ids.size()), 0);
        for (std::size_t i = 0; i < ids.size(); ++i)
            list.set(static_cast<std::int64_t>(i + 1), static_cast<double>(ids[i]));
        return call.results(list);
    });
    bind_npc_getter(*this, "getNpcData",
                    [](Runtime& r, Call& call, const Npc& n) { return call.results(npc_table(r.lua, n)); });
    bind_lua_function(lua, "spawnNpc", [self](Call& call) { return spawn_npc(*self, call); });
    bind_lua_function(lua, "destroyNpc", [self](Call& call) {
        const auto id = npc_id(call, 1);
        return id ? call.results(self->host.destroy_npc(self->manifest.name, *id)) : fail(call);
    });
    bind_npc_getter(*this, "getNpcPosition",
                    [](Runtime& r, Call& call, const Npc& n) { return call.results(position_table(r.lua, n)); });
    bind_lua_function(lua, "setNpcPosition", [self](Call& call) { return set_npc_position(*self, call); });
    bind_text_setter(*this, "setNpcName", &ScriptHost::set_npc_name);
    bind_lua_function(lua, {"setNpcIdVisible", "setNpcNameplateIdVisible"}, [self](Call& call) {
        const auto id = npc_id(call, 1);
        return id ? call.results(self->host.set_npc_id_visible(self->manifest.name, *id, call.truth(2))) : fail(call);
    });
    bind_text_setter(*this, "setNpcSkin", &ScriptHost::set_npc_skin);
    bind_text_setter(*this, "setNpcArmor", &ScriptHost::set_npc_armor);
    bind_text_setter(*this, "setNpcWeapon", &ScriptHost::set_npc_weapon);
    bind_npc_getter(*this, "getNpcWeaponMode",
                    [](Runtime&, Call& call, const Npc& n) { return call.results(n.weaponMode); });
    bind_npc_getter(*this, "getNpcSpell",
                    [](Runtime&, Call& call, const Npc& n) { return call.results(spell_code(n.spell)); });
    bind_mana_getter(*this, "getNpcMana", false);
    bind_mana_getter(*this, "getNpcMaxMana", true);
    bind_lua_function(lua, "getNpcAmmo", [self](Call& call) {
        const auto id = npc_id(call, 1);
        const std::string kind = call.text(2);
        if (!id || (kind != "arrows" && kind != "bolts")) return fail(call);
        const std::optional<Npc> npc = self->host.get_npc(*id);
        if (!npc) return fail(call);
        return call.results(kind == "arrows" ? npc->arrows : npc->bolts);
    });
    bind_npc_getter(*this, "getNpcCombatMovement",
                    [](Runtime& r, Call& call, const Npc& n) { return call.results(combat_movement_table(r.lua, n)); });
    bind_npc_getter(*this, "getNpcCombatConfig",
                    [](Runtime& r, Call& call, const Npc& n) { return call.results(combat_config_table(r.lua, n)); });
    bind_npc_getter(*this, "getNpcCombatState",
                    [](Runtime& r, Call& call, const Npc& n) { return call.results(combat_state_table(r.lua, n)); });
    bind_npc_getter(*this, "getNpcHealth", [](Runtime&, Call& call, const Npc& n) { return call.results(n.health); });
    bind_npc_getter(*this, "getNpcMaxHealth",
                    [](Runtime&, Call& call, const Npc& n) { return call.results(n.maxHealth); });
    install_npc_combat_api(*this);
    install_npc_navigation_api(*this);
    install_ai_navigation_blocker_api(*this);
}

}  // namespace QELMP::Server
