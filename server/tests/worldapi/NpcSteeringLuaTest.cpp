// The NPC steering, appearance and armor upgrade functions in a real resource over recording host
// callbacks: which control request each call builds (only the fields that differ from the
// record's defaults are shown), which calls are refused without a request, and how the armor
// upgrade catalogue and the player and NPC upgrade slots are read and set.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "world/npcs/NpcControlRequest.h"
#include "world/npcs/ScriptNpc.h"
#include "worldapi/WorldApiFixture.h"

namespace QELMP::Test {
namespace {

// Checks NPC control functions by the request each one builds. install() sets up two NPC records,
// a few players and a control callback that logs resource, id and describe(request); check() then
// runs a table of expressions against that log. describe() prints the kind and the fields that
// differ from a fresh request, so an expected string lists just what a call changed. The tests
// cover built requests, refused arguments, appearance, and armor upgrades, where player changes go
// through the equipment callback instead of a control request.
constexpr std::uint32_t kMine = 2147483648u;     // owned by the probe, spell fire_ball, run gait
// The second NPC shows which functions look at the owner: setNpcCombatMovement still sends a
// request for it, while setNpcIdentity and setNpcArmorUpgrades are refused.
constexpr std::uint32_t kForeign = 2147483649u;  // owned by another resource, no spell, guard armor

// At most six significant digits, so the yaw of 1000000000 appears as "1e+09".
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// "kind" and every field that differs from what a fresh request holds.
std::string describe(const Server::NpcControlRequest& r) {
    // The reference for every comparison below. If a default in NpcControlRequest changes, the
    // strings expected by the tests change with it.
    const Server::NpcControlRequest d;
    std::string out = "kind=" + std::to_string(r.kind);
    // Generic so that one helper serves bools, integers and floats; a bool prints as 1 or 0. A
    // field set explicitly to its default is not printed, which means "kind=13" for zero bolts
    // cannot be told from a request whose value was never set.
    const auto field = [&out](const char* name, auto value, auto fallback) {
        if (value != fallback) out += std::string(" ") + name + "=" + number(static_cast<double>(value));
    };
    field("yaw", r.yaw, d.yaw);
    field("mode", r.weaponMode, d.weaponMode);
    field("anim", r.animation, d.animation);
    field("loop", r.loop, d.loop);
    field("blend", r.blendMs, d.blendMs);
    // Shared by several kinds: maximum health, attack damage, mana, maximum mana and ammunition
    // all travel here. Setting 65535 arrows prints "kind=12 value=65535", not an arrows field.
    field("value", r.value, d.value);
    field("target", r.target, d.target);
    field("invulnerable", r.invulnerable, d.invulnerable);
    field("spell", r.spell, d.spell);
    // Some printed names differ from the member: "circle" is spellLevel, "ammo" is consumeAmmo and
    // "useMana" is consumeMana. Expected strings must use the printed ones.
    field("circle", r.spellLevel, d.spellLevel);
    field("mana", r.mana, d.mana);
    field("maxMana", r.maxMana, d.maxMana);
    field("arrows", r.arrows, d.arrows);
    field("bolts", r.bolts, d.bolts);
    field("range", r.range, d.range);
    field("dex", r.dexterity, d.dexterity);
    field("aim", r.aimTimeMs, d.aimTimeMs);
    field("cooldown", r.cooldownMs, d.cooldownMs);
    field("tier", r.skillTier, d.skillTier);
    field("ammo", r.consumeAmmo, d.consumeAmmo);
    field("useMana", r.consumeMana, d.consumeMana);
    field("melee", r.meleeSkillTier, d.meleeSkillTier);
    field("hasMelee", r.hasMeleeSkillTier, d.hasMeleeSkillTier);
    field("chase", r.chaseTarget, d.chaseTarget);
    field("gait", r.chaseGait, d.chaseGait);
    field("speed", r.chaseSpeed, d.chaseSpeed);
    if (r.text != d.text) out += " text=" + r.text;
    // Entries carry no index, and slot and rgb of the same index are printed next to each other. A
    // color of 255, 0, 0 prints as the single "rgb=255", so the string does not tell which channel
    // was set.
    for (int i = 0; i < 3; ++i) {
        field("slot", r.armorUpgradeSlots[i], d.armorUpgradeSlots[i]);
        field("rgb", r.skinColor[i], d.skinColor[i]);
    }
    return out;
}

using Calls = std::vector<std::string>;
using Case = ProbeCase;

class NpcSteering : public WorldApiTest {
protected:
    // Registers the records and callbacks the tables below rely on; changing a value here alters
    // expected strings in several tests.
    void install() {
        Server::ScriptNpc mine;
        mine.id = kMine;
        mine.ownerResource = "probe";
        mine.x = 100;
        // Expected back from setNpcLookAt when the target gives no horizontal direction, so it
        // must differ from the request's default yaw to be visible.
        mine.yaw = 33;
        mine.spell = 5;
        mine.spellLevel = 2;
        // Differs from the current dexterity on the next line so the tests can tell which is sent.
        // setNpcCombatConfig is expected to send 25.
        mine.baseDexterity = 25;
        mine.dexterity = 40;
        mine.range = 20;
        // Not carried over by setNpcCombatConfig on its own: an empty table sends neither melee
        // nor hasMelee, and giving meleeSkillTier = 1 sends both.
        mine.meleeSkillTier = 2;
        mine.chaseGait = 1;
        mine.chaseSpeed = 5;
        mine.identity = "default";
        mine.armor = "novice";
        // Order is top, mid, bottom, so the NPC wears a middle piece, which getNpcArmorUpgrades
        // names as nov_armor_mid_m_01.
        mine.armorUpgradeSlots = {0, 20, 0};
        // Starts as a copy, so every field not reassigned below, including dexterity and upgrade
        // slots, is the same for both NPCs.
        Server::ScriptNpc foreign = mine;
        foreign.id = kForeign;
        foreign.ownerResource = "other";
        // Without a spell the 'magic' weapon mode is refused for this NPC, though the same call
        // works for the first one.
        foreign.spell = 0;
        foreign.chaseGait = 0;
        // Goes with the walking gait. Switching to 'run' without a speed is expected to send 4.5
        // instead of keeping this value.
        foreign.chaseSpeed = 1.8f;
        // The upgrade slots copied above belong to the other armor; the cases expect this NPC's
        // top piece to read as empty.
        foreign.armor = "guard";
        foreign.skinColorSet = 1;
        foreign.skinColor = {1, 2, 3};
        // Set with tattoo 0 means an explicit "none", which getNpcTattoo reports by that word. The
        // first NPC has no set flag and gets false.
        foreign.tattooSet = 1;
        foreign.tattoo = 0;
        manager().set_npc_callbacks({
            .get_npc_callback = [mine, foreign](std::uint32_t id) -> std::optional<Server::ScriptNpc> {
                // Any other id has no record, which is how setNpcCombatMovement on 2147483650
                // comes to be refused even with an empty table.
                if (id == kMine) return mine;
                if (id == kForeign) return foreign;
                return std::nullopt;
            },
        });
        manager().set_npc_control_callback(
            [this](const std::string& resource, std::uint32_t id, const Server::NpcControlRequest& request) {
                // Every request ends up here whatever its function, so a case checks the calling
                // resource and the id along with the fields.
                calls.push_back(resource + " " + std::to_string(id) + " " + describe(request));
                return true;
            });
        manager().set_player_inventory_callbacks({
            .get_player_equipped_item_callback = [](std::uint32_t player,
                                                    const std::string& slot) -> std::optional<std::string> {
                // Player 1 wears an armor that takes upgrades; other slots answer with "0,0,0",
                // three upgrade numbers for top, mid and bottom.
                if (player == 1) return slot == "armor" ? "guard" : "0,0,0";
                // An empty armor name stands for a player wearing none. Naming a piece is then
                // refused, but clearing with {} or the 'none' preset still goes through.
                if (player == 2) return slot == "armor" ? std::string() : "0,0,0";
                return std::nullopt;
            },
            .set_player_equipment_callback =
                [this](const std::string& resource, std::uint32_t player, const std::string& slot,
                       const std::string& value) {
                    // Player upgrades are written as a slot value, not as a control request: one
                    // accepted piece for the top logs "armor_upgrades 17,0,0".
                    calls.push_back("equip " + resource + " " + std::to_string(player) + " " + slot + " " + value);
                    return true;
                },
        });
        manager().set_player_callbacks({
            .get_player_position_callback = [](std::uint32_t player) -> std::optional<Server::ScriptPlayerPosition> {
                // Players other than 7 have no position, so setNpcLookAt with player 8 is refused.
                if (player != 7) return std::nullopt;
                Server::ScriptPlayerPosition above;  // straight above the NPC
                // Same x as the NPC and different only in height. There is no horizontal direction
                // to turn to, and the request is expected to keep the NPC's yaw of 33.
                above.x = 100;
                above.z = 500;
                return above;
            },
        });
    }
    // Installs first because the callbacks must be in place before the expressions run.
    void check(const std::vector<Case>& cases) {
        install();
        check_probe_cases(cases, calls);
    }

    Calls calls;
};

// Prefix for requests that the probe sends for its own NPC; cases on the other NPC write their
// prefix out.
std::string mine(const std::string& fields) { return "probe 2147483648 " + fields; }

// Some results follow from Lua itself: setNpcInvulnerable with 0 turns it on, since 0 is true in
// Lua. Blend times are given in seconds and sent in milliseconds, so 2 becomes 2000. Unlike the
// movement functions, range is not scaled: 40 stays 40. Changing only chase keeps the stored gait
// 1 and speed 5, and a walking gait does not print because it is the default.
TEST_F(NpcSteering, EachFunctionSendsItsKindOverTheDefaults) {
    check({
        {"setNpcRotation(2147483648)", "true", {mine("kind=0")}},
        {"setNpcRotation(2147483648, 1e9)", "true", {mine("kind=0 yaw=1e+09")}},
        {"setNpcLookAt(2147483648, 7)", "true", {mine("kind=0 yaw=33")}},
        {"setNpcWeaponMode(2147483648, 'magic')", "true", {mine("kind=1 mode=5")}},
        {"startNpcAnim(2147483648, 'CrossArms', 0.5)", "true", {mine("kind=2 anim=1")}},
        {"startNpcAnim(2147483648, 'crossarms', true, 2)", "true", {mine("kind=2 anim=1 loop=1 blend=2000")}},
        {"startNpcAnim(2147483648, 'crossarms', nil, -0)", "true", {mine("kind=2 anim=1 blend=0")}},
        {"stopNpcAnim(2147483648.4)", "true", {mine("kind=3")}},
        {"setNpcHealth(2147483648)", "true", {mine("kind=4")}},
        {"setNpcMaxHealth(2147483648, 1)", "true", {mine("kind=5 value=1")}},
        {"setNpcAttackDamage(2147483648, 12.5)", "true", {mine("kind=8 value=12.5")}},
        {"setNpcMana(2147483648, 100000)", "true", {mine("kind=10 value=100000")}},
        {"setNpcMaxMana(2147483648, 50)", "true", {mine("kind=11 value=50")}},
        {"setNpcInvulnerable(2147483648, 0)", "true", {mine("kind=6 invulnerable=1")}},
        {"setNpcCombatTarget(2147483648, false)", "true", {mine("kind=7")}},
        {"setNpcCombatTarget(2147483648, 3)", "true", {mine("kind=7 target=3")}},
        {"npcAttack(2147483648, '3')", "true", {mine("kind=15 target=3")}},
        {"setNpcSpell(2147483648, 'fire_ball', 3)", "true", {mine("kind=9 spell=5 circle=3")}},
        {"setNpcSpell(2147483648, 'none', 3)", "true", {mine("kind=9 circle=3")}},
        {"setNpcAmmo(2147483648, 'arrows', 65535)", "true", {mine("kind=12 value=65535")}},
        {"setNpcAmmo(2147483648, 'bolts', -0)", "true", {mine("kind=13")}},
        // From the stored settings, the base dexterity replacing the current one.
        {"setNpcCombatConfig(2147483648, {})", "true", {mine("kind=14 spell=5 circle=2 range=20 dex=25")}},
        {"setNpcCombatConfig(2147483648, {range = 40, meleeSkillTier = 1, consumeMana = false, aimTimeMs = 150})",
         "true",
         {mine("kind=14 spell=5 circle=2 range=40 dex=25 aim=150 useMana=0 melee=1 hasMelee=1")}},
        {"setNpcCombatMovement(2147483648, {chase = false})", "true", {mine("kind=16 chase=0 gait=1 speed=5")}},
        {"setNpcCombatMovement(2147483649, {mode = 'run'})", "true", {"probe 2147483649 kind=16 gait=1 speed=4.5"}},
        {"setNpcCombatMovement(2147483648, {mode = 'walk', speed = 2.5})", "true", {mine("kind=16 speed=2.5")}},
    });
}

// Many rows are the first value beyond an accepted one, such as 65536 arrows after 65535 or a
// blend of 2.0001 after 2. Combat target and attack differ: setNpcCombatTarget takes false to
// clear but refuses nil, true and '3', whereas npcAttack accepts '3' and refuses 0. Unknown keys
// such as cooldown or [1] refuse the whole configuration. A walking NPC is refused speed 3,
// whether the gait is given or stored.
TEST_F(NpcSteering, BadArgumentsAreRefusedWithoutARequest) {
    check({
        {"setNpcRotation(2147483647, 0)", "false", {}},
        {"setNpcRotation(2147483648, 1e9 + 1)", "false", {}},
        {"setNpcRotation(2147483648, 0/0)", "false", {}},
        {"setNpcLookAt(2147483648, 8)", "false", {}},
        {"setNpcLookAt(2147483648, 2147483648)", "false", {}},
        {"setNpcWeaponMode(2147483649, 'magic')", "false", {}},
        {"setNpcWeaponMode(2147483648, 'Bow')", "false", {}},
        {"startNpcAnim(2147483648, 'crossarms', true, 2.0001)", "false", {}},
        {"startNpcAnim(2147483648, 'cross:arms')", "false", {}},
        {"startNpcAnim(2147483648, 'cross arms')", "false", {}},
        {"startNpcAnim(2147483648, 'nosuchanimation')", "false", {}},
        {"setNpcMaxHealth(2147483648, 0.5)", "false", {}},
        {"setNpcMana(2147483648, 100000.5)", "false", {}},
        {"setNpcHealth(2147483648, -1)", "false", {}},
        {"setNpcCombatTarget(2147483648, nil)", "false", {}},
        {"setNpcCombatTarget(2147483648, true)", "false", {}},
        {"setNpcCombatTarget(2147483648, '3')", "false", {}},
        {"setNpcCombatTarget(2147483648, 1.5)", "false", {}},
        {"npcAttack(2147483648, 2147483648)", "false", {}},
        {"npcAttack(2147483648, 0)", "false", {}},
        {"setNpcSpell(2147483648, 'fire_bolt', 2)", "false", {}},
        {"setNpcSpell(2147483648, 'heal')", "false", {}},
        {"setNpcSpell(2147483648, 'fire_ball', 4)", "false", {}},
        {"setNpcAmmo(2147483648, 'arrows', 65536)", "false", {}},
        {"setNpcAmmo(2147483648, 'arrows', 2.5)", "false", {}},
        {"setNpcAmmo(2147483648, 'Arrows', 1)", "false", {}},
        {"setNpcCombatConfig(2147483648, {range = 50})", "false", {}},
        {"setNpcCombatConfig(2147483648, {range = 0.5})", "false", {}},
        {"setNpcCombatConfig(2147483648, {aimTimeMs = 150.5})", "false", {}},
        {"setNpcCombatConfig(2147483648, {skillTier = 3})", "false", {}},
        {"setNpcCombatConfig(2147483648, {consumeMana = 1})", "false", {}},
        {"setNpcCombatConfig(2147483648, {[1] = 5})", "false", {}},
        {"setNpcCombatConfig(2147483648, {cooldown = 500})", "false", {}},
        {"setNpcCombatConfig(2147483648, 'range')", "false", {}},
        {"setNpcCombatMovement(2147483648, {mode = 'walk', speed = 3})", "false", {}},
        {"setNpcCombatMovement(2147483649, {speed = 3})", "false", {}},
        {"setNpcCombatMovement(2147483648, {mode = 'Run'})", "false", {}},
        {"setNpcCombatMovement(2147483650, {})", "false", {}},
        {"isNpcSeeingPlayer(2147483648, 3, 0)", "false", {}},
        {"isNpcSeeingPlayer(2147483648, 3, 15, 361)", "false", {}},
    });
}

// Identity and tattoo names are accepted in either case and sent in lower case, 'XARDAS' as
// "xardas". Surplus arguments are refused, even on the list functions. Colors must be whole
// numbers from 0 to 255 with all three channels present; -0 counts as 0. The expected 75
// identities and 12 tattoos, with the names at fixed positions, have to be updated when a list
// grows.
TEST_F(NpcSteering, AppearanceFunctionsCheckTheNamesAndTheOwner) {
    check({
        {"setNpcIdentity(2147483648, 'XARDAS')", "true", {mine("kind=17 text=xardas")}},
        {"SetNpcIdentity(2147483648, 'default')", "true", {mine("kind=17 text=default")}},
        {"setNpcIdentity(2147483648, 'hero')", "false", {}},
        {"setNpcIdentity(2147483648, 'nameless_hero')", "false", {}},
        {"setNpcIdentity(2147483648, 'male_01')", "false", {}},
        {"setNpcIdentity(2147483648, string.rep('a', 49))", "false", {}},
        {"setNpcIdentity(2147483648, 'xardas', 1)", "false", {}},
        {"setNpcIdentity(2147483649, 'xardas')", "false", {}},
        {"setNpcSkinColor(2147483648, 255, 0, -0)", "true", {mine("kind=18 rgb=255")}},
        {"setNpcSkinColor(2147483648, 255.5, 0, 0)", "false", {}},
        {"setNpcSkinColor(2147483648, 256, 0, 0)", "false", {}},
        {"setNpcSkinColor(2147483648, -1, 0, 0)", "false", {}},
        {"setNpcSkinColor(2147483648, 255, 0)", "false", {}},
        {"setNpcSkinColor(2147483648, '255', 0, 0)", "false", {}},
        {"setNpcSkinColor(2147483648.5, 255, 0, 0)", "false", {}},
        {"resetNpcSkinColor(2147483648)", "true", {mine("kind=19")}},
        {"setNpcTattoo(2147483648, 'Guru')", "true", {mine("kind=20 text=guru")}},
        {"setNpcTattoo(2147483648, 'dragon')", "false", {}},
        {"ResetNpcTattoo(2147483648)", "true", {mine("kind=21")}},
        {"getNpcSkinColor(2147483648), getNpcTattoo(2147483648)", "false false", {}},
        {"getNpcSkinColor(2147483649).b, getNpcTattoo(2147483649), getNpcIdentity(2147483649)", "3 none default", {}},
        {"#getNpcIdentityNames(), getNpcIdentityNames()[1], getNpcIdentityNames()[75]", "75 default xardas", {}},
        {"#GetNpcTattooNames(), getNpcTattooNames()[12], getNpcTattooNames(1)", "12 corkalom false", {}},
    });
}

TEST_F(NpcSteering, ArmorUpgradesFollowTheCatalogueAndTheWornArmor) {
    // Builds an expression returning the number of pieces and their slot and tier in list order,
    // so a reordered catalogue fails too. An armor without pieces prints "0 ": the joined list is
    // empty but its separating space remains.
    const auto pieces = [](const char* armor) {
        return std::string("(function() local t = {} for i, p in ipairs(getArmorUpgrades('") + armor +
               "')) do t[i] = p.slot .. p.tier end return #t, table.concat(t, ',') end)()";
    };
    // Returns the three piece names of one preset. Empty slots still take their place in the
    // printed line, so light_2, which has just a bottom piece, starts with two spaces.
    const auto preset = [](const char* level) {
        return std::string("(function() local p = getArmorUpgradePresets('novice')['") + level +
               "'] return p.top, p.mid, p.bottom end)()";
    };
    // Piece names ignore case, but the slot key does not: 'Top' is refused, as is a top piece put
    // under mid. Setting upgrades replaces the whole set: {bottom = 'none'} on an NPC with a
    // stored middle piece sends "kind=22" with no slot, so the 20 is not kept. The medium_1 preset
    // prints its slots in the order top 22, mid 20, bottom 19.
    check({
        {pieces("novice"), "4 bottom1,mid3,top5,top3", {}},
        {pieces("judge_robe"), "0 ", {}},
        {"getArmorUpgrades('Novice'), GetArmorUpgrades(6)", "false false", {}},
        {preset("light_2"), "  nov_armor_bot_l_01", {}},
        {preset("medium_2"), "nov_armor_top_m_01 nov_armor_mid_m_01 nov_armor_bot_l_01", {}},
        {preset("heavy_1"), "nov_armor_top_h_01 nov_armor_mid_m_01 nov_armor_bot_l_01", {}},
        {"next(getArmorUpgradePresets('judge_robe'))", "nil", {}},
        {"setPlayerArmorUpgrades(1, {top = 'GRD_ARMOR_TOP_M_01'})", "true", {"equip probe 1 armor_upgrades 17,0,0"}},
        {"setPlayerArmorUpgrades(1, {Top = 'grd_armor_top_m_01'})", "false", {}},
        {"setPlayerArmorUpgrades(2, {top = 'grd_armor_top_m_01'})", "false", {}},
        {"setPlayerArmorUpgrades(1, {mid = 'grd_armor_top_m_01'})", "false", {}},
        {"setPlayerArmorUpgrades(2, {})", "true", {"equip probe 2 armor_upgrades 0,0,0"}},
        {"setPlayerArmorPreset(2, 'none')", "true", {"equip probe 2 armor_upgrades 0,0,0"}},
        {"setPlayerArmorPreset(1, 'Light_1')", "false", {}},
        {"getPlayerArmorUpgrades(1.5), getPlayerArmorUpgrades(0), getPlayerArmorUpgrades('1')",
         "false false false",
         {}},
        {"getPlayerArmorUpgrades(1, 2), setPlayerArmorPreset(1, 'none', 3)", "false false", {}},
        {"getNpcArmorUpgrades(2147483648).mid, getNpcArmorUpgrades(2147483649).top", "nov_armor_mid_m_01 ", {}},
        {"setNpcArmorPreset(2147483648, 'medium_1')", "true", {mine("kind=22 slot=22 slot=20 slot=19")}},
        {"SetNpcArmorUpgrades(2147483648, {bottom = 'none'})", "true", {mine("kind=22")}},
        {"setNpcArmorUpgrades(2147483649, {})", "false", {}},
    });
}

}  // namespace
}  // namespace QELMP::Test
