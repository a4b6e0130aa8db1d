// A landed NPC swing on a real player on a loopback client: the reach by weapon mode, the age of
// the player's snapshot, a raised block, protection, a swing of no damage and a mounted target,
// each read from the combat hit the player receives and the events the scripts get.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admission/join/PlayerAdmission.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/npcs/NpcStepPass.h"
#include "protocol/players/LifeState.h"
#include "support/CombatHitOffsets.h"
#include "support/ReceivePathHost.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Test {
namespace {

using Server::NpcControlRequest;
namespace H = ::QELMP::Test::CombatHitOffsets;

// Applies one landed NPC swing to a joined player and compares the packet the client receives, the
// script events and the player's health with a table. Strike describes the situation, and its
// defaults are a plain fist hit within reach. The function strike builds a host, a client, a
// player and an NPC from it, calls apply_npc_melee_attack directly without a simulation step, and
// gathers an Outcome. Each call builds everything anew, so no case affects the next.
struct Strike {
    std::uint32_t weapon_mode = 1;
    float distance = 100;
    std::uint64_t snapshot_age = 0;
    bool blocking = false;
    float protection = 0;
    float damage = 10;
    bool mounted = false;
};

// The hit stays empty when no such packet arrived. Events and arguments grow together, so
// arguments[i] belongs to events[i].
struct Outcome {
    std::optional<Net::CombatHitPacket> hit;
    std::vector<std::string> events;
    std::vector<Server::ScriptValueList> arguments;
    float health = 0;
    // A point in time on the test's clock, not a duration; 0 means the player is not stunned.
    std::uint64_t hit_stun = 0;
};

Outcome strike(const Strike& c) {
    TestNet::ReceivePathHost game;
    TestNet::RawClient client(game.port());
    Server::PlayerSession& player = game.join(client);
    // Time stands still during the whole call. The test uses the same 50000 to work out when the
    // stun ends, so the two values must stay equal.
    const std::uint64_t now = 50000;
    Server::reset_fresh_character(player, now);
    player.has_snapshot = true;
    // The NPC stands at the origin, so the player's x is the distance between them.
    player.snapshot.set(Net::PlayerMovementPacket::x, c.distance);
    player.snapshot.set(Net::PlayerMovementPacket::yaw, 180.0f);  // facing the NPC at the origin
    // The age is taken off the fixed time: 1000 gives 49000, which is still hit, while 1001 gives
    // 48999 and is missed.
    player.snapshot_ms = now - c.snapshot_age;
    player.combat_figures.valid = true;
    player.combat_figures.max_health = 100;
    player.combat_figures.damage_multiplier = 1;
    // Both resistances get the same value, so the result does not hang on which of them the swing
    // is measured against. With 30 against a swing of 10 the player still loses 1.
    player.combat_figures.resistance_edge = c.protection;
    player.combat_figures.resistance_blunt = c.protection;
    if (c.blocking) {
        // The block has been up for 100 ms, and its weapon kind matches the one in the equipment
        // image set below.
        player.block_state = {.sequence = 1, .since_ms = now - 100, .weapon_kind = 1, .blocking = true};
        player.state_images.has_equipment = true;
        player.state_images.equipment.set(Net::EquipmentStatePacket::weapon_kind, 1);
        player.state_images.equipment.set(Net::EquipmentStatePacket::flags, 0x02);
    }

    Server::NpcSystem npcs(
        std::make_shared<Server::MonsterNavigation>(Server::MonsterNavigation::make_test_navigation({}, {})));
    Server::NpcSpawnRequest spawn;
    spawn.ownerResource = "demo";
    spawn.name = "Guard";
    spawn.skin = "default";
    // The NPC carries the axe in the fist cases as well; melee mode needs such a weapon, and fist
    // mode is accepted with it.
    spawn.weapon = "1h_axe_01";
    const std::uint32_t npc = npcs.spawn(spawn, now)->id;
    // The mode goes before the target, since a target is refused without one.
    NpcControlRequest mode;
    mode.kind = NpcControlRequest::kWeaponMode;
    mode.weaponMode = static_cast<std::int32_t>(c.weapon_mode);
    EXPECT_TRUE(npcs.apply_control_request(npc, mode, now));
    NpcControlRequest target;
    target.kind = NpcControlRequest::kCombatTarget;
    target.target = player.player_id;
    EXPECT_TRUE(npcs.apply_control_request(npc, target, now));

    Outcome out;
    const auto raise = [&out](const std::string& event, const Server::ScriptValueList& arguments) {
        out.events.push_back(event);
        out.arguments.push_back(arguments);
    };
    std::uint32_t counter = 0;
    Server::ReviveSchedule schedule;
    const Server::LifeStateServices life{game.sessions, raise, [] { return now; }, counter, schedule};
    const Server::NpcAudience audience{game.sessions, npcs, 15000.0};
    const Server::NpcStepServices services{
        .sessions = game.sessions,
        .npcs = npcs,
        .audience = audience,
        .life = life,
        .raise = raise,
        .raise_in = {},
        .player_is_mounted = [&c](std::uint32_t, std::uint64_t) { return c.mounted; },
    };
    Server::NpcMeleeAttackEvent attack;
    attack.npcId = npc;
    attack.targetPlayerId = player.player_id;
    // An arbitrary number that must come back as the last argument of onNpcAttack.
    attack.attackSequence = 3;
    attack.damage = c.damage;
    // Marks the swing as landed; a swing that only starts carries 0.
    attack.hit = 1;
    out.events.clear();
    Server::apply_npc_melee_attack(services, attack, now);
    // Health and stun are read straight after the call, before the network is pumped, so they show
    // the effect of the swing alone.
    out.health = player.health;
    out.hit_stun = player.interaction_state.hit_stun_until_ms;

    // The condition never holds, so the pump runs to its limit in every case. That gives a packet
    // time to arrive, and it is also what lets a case state that none was sent.
    TestNet::pump_until(
        [&] {
            client.service(1);
            game.service();
        },
        [] { return false; }, 150);
    for (const auto& packet : client.packets) {
        // The length is tested before byte 6 is read, and it also makes the copy below fit. If
        // several packets matched, the last would be kept.
        if (packet.bytes.size() == Net::CombatHitPacket::kLength && packet.bytes[6] == 12) {
            Net::CombatHitPacket hit;
            std::memcpy(hit.data(), packet.bytes.data(), packet.bytes.size());
            out.hit = hit;
        }
    }
    if (out.hit) {
        EXPECT_EQ(out.hit->get(Net::CombatHitPacket::attacker_id), npc);
    }
    return out;
}

TEST(NpcStrike, HitCasesOnAPlayer) {
    const std::uint64_t now = 50000;
    // A case without a closer look has nullptr as its last field; the loop tests for that before
    // calling it.
    const struct {
        const char* name;
        Strike strike;
        bool hit_sent;
        float health;
        std::vector<std::string> events;
        std::function<void(const Outcome&)> more;
    } cases[] = {
        {"a fist lands at 100",
         {},
         true,
         90,
         {"onNpcAttack", "onPlayerDamage"},
         [](const Outcome& o) {
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::result), 1);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::damage), 10.0f);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::health), 90.0f);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::flags), 2);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::stagger_ms), 500u);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::position_x), 100.0f);
             // The stun ends at 50000 + 500 = 50500, in step with the 500 ms of stagger the client
             // is told.
             EXPECT_EQ(o.hit_stun, now + 500);
             // The ids are widened to 64 bits because NPC ids count up from bit 31 and would not
             // fit a signed 32-bit number.
             const auto npc = static_cast<std::int64_t>(o.hit->get(Net::CombatHitPacket::attacker_id));
             const auto player = static_cast<std::int64_t>(o.hit->get(Net::CombatHitPacket::target_id));
             using V = Server::ScriptValue;
             // The arguments are NPC, player, damage and the swing's sequence number.
             EXPECT_EQ(o.arguments[0], (Server::ScriptValueList{V::from_integer(npc), V::from_integer(player),
                                                                V::from_double(10), V::from_integer(3)}));
             EXPECT_EQ(o.arguments[1],
                       (Server::ScriptValueList{V::from_integer(player), V::from_double(10), V::from_double(90),
                                                V::from_integer(npc), V::from_string("melee")}));
         }},
        {"150 units misses in fist mode", {.distance = 150}, false, 100, {}, nullptr},
        {"150 units lands in melee mode",
         {.weapon_mode = 2, .distance = 150},
         true,
         90,
         {"onNpcAttack", "onPlayerDamage"},
         nullptr},
        {"a 1001 ms old snapshot is missed", {.snapshot_age = 1001}, false, 100, {}, nullptr},
        {"a 1000 ms old snapshot is hit", {.snapshot_age = 1000}, true, 90, {"onNpcAttack", "onPlayerDamage"}, nullptr},
        {"a raised block stops it",
         {.weapon_mode = 2, .blocking = true},
         true,
         100,
         {"onNpcAttack"},
         [](const Outcome& o) {
             // A blocked swing still reaches the client, with result 6 in place of 1, no damage
             // and no stagger.
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::result), 6);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::damage), 0.0f);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::stagger_ms), 0u);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::impact), 2);
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::height), 90.0f);
             // The scripts hear of the attack with damage 0, and onPlayerDamage is not raised
             // since no health was lost.
             EXPECT_EQ(*o.arguments[0][2].if_double(), 0.0);
         }},
        {"below protection still takes 1", {.protection = 30}, true, 99, {"onNpcAttack", "onPlayerDamage"}, nullptr},
        {"no damage sends nothing",
         {.damage = 0},
         false,
         100,
         {"onNpcAttack"},
         [](const Outcome& o) { EXPECT_EQ(*o.arguments[0][2].if_double(), 0.0); }},
        {"a mounted player is not staggered",
         {.mounted = true},
         true,
         90,
         {"onNpcAttack", "onPlayerDamage"},
         [](const Outcome& o) {
             // The rider still loses the 10 health; only the stagger and the stun are left out.
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::stagger_ms), 0u);
             EXPECT_EQ(o.hit_stun, 0u);
         }},
        {"a lethal hit reports the health lost and kills for the NPC",
         {.damage = 500},
         true,
         0,
         {"onNpcAttack", "onPlayerDamage", "onPlayerDeath", "onPlayerDead", "onPlayerLifeStateChange"},
         [](const Outcome& o) {
             // The hit that leaves the player alive carries 2, the killing one 3.
             EXPECT_EQ(o.hit->get(Net::CombatHitPacket::flags), 3);
             // The player had 100 health, so a swing of 500 is reported as 100, what was really
             // lost.
             EXPECT_EQ(*o.arguments[0][2].if_double(), 100.0);
             // Index 2 is onPlayerDeath, the third event raised.
             EXPECT_EQ(*o.arguments[2][2].if_string(), "melee");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = strike(c.strike);
        EXPECT_EQ(o.hit.has_value(), c.hit_sent);
        EXPECT_EQ(o.health, c.health);
        EXPECT_EQ(o.events, c.events);
        // The closer look mostly dereferences the hit, so it is skipped when the packet's presence
        // is not as expected. The case without damage expects no packet, and its check reads only
        // the event arguments.
        if (c.more && o.hit.has_value() == c.hit_sent) c.more(o);
    }
}

}  // namespace
}  // namespace QELMP::Test
