// The NPC magic and ranged combat step against the real NPC system and replication objects, at
// explicit times: one table of (NPC set-up, step times) -> what each step sent (the type 41
// draw states and type 21 cast phases with status and reason, arrows, spells, removals) and the
// NPC's combat status after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocol/npcs/NpcCombatStep.h"
#include "world/magic/MagicReplication.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {
namespace {

// Steps an NPC through bow, crossbow and spell attacks with hand-picked clock values, and compares
// what was sent and the resulting status as one string per step. A World holds the NPC system,
// both replication objects and the per-NPC combat states; its helpers set the NPC up through
// control requests, and step() advances everything to a given time and returns that string. The
// table test runs every Case on a World of its own, so timings and ammunition can't leak between
// cases. The last test uses the same World to check which NPCs get a combat state at all.
constexpr std::uint32_t kPlayer = 1;
constexpr std::uint32_t kOtherPlayer = 2;
constexpr std::uint16_t kFireBolt = 2;
constexpr std::uint16_t kFireBall = 5;

// Only the id and position vary between test players; the other pose fields are fixed, so
// differences between cases come from where the target stands.
NpcPlayerPose player_at(std::uint32_t id, float x, float y, float z) {
    return NpcPlayerPose{id, x, y, z, 1, 45.0f, 90.0f, 1, 0};
}

struct World {
    NpcSystem npcs{std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, {}))};
    RangedReplication ranged;
    MagicReplication magic;
    NpcCombatStates states = make_npc_combat_states();
    // The step sees players only through this list, so a case moves a target by editing an entry
    // and makes it vanish by clearing the list. The first entry is kPlayer, which archer() and
    // mage() aim at.
    std::vector<NpcPlayerPose> players{player_at(kPlayer, 1000, 0, 0), player_at(kOtherPlayer, 0, 1000, 0)};
    std::uint32_t npc = 0;

    explicit World(const std::string& weapon) {
        ranged.init(RangedConfig{});
        MagicConfig magic_config;
        magic_config.enabled = true;
        magic.init(magic_config);
        NpcSpawnRequest spawn;
        spawn.ownerResource = "demo";
        spawn.name = "Archer";
        spawn.skin = "default";
        spawn.weapon = weapon;
        // The NPC is spawned at time 1 while the table's steps begin at 10000, which leaves a wide
        // gap between set-up and the first pass.
        npc = npcs.spawn(spawn, 1)->id;
    }

    // The value goes into both value and weaponMode, so one helper serves amounts and modes alike:
    // control(kArrows, 5) sends 5.0 in one field and 5 in the other. ASSERT_TRUE in a void helper
    // returns from the helper alone; the calling test goes on with a recorded failure.
    void control(std::uint32_t kind, float value = 0, std::uint32_t target = 0) {
        NpcControlRequest request;
        request.kind = kind;
        request.value = value;
        request.weaponMode = static_cast<std::int32_t>(value);
        request.target = target;
        ASSERT_TRUE(npcs.apply_control_request(npc, request, 1)) << "kind " << kind;
    }
    void settings(std::uint8_t consume_ammo) {
        NpcControlRequest request;
        request.kind = NpcControlRequest::kCombatSettings;
        request.consumeAmmo = consume_ammo;
        ASSERT_TRUE(npcs.apply_control_request(npc, request, 1));
    }
    void spell(std::uint16_t spell, std::uint8_t level) {
        NpcControlRequest request;
        request.kind = NpcControlRequest::kSpell;
        request.spell = spell;
        request.spellLevel = level;
        ASSERT_TRUE(npcs.apply_control_request(npc, request, 1));
    }
    // A bow, crossbow or spell in hand with a target: ammunition or mana first, since the mode
    // change clears the target.
    void archer(std::uint32_t mode, float ammo, std::uint32_t target_kind = NpcControlRequest::kCombatTarget) {
        // Bolts and arrows are separate counts, so the ammunition must match the mode or the
        // weapon would have nothing to release. Modes other than the crossbow load arrows.
        control(mode == kNpcModeCrossbow ? NpcControlRequest::kBolts : NpcControlRequest::kArrows, ammo);
        control(NpcControlRequest::kWeaponMode, float(mode));
        control(target_kind, 0, kPlayer);
    }
    // The target comes last because the mode change clears it. Mana starts at 100; the fire bolt
    // case ends at 95 although a second cast has begun by then, so the cost is taken for the
    // released cast and not at the start of the next.
    void mage(std::uint16_t spell_id, std::uint8_t level) {
        spell(spell_id, level);
        control(NpcControlRequest::kMana, 100);
        control(NpcControlRequest::kWeaponMode, float(kNpcModeMagic));
        control(NpcControlRequest::kCombatTarget, 0, kPlayer);
    }

    // One pass as the main loop runs it: the systems' own step, then the NPC step's combat part.
    std::string step(std::uint64_t now) {
        // Both systems move to the same time before the NPC step asks them for anything. What
        // these two calls return is dropped, so the compared string holds just the results of the
        // NPC step.
        ranged.update(now, nullptr, 0);
        magic.update(now, nullptr, 0);
        const NpcCombatResult result = update_npc_magic_and_ranged(states, npcs, players, ranged, magic, now, {});
        return describe(result);
    }

    // Builds strings such as "48 41:5/1/0 19 | prepare/0": packets left of the bar, then the
    // status and its value. Ranged results are listed before magic ones, so the string shows the
    // order inside each list but not the order between the two.
    std::string describe(const NpcCombatResult& result) const {
        std::string out;
        char text[48];
        // Formats that use fewer than three numbers ignore the rest, which printf allows. The
        // longest format needs at most 3 + 3 * 11 + 2 = 38 characters for three ints, so it fits
        // the 48 bytes with its terminator.
        const auto add = [&](const char* format, int a = 0, int b = 0, int c = 0) {
            std::snprintf(text, sizeof text, format, a, b, c);
            out += text;
            out += ' ';
        };
        for (const RangedResult& r : result.ranged) {
            if (const auto* p = std::get_if<Net::RangedActorStatePacket>(&r.packet)) {
                add("41:%d/%d/%d", p->get(Net::RangedActorStatePacket::draw_state),
                    p->get(Net::RangedActorStatePacket::status), p->get(Net::RangedActorStatePacket::reason));
            } else if (const auto* p = std::get_if<Net::RangedProjectileRemovePacket>(&r.packet)) {
                add("45:%d", p->get(Net::RangedProjectileRemovePacket::reason));
            } else {
                // Packets whose fields the table doesn't compare are reduced to their type number,
                // as in the bare 48 and 43.
                add("%d", std::visit([](const auto& packet) { return int(packet.kType); }, r.packet));
            }
        }
        for (const MagicResult& r : result.magic) {
            if (const auto* p = std::get_if<Net::SpellCastStatePacket>(&r.packet)) {
                add("21:%d/%d/%d", p->get(Net::SpellCastStatePacket::phase), p->get(Net::SpellCastStatePacket::status),
                    p->get(Net::SpellCastStatePacket::reason));
            } else {
                add("%d", std::visit([](const auto& packet) { return int(packet.kType); }, r.packet));
            }
        }
        // Looked up after the step, so this is the status the step left behind. A destroyed NPC
        // has no record any more and reads as "gone".
        const auto record = npcs.find(npc);
        return out + (record ? "| " + record->combatState + "/" + std::to_string(record->combatStateValue) : "| gone");
    }
};

// One row of the table. The maps are ordered by time, so steps run in ascending order however they
// are written, and a time can appear once per map. An action in before runs only if steps has the
// same time as a key; at any other time it would be silently skipped.
struct Case {
    const char* what;
    std::string weapon;
    std::function<void(World&)> setup;
    std::map<std::uint64_t, std::string> steps;  // time -> what the step sent and the status after it
    std::map<std::uint64_t, std::function<void(World&)>> before = {};  // run before the step at that time
    std::function<void(const World&)> after = {};
};

constexpr const char* kBow = "bow_long_01";

// Stage limits are pinned from both sides: a step 1 ms early must send nothing and the step on the
// limit must send the change. For the bow, 10449 is silent and 10450 moves on (450), then 10800
// (350), 11400 (600 of aiming) and 12400 (1000 of recovery).
TEST(NpcCombatStep, ShotsAndCastsWalkTheirStagesAtExplicitTimes) {
    const Case cases[] = {
        {"a bow at range 15 against a target 20 units away: blocked, no request",
         kBow,
         [](World& w) {
             w.archer(kNpcModeBow, 5);
             // Moved from x 1000, where the same bow set-up starts its draw, to x 2000, where it
             // is blocked. The first step still sends the 48 and 19 of the initial sync.
             w.players[0].x = 2000;
         },
         {{10000, "48 19 | blocked-or-out-of-range/0"},
          {10016, "| blocked-or-out-of-range/0"},
          {20000, "| blocked-or-out-of-range/0"}}},
        {"a bow shot: states 5, 7, 3, 10 at least 450, 350 and the aim time apart, then the cooldown",
         kBow,
         [](World& w) { w.archer(kNpcModeBow, 5); },
         {{10000, "48 41:5/1/0 19 | prepare/0"},
          {10449, "| prepare/0"},
          {10450, "41:7/1/0 | draw-or-loaded/0"},
          {10799, "| draw-or-loaded/0"},
          {10800, "41:3/1/0 | aim/0"},
          {11399, "| aim/0"},
          {11400, "41:12/1/0 43 | recovery/0"},
          {12399, "| recovery/0"},
          {12400, "41:5/1/0 | prepare/0"}},
         {},
         [](const World& w) {
             // Four, although a second draw has begun at 12400: the arrow is taken at the release,
             // not when the draw starts.
             EXPECT_EQ(w.npcs.find(w.npc)->arrows, 4);
             // The count is kept both in the NPC's record and in the ranged replication, and the
             // two must agree after a shot.
             EXPECT_EQ(w.ranged.ammo(w.npc, kRangedAmmoArrows), 4);
             EXPECT_EQ(w.npcs.find(w.npc)->combatTarget, kPlayer);
         }},
        {"a crossbow shot: reload (13), 3, 3, then 10 after 1100, 350 and the aim time",
         "crossbow_01",
         [](World& w) { w.archer(kNpcModeCrossbow, 3); },
         {{10000, "48 41:14/1/0 19 | prepare/0"},
          {11099, "| prepare/0"},
          {11100, "41:3/1/0 | draw-or-loaded/0"},
          {11450, "41:3/1/0 | aim/0"},
          {12050, "41:12/1/0 43 | recovery/0"}},
         {},
         [](const World& w) { EXPECT_EQ(w.npcs.find(w.npc)->bolts, 2); }},
        {"consumeAmmo 0: the arrow is put back",
         kBow,
         [](World& w) {
             w.settings(0);
             w.archer(kNpcModeBow, 5);
         },
         {{10000, "48 41:5/1/0 19 | prepare/0"},
          {10450, "41:7/1/0 | draw-or-loaded/0"},
          {10800, "41:3/1/0 | aim/0"},
          {11400, "41:12/1/0 43 | recovery/0"}},
         {},
         [](const World& w) {
             // Both counts must be back at 5; restoring one alone would leave the record and the
             // replication apart.
             EXPECT_EQ(w.npcs.find(w.npc)->arrows, 5);
             EXPECT_EQ(w.ranged.ammo(w.npc, kRangedAmmoArrows), 5);
         }},
        {"an attack order drops its target after the release",
         kBow,
         [](World& w) { w.archer(kNpcModeBow, 5, NpcControlRequest::kAttackOrder); },
         {{10000, "48 41:5/1/0 19 | prepare/0"},
          {10450, "41:7/1/0 | draw-or-loaded/0"},
          {10800, "41:3/1/0 | aim/0"},
          {11400, "41:12/1/0 43 | recovery/0"},
          {11416, "| idle/0"}},
         {},
         [](const World& w) {
             // The target is still set during recovery at 11400; the following step at 11416 is
             // the one that shows idle.
             EXPECT_EQ(w.npcs.find(w.npc)->combatTarget, 0u);
             EXPECT_EQ(w.npcs.find(w.npc)->attackOnce, 0);
         }},
        {"an attack order drops its target after a rejected release (no arrows), the draw reset",
         kBow,
         [](World& w) { w.archer(kNpcModeBow, 0, NpcControlRequest::kAttackOrder); },
         {{10000, "48 41:5/1/0 19 | prepare/0"},
          {10450, "41:7/1/0 | draw-or-loaded/0"},
          {10800, "41:3/1/0 | aim/0"},
          {11400, "41:3/2/15 41:16/1/0 | rejected/15"},
          {11416, "| idle/0"}},
         {},
         [](const World& w) { EXPECT_EQ(w.npcs.find(w.npc)->combatTarget, 0u); }},
        {"a target change mid-draw resets the draw (16); the next shot waits the cooldown",
         kBow,
         [](World& w) { w.archer(kNpcModeBow, 5); },
         {{10000, "48 41:5/1/0 19 | prepare/0"},
          {10100, "41:16/1/0 | prepare/0"},
          {11099, "| prepare/0"},
          {11100, "41:5/1/0 | prepare/0"}},
         {{10100, [](World& w) { w.control(NpcControlRequest::kCombatTarget, 0, kOtherPlayer); }}}},
        {"a switch to magic mid-draw resets the draw (16): the running action is the shot, not a cast",
         kBow,
         [](World& w) {
             // Spell and mana are given while the bow is still in use, so the later switch finds a
             // mage that could cast. The step must nevertheless end the draw with 16 and send no
             // type 21.
             w.spell(kFireBolt, 1);
             w.control(NpcControlRequest::kMana, 100);
             w.archer(kNpcModeBow, 5);
         },
         {{10000, "48 41:5/1/0 19 | prepare/0"}, {10100, "41:16/1/0 48 19 | idle/0"}},
         {{10100, [](World& w) { w.control(NpcControlRequest::kWeaponMode, float(kNpcModeMagic)); }}}},
        {"a target that vanishes mid-draw resets the draw",
         kBow,
         [](World& w) { w.archer(kNpcModeBow, 5); },
         {{10000, "48 41:5/1/0 19 | prepare/0"}, {10100, "41:16/1/0 | idle/0"}},
         {{10100, [](World& w) { w.players.clear(); }}}},
        {"a hit mid-draw resets it and resyncs; the next shot follows the hit reaction",
         kBow,
         [](World& w) {
             // Sent with the default value 0, which turns invulnerability off so that the
             // projectile hit at 10100 is accepted.
             w.control(NpcControlRequest::kInvulnerable);
             w.archer(kNpcModeBow, 5);
         },
         {{10000, "48 41:5/1/0 19 | prepare/0"},
          {10116, "41:16/1/0 19 | idle/0"},
          {11732, "| idle/0"},
          {11733, "41:5/1/0 | prepare/0"}},
         {{10116, [](World& w) { ASSERT_TRUE(w.npcs.apply_projectile_hit(w.npc, kPlayer, 10100, 5)); }}}},
        {"a target straight above 15 units: the handler refuses the direction (11)",
         kBow,
         [](World& w) {
             w.archer(kNpcModeBow, 5);
             // Same x and y as the NPC, so the aim has no horizontal part. The refusal is repeated
             // 1000 ms later, at 11000 and not at 10999, so a refused shot isn't retried on every
             // pass.
             w.players[0] = player_at(kPlayer, 0, 0, 15);
         },
         {{10000, "48 41:2/2/11 19 | rejected/11"}, {10999, "| rejected/11"}, {11000, "41:2/2/11 | rejected/11"}}},
        {"a destroyed NPC's arrow ends (type 45, reason 4) on the next step",
         kBow,
         [](World& w) { w.archer(kNpcModeBow, 5); },
         {{10000, "48 41:5/1/0 19 | prepare/0"},
          {10450, "41:7/1/0 | draw-or-loaded/0"},
          {10800, "41:3/1/0 | aim/0"},
          {11400, "41:12/1/0 43 | recovery/0"},
          {11416, "45:4 | gone"}},
         {{11416, [](World& w) { ASSERT_TRUE(w.npcs.destroy(w.npc, 11410)); }}},
         [](const World& w) {
             // The step that reports the removal must also forget the NPC in all three places, or
             // entries would pile up for NPCs that no longer exist.
             EXPECT_TRUE(w.states.empty());
             EXPECT_FALSE(w.ranged.has_actor(w.npc));
             EXPECT_FALSE(w.magic.has_actor(w.npc));
         }},
        {"a fire bolt: start, then the release after cast time + aim time + 1000, then recovery + cooldown",
         "",
         [](World& w) { w.mage(kFireBolt, 1); },
         {{10000, "19 21:2/1/0 | casting/0"},
          {11949, "| casting/0"},
          {11950, "21:6/1/0 23 | recovery/0"},
          {13249, "| recovery/0"},
          {13250, "21:2/1/0 | casting/0"}},
         {},
         [](const World& w) { EXPECT_EQ(w.npcs.find(w.npc)->mana, 95.0f); }},
        {"a chargeable fire ball at level 2: start, charge, release 50 ms later",
         "",
         [](World& w) { w.mage(kFireBall, 2); },
         {{10000, "19 21:2/1/0 | casting/0"},
          {12099, "| casting/0"},
          {12100, "21:3/1/0 | recovery/0"},
          {12149, "| recovery/0"},
          {12150, "21:6/1/0 23 | recovery/0"}}},
        {"a fire bolt straight up: the handler refuses the aim (13)",
         "",
         [](World& w) {
             w.mage(kFireBolt, 1);
             w.players[0] = player_at(kPlayer, 0, 0, 15);
         },
         {{10000, "19 21:2/2/13 | rejected/13"}}},
        {"no combat mode: idle, nothing sent but the first sync",
         kBow,
         [](World& w) { w.control(NpcControlRequest::kArrows, 5); },
         {{10000, "48 19 | idle/0"}, {10016, "| idle/0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.weapon);
        c.setup(w);
        for (const auto& [time, expected] : c.steps) {
            // The action runs before the step of the same time, so that step is the first to see
            // the change: the target switched at 10100 gives the 16 in the string for 10100.
            if (const auto action = c.before.find(time); action != c.before.end()) action->second(w);
            // EXPECT rather than ASSERT, so one wrong string doesn't hide the later steps of the
            // case.
            EXPECT_EQ(w.step(time), expected) << "at " << time;
        }
        // Cases without a final check leave this empty, and calling an empty std::function throws.
        if (c.after) c.after(w);
    }
}

// The farmer is spawned without a weapon and must stay out of both the states and the ranged
// actors. The archer is then disarmed between two steps: its state and actor must survive, with
// the weapon mode back at none.
TEST(NpcCombatStep, OnlyCombatNpcsGetAStateAndKeepItWhenTheyDropTheirWeapons) {
    World w(kBow);
    NpcSpawnRequest plain;
    plain.ownerResource = "demo";
    plain.name = "Farmer";
    plain.skin = "default";
    plain.x = 500;
    const std::uint32_t farmer = w.npcs.spawn(plain, 1)->id;
    w.step(10000);
    EXPECT_TRUE(w.states.contains(w.npc));
    EXPECT_FALSE(w.states.contains(farmer));
    EXPECT_FALSE(w.ranged.has_actor(farmer));

    ASSERT_TRUE(w.npcs.set_weapon(w.npc, "", 10010));
    w.step(10016);
    ASSERT_TRUE(w.states.contains(w.npc));
    EXPECT_TRUE(w.ranged.has_actor(w.npc));
    EXPECT_EQ(w.ranged.find_actor(w.npc)->weapon_mode, kRangedModeNone);
}

}  // namespace
}  // namespace QELMP::Server
