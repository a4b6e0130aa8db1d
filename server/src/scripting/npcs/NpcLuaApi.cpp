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
#include "scripting/npcs/NpcScriptHost.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/world/WorldLuaConventions.h"
#include "world/magic/SpellCatalogue.h"

namespace QELMP::Server {

void install_ai_navigation_blocker_api(LuaFamilyRuntime& runtime);  // world/AiNavigationBlockerLuaApi.cpp
// Defined in NpcCombatLuaApi.cpp; install_npc_api calls it after binding its own rows.
void install_npc_combat_api(LuaFamilyRuntime& runtime);
void install_npc_navigation_api(LuaFamilyRuntime& runtime);

namespace {

using WorldLua::fail;
using NpcFamily = LuaFamily<NpcScriptHost>;
using NpcRows = std::vector<LuaFamilyFunction<NpcScriptHost>>;

// Multiplied in on the way to the host and divided out on the way back, so a script's 12.5 is 1250
// in the record and reads as 12.5 again.
constexpr double kScriptUnit = 100.0;
constexpr double kMaxCoordinate = 1000000.0;  // script units
using WorldLua::npc_id;

// The limit applies in script units, before scaling, and includes both ends. NaN and infinity fail
// the finite test.
bool coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate; }

// Starting values for a spawn; they hold unless the option readers below replace them.
struct SpawnOptions {
    std::uint32_t dimension = 0;
    std::string collision_mode = "combined";
};

// Stops at the first refused option, so out may be partly filled when this returns false and must
// then be discarded, as spawn_npc does.
bool read_spawn_options(const std::optional<LuaTable>& options, SpawnOptions& out) {
    return WorldLua::dimension_option(options, out.dimension) &&
           WorldLua::collision_mode_option(options, out.collision_mode);
}

int spawn_npc(NpcFamily& runtime, LuaCall& call) {
    // All arguments are read before any is judged, and the host is called only after the checks
    // below pass, so a refused call creates nothing.
    const std::string name = call.text(1);
    const std::string skin = call.text(2);
    const double x = call.number(3), y = call.number(4), z = call.number(5);
    const double yaw = call.optional_number(6).value_or(0.0);
    SpawnOptions options;
    if (!read_spawn_options(call.table(7), options) || name.empty() || skin.empty()) return fail(call);
    // The yaw has no size limit here, only the finite test, because reduce_yaw is applied to it
    // before it goes to the host.
    if (!coordinate(x) || !coordinate(y) || !coordinate(z) || !std::isfinite(yaw)) return fail(call);
    const auto id = runtime.host.spawn_npc(runtime.manifest.name, name, skin, x * kScriptUnit, y * kScriptUnit,
                                           z * kScriptUnit, WorldLua::reduce_yaw(yaw), options.collision_mode,
                                           options.dimension);
    // Lua gets the id as a number; a double holds each 32-bit integer exactly, so it comes back
    // unchanged in later calls.
    return id ? call.results(static_cast<double>(*id)) : fail(call);
}

int set_npc_position(NpcFamily& runtime, LuaCall& call) {
    const auto id = npc_id(call, 1);
    const double x = call.number(2), y = call.number(3), z = call.number(4);
    // A missing yaw means 0, not the NPC's present heading. A script that wants to keep the
    // heading has to read it and pass it in.
    const double yaw = call.optional_number(5).value_or(0.0);
    if (!id || !coordinate(x) || !coordinate(y) || !coordinate(z) || !std::isfinite(yaw)) return fail(call);
    return call.results(runtime.host.set_npc_position(runtime.manifest.name, *id, x * kScriptUnit, y * kScriptUnit,
                                                      z * kScriptUnit, WorldLua::reduce_yaw(yaw)));
}

// Builds the full record for getNpcData. The table is a copy of the values at the time of the
// call, so writing to it does not change the NPC.
LuaTable npc_table(lua_State* L, const ScriptNpc& n) {
    // 39 is the number of fields set below and serves as a size hint; the table would still grow
    // if a field were added without raising it.
    const LuaTable t = LuaTable::create(L, 0, 39);
    t.set("id", static_cast<double>(n.id));
    t.set("ownerResource", n.ownerResource);
    t.set("name", n.name);
    t.set("skin", n.skin);
    t.set("identity", n.identity);
    // Flags are compared with 0 to give real booleans, because the number 0 counts as true in Lua
    // and would mislead a script's if.
    t.set("identityExplicit", n.identityExplicit != 0);
    t.set("armor", n.armor);
    t.set("weapon", n.weapon);
    t.set("x", n.x / kScriptUnit);
    t.set("y", n.y / kScriptUnit);
    t.set("z", n.z / kScriptUnit);
    t.set("yaw", n.yaw);
    t.set("speed", n.speed / kScriptUnit);
    // With a route the index is shifted to Lua's counting, so a stored 0 reads as 1. Without a
    // route the raw value is passed on.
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

// Inverse of the lookup in setNpcSpell. An id out of range, 0 included, or a row whose id does not
// match its place reads as "none", a text that setNpcSpell accepts as well.
std::string spell_code(std::uint16_t spell) {
    if (spell < 1 || spell > Magic::kSpellCount) return "none";
    const Magic::SpellCatalogueRow& row = Magic::spell_catalogue()[spell - 1];
    return row.id == spell ? std::string(row.key) : std::string("none");
}

LuaTable combat_movement_table(lua_State* L, const ScriptNpc& n) {
    const LuaTable t = LuaTable::create(L, 0, 3);
    t.set("chase", n.chaseTarget != 0);
    // Any gait other than 1 is reported as "walk".
    t.set("mode", n.chaseGait == 1 ? "run" : "walk");
    // Not divided by kScriptUnit, unlike the speed in npc_table: setNpcCombatMovement stores the
    // chase speed as the script gave it, so it is returned the same way.
    t.set("speed", n.chaseSpeed);
    return t;
}

// The eight keys are those read_combat_setting accepts, so a script can read this table, change an
// entry and pass it to setNpcCombatConfig.
LuaTable combat_config_table(lua_State* L, const ScriptNpc& n) {
    const LuaTable t = LuaTable::create(L, 0, 8);
    t.set("range", n.range);
    // The base value, matching what a settings request starts from; the record's separate
    // dexterity field is shown by getNpcData.
    t.set("dexterity", n.baseDexterity);
    t.set("aimTimeMs", n.aimTimeMs);
    t.set("cooldownMs", n.cooldownMs);
    t.set("skillTier", n.skillTier);
    t.set("meleeSkillTier", n.meleeSkillTier);
    t.set("consumeAmmo", n.consumeAmmo != 0);
    t.set("consumeMana", n.consumeMana != 0);
    return t;
}

// Gathers what changes during a fight from one record, so phase, target, mana and ammunition
// belong to the same moment, which separate getter calls would not ensure.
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
void add_npc_getter(NpcRows& rows, const char* name, Answer answer) {
    // Fetches the record anew on each call, so nothing is cached between calls. There is no owner
    // check, which lets a script read NPCs of other resources.
    rows.push_back({name, [answer](NpcFamily& family, LuaCall& call) {
                        const auto id = npc_id(call, 1);
                        const std::optional<ScriptNpc> npc = id ? family.host.get_npc(*id) : std::nullopt;
                        return npc ? answer(family, call, *npc) : fail(call);
                    }});
}

// A look setter: the NPC id, then a text value for the host.
using TextSetter = bool (NpcScriptHost::*)(const std::string&, std::uint32_t, const std::string&);
void add_text_setter(NpcRows& rows, const char* name, TextSetter setter) {
    rows.push_back({name, [setter](NpcFamily& family, LuaCall& call) {
                        const auto id = npc_id(call, 1);
                        // The parentheses around the member pointer expression are required, since
                        // a call binds tighter than the .* operator. The text is passed on
                        // unchecked, so an empty or unknown value is left for the host to judge.
                        return id ? call.results((family.host.*setter)(family.manifest.name, *id, call.text(2)))
                                  : fail(call);
                    }});
}

// One getter for both mana functions; the flag is fixed at binding time and picks the field.
void add_mana_getter(NpcRows& rows, const char* name, bool maximum) {
    add_npc_getter(rows, name, [maximum](NpcFamily&, LuaCall& call, const ScriptNpc& n) {
        return call.results(maximum ? n.maxMana : n.mana);
    });
}

}  // namespace

// Entry point for the whole NPC family: it binds the rows built here and then runs the three other
// installers on the same runtime, so one call makes all these functions available to a resource.
void install_npc_api(LuaFamilyRuntime& runtime) {
    using Call = LuaCall;
    using Npc = ScriptNpc;
    using Runtime = NpcFamily;
    NpcRows rows;
    rows.push_back({"getNpcs", [](NpcFamily& family, LuaCall& call) {
                        const std::vector<std::uint32_t> ids = family.host.get_npcs();
                        // The list is sized for the ids in advance, and the loop writes id i at
                        // position i + 1, as Lua lists start at 1. With no NPCs the script gets an
                        // empty table and not false.
                        const LuaTable list = LuaTable::create(family.lua, static_cast<int>(ids.size()), 0);
                        for (std::size_t i = 0; i < ids.size(); ++i)
                            list.set(static_cast<std::int64_t>(i + 1), static_cast<double>(ids[i]));
                        return call.results(list);
                    }});
    add_npc_getter(rows, "getNpcData",
                   [](Runtime& r, Call& call, const Npc& n) { return call.results(npc_table(r.lua, n)); });
    rows.push_back({"spawnNpc", [](NpcFamily& family, LuaCall& call) { return spawn_npc(family, call); }});
    rows.push_back({"destroyNpc", [](NpcFamily& family, LuaCall& call) {
                        const auto id = npc_id(call, 1);
                        return id ? call.results(family.host.destroy_npc(family.manifest.name, *id)) : fail(call);
                    }});
    add_npc_getter(rows, "getNpcPosition",
                   [](Runtime& r, Call& call, const Npc& n) { return call.results(position_table(r.lua, n)); });
    rows.push_back({"setNpcPosition", [](NpcFamily& family, LuaCall& call) { return set_npc_position(family, call); }});
    add_text_setter(rows, "setNpcName", &NpcScriptHost::set_npc_name);
    rows.push_back({"setNpcIdVisible",
                    [](NpcFamily& family, LuaCall& call) {
                        // The same function is also bound under the second name given at the end
                        // of this row, so a change here affects both names.
                        const auto id = npc_id(call, 1);
                        return id ? call.results(
                                        family.host.set_npc_id_visible(family.manifest.name, *id, call.truth(2)))
                                  : fail(call);
                    },
                    "setNpcNameplateIdVisible"});
    add_text_setter(rows, "setNpcSkin", &NpcScriptHost::set_npc_skin);
    add_text_setter(rows, "setNpcArmor", &NpcScriptHost::set_npc_armor);
    add_text_setter(rows, "setNpcWeapon", &NpcScriptHost::set_npc_weapon);
    add_npc_getter(rows, "getNpcWeaponMode",
                   [](Runtime&, Call& call, const Npc& n) { return call.results(n.weaponMode); });
    add_npc_getter(rows, "getNpcSpell",
                   [](Runtime&, Call& call, const Npc& n) { return call.results(spell_code(n.spell)); });
    add_mana_getter(rows, "getNpcMana", false);
    add_mana_getter(rows, "getNpcMaxMana", true);
    rows.push_back({"getNpcAmmo", [](NpcFamily& family, LuaCall& call) {
                        const auto id = npc_id(call, 1);
                        const std::string kind = call.text(2);
                        // Written out instead of using add_npc_getter so that a kind other than
                        // "arrows" or "bolts" is refused before the host is asked for the record.
                        if (!id || (kind != "arrows" && kind != "bolts")) return fail(call);
                        const std::optional<Npc> npc = family.host.get_npc(*id);
                        if (!npc) return fail(call);
                        return call.results(kind == "arrows" ? npc->arrows : npc->bolts);
                    }});
    add_npc_getter(rows, "getNpcCombatMovement",
                   [](Runtime& r, Call& call, const Npc& n) { return call.results(combat_movement_table(r.lua, n)); });
    add_npc_getter(rows, "getNpcCombatConfig",
                   [](Runtime& r, Call& call, const Npc& n) { return call.results(combat_config_table(r.lua, n)); });
    add_npc_getter(rows, "getNpcCombatState",
                   [](Runtime& r, Call& call, const Npc& n) { return call.results(combat_state_table(r.lua, n)); });
    add_npc_getter(rows, "getNpcHealth", [](Runtime&, Call& call, const Npc& n) { return call.results(n.health); });
    add_npc_getter(rows, "getNpcMaxHealth",
                   [](Runtime&, Call& call, const Npc& n) { return call.results(n.maxHealth); });
    // The rows live in this function, so they are bound before it ends; the installers that follow
    // build and bind rows of their own.
    bind_family_functions(runtime, rows);
    install_npc_combat_api(runtime);
    install_npc_navigation_api(runtime);
    install_ai_navigation_blocker_api(runtime);
}

}  // namespace QELMP::Server
