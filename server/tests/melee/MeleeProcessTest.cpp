// Melee in the running server: Pia draws her sword and swings at Vic 150 units ahead of her while
// Wes looks on; all three get the combat hit, Vic's health stat falls and the resource hears of
// the hit. Her next swing strikes a meatbug and the one after an NPC, which the resource hears of
// as melee damage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "relay/RelayClients.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::about_from;
using RelayTest::read_at;

// Drives a running server with three connected clients and checks each blow from two sides: the
// packets the clients receive and the lines this script prints when an event reaches the resource.
// The builders below write raw packets at fixed byte offsets, and the fixture adds Wes to the pair
// of fighters. Both tests follow one order: report the weapon, begin a swing, wait until Vic has
// seen each, then send attacks that name that swing's sequence. The printed field order is part of
// the checks, since the tests search the output for exact text.
constexpr const char* kScript = R"(
addEventHandler("onPlayerHit", root, function(attacker, target, damage, source, swing)
    print("hit " .. attacker .. " " .. target .. " " .. damage .. " " .. source .. " " .. swing)
end)
addEventHandler("onPlayerDamage", root, function(player, damage, health, attacker, cause)
    print("damage " .. player .. " " .. damage .. " " .. health .. " " .. attacker .. " " .. cause)
end)
addEventHandler("onMonsterDamage", root, function(id, damage, health, attacker, source, origin)
    print("monster " .. id .. " " .. damage .. " " .. health .. " " .. attacker .. " " .. source .. " " .. origin)
end)
addEventHandler("onNpcDamage", root, function(npc, attacker, damage, source, health)
    print("npcdamage " .. npc .. " " .. attacker .. " " .. damage .. " " .. source .. " " .. health)
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "bug" then
        print("spawned " .. tostring(spawnMonster("meatbug", 0.5, -1, 0)))
    elseif step == "npc" then
        local npc = spawnNpc("Diego", "default", 0.5, 1, 0)
        print("npc " .. tostring(npc) .. " " .. tostring(setNpcInvulnerable(npc, false)) .. " end")
    end
end)
)";

constexpr std::uint8_t kCombatHit = 12;
constexpr std::uint8_t kProgression = 16;
// The id does not fit in 32 bits, which is why monster_hit copies eight bytes for it while player
// and NPC targets take four.
constexpr std::uint64_t kFirstMonster = 8589934593ull;

// Fields are copied with memcpy because offsets such as 11 are not aligned for a 32-bit value.
// Bytes that are not written here keep what build_packet put there.
std::vector<std::uint8_t> drawn_sword(std::uint32_t sequence) {
    std::vector<std::uint8_t> b = build_packet(9, 36);
    const std::uint32_t sword = Server::wire_id("1h_sword_01");
    const std::uint16_t flags = 0x06;  // equipped and out
    std::memcpy(b.data() + 11, &sequence, 4);
    b[23] = 1;
    b[24] = 1;
    // Two bytes only: the flags fill 26 and 27, and the item id starts right after them at 28.
    std::memcpy(b.data() + 26, &flags, 2);
    std::memcpy(b.data() + 28, &sword, 4);
    return b;
}

// An equipment report with nothing in hand: the fists.
std::vector<std::uint8_t> bare_fists(std::uint32_t sequence) {
    std::vector<std::uint8_t> b = build_packet(9, 36);
    std::memcpy(b.data() + 11, &sequence, 4);
    return b;  // weapon kind 0, nothing equipped
}

std::vector<std::uint8_t> sword_swing(std::uint32_t sequence, std::uint8_t weapon_kind = 1) {
    std::vector<std::uint8_t> b = build_packet(8, 92);
    const std::uint32_t duration = 800;
    const float rate = 1.0f;
    std::memcpy(b.data() + 11, &sequence, 4);
    std::memcpy(b.data() + 31, &duration, 4);
    // Kind, state and weapon, in the same order and with the same values as swing() in
    // MeleeFixture.h gives its slot.
    b[35] = 3;  // melee swing
    b[36] = 3;
    b[37] = weapon_kind;  // 1 the sword, 0 the fists
    std::memcpy(b.data() + 87, &rate, 4);
    return b;
}

// Serves for players and NPCs alike, since both have 32-bit ids. `swing` must repeat the sequence
// of a sword_swing already sent, while `sequence` numbers the request itself and goes up with
// every retry.
std::vector<std::uint8_t> melee_attack(std::uint32_t target, std::uint32_t sequence, std::uint32_t swing) {
    std::vector<std::uint8_t> b = build_packet(11, 31);
    std::memcpy(b.data() + 11, &target, 4);
    std::memcpy(b.data() + 15, &sequence, 4);
    std::memcpy(b.data() + 19, &swing, 4);
    return b;
}

// Unlike melee_attack, this one carries the attacker's id, so the caller passes the sender's own.
std::vector<std::uint8_t> monster_hit(std::uint32_t attacker, std::uint32_t sequence, std::uint64_t monster,
                                      std::uint32_t swing) {
    std::vector<std::uint8_t> b = build_packet(52, 51);
    std::memcpy(b.data() + 7, &attacker, 4);
    std::memcpy(b.data() + 11, &sequence, 4);
    std::memcpy(b.data() + 23, &monster, 8);
    std::memcpy(b.data() + 31, &swing, 4);
    b[35] = 1;  // melee
    b[36] = 1;  // sword
    return b;
}

class MeleeProcess : public DemoResourcePair {
protected:
    void SetUp() override {
        // Wes joins inside the callback because `server` is set only once the start is under way.
        // `bystanders` gets a bare pointer; the fixture's `wes` keeps ownership.
        start(kScript, "[testing]\nstartingItems = 1h_sword_01\n", [this] {
            wes = server->join("Wes", feature_level);
            bystanders.push_back(wes.get());
        });
        wes_id = RunningServer::own_id(*wes);
        wes_walk.report(*wes, 0.0f, 200.0f, 0.0f);
        // Wes must already be receiving packets about Pia, or the tests would wait in vain for her
        // hits to reach him. A fatal failure here keeps the test body from running.
        ASSERT_TRUE(pump([&] { return RelayTest::count_about(*wes, 4, pia_id) > 0; })) << server->child->output();
    }

    // Fresh snapshots of both fighters, relayed to Wes before the request that needs them.
    void report_positions(float vic_x = 150.0f) {
        // Marked before the reports go out, so that movement left from an earlier call cannot end
        // the wait at once.
        const std::size_t from = wes->packets.size();
        pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
        vic_walk.report(*vic, vic_x, 0.0f, 0.0f);
        // Vic's report and Pia's request travel on different connections, so nothing orders them
        // by itself. Seeing both movements at Wes shows the server has handled them. A wait that
        // runs out is no failure here, as the callers report again on their next try.
        pump([&] {
            return !RelayTest::movement_about(*wes, pia_id, from).empty() &&
                   !RelayTest::movement_about(*wes, vic_id, from).empty();
        });
    }

    std::unique_ptr<TestClient> wes;
    std::uint32_t wes_id = 0;
    RelayTest::Walker wes_walk;
};

TEST_F(MeleeProcess, ADrawnSwordSwingHitsThePlayerAheadThenAMonsterThenAnNpc) {
    // Both fighters are fresh from their joins: their body metrics are valid from the start.
    pia->send(drawn_sword(1));
    ASSERT_TRUE(pump([&] { return RelayTest::count_about(*vic, 9, pia_id) > 0; })) << server->child->output();
    pia->send(sword_swing(1));
    ASSERT_TRUE(pump([&] { return RelayTest::count_about(*vic, 8, pia_id) > 0; })) << server->child->output();

    // A loaded machine may let a snapshot grow stale between report and request: then try again.
    std::uint32_t attack = 0;
    std::uint8_t result = 0;
    for (int tries = 0; tries < 5 && result != 1; ++tries) {
        report_positions();
        // Taken before the request, so the answer read below belongs to this try and not to a
        // refused one before it.
        const std::size_t from = pia->packets.size();
        pia->send(melee_attack(vic_id, ++attack, 1));
        ASSERT_TRUE(pump([&] { return !about_from(*pia, kCombatHit, pia_id, from).empty(); }))
            << server->child->output();
        result = read_at<std::uint8_t>(about_from(*pia, kCombatHit, pia_id, from).back(), 31);
    }
    ASSERT_EQ(result, 1) << server->child->output();
    for (TestClient* client : {pia.get(), vic.get(), wes.get()}) {
        // The hit reaches each client in its own time, so each gets its own wait. The search
        // starts at packet 0 because the hit may have come in during the loop above.
        ASSERT_TRUE(pump([&] {
            for (const auto& p : about_from(*client, kCombatHit, pia_id, 0)) {
                if (read_at<std::uint8_t>(p, 31) == 1) return true;
            }
            return false;
        })) << client->name();
        const auto hits = about_from(*client, kCombatHit, pia_id, 0);
        // The last hit is the one that landed, because the loop sent no further request after a
        // result of 1.
        const auto& hit = hits.back();
        EXPECT_EQ(hit.channel, 1);
        EXPECT_EQ(read_at<std::uint32_t>(hit, 11), vic_id);
        EXPECT_EQ(read_at<float>(hit, 32), 17.0f);  // the sword's own damage value
        // Health left after the blow: 100 - 17 = 83, the same figure the script line and Vic's
        // stat must show.
        EXPECT_EQ(read_at<float>(hit, 36), 83.0f);
    }
    const std::string pia_text = std::to_string(pia_id), vic_text = std::to_string(vic_id);
    EXPECT_TRUE(output_has("hit " + pia_text + " " + vic_text + " 17 melee 1")) << server->child->output();
    EXPECT_TRUE(output_has("damage " + vic_text + " 17 83 " + pia_text + " melee")) << server->child->output();
    const auto snapshots = about_from(*vic, kProgression, vic_id, 0);
    ASSERT_FALSE(snapshots.empty());
    // Stats are four-byte floats from offset 31, so stat 20 is read at 31 + 80 = 111.
    EXPECT_EQ(read_at<float>(snapshots.back(), 31 + 4 * 20), 83.0f);  // stat 20, health

    send_run_step(*pia, 2, "demo", "bug");
    ASSERT_TRUE(output_has("spawned " + std::to_string(kFirstMonster))) << server->child->output();
    pia->send(sword_swing(2));
    // A single blow of 10 leaves the meatbug at 0 health.
    const std::string damaged = "monster " + std::to_string(kFirstMonster) + " 10 0 " + pia_text + " melee network";
    std::uint32_t hit_sequence = 0;
    // The output is searched before each try, so no second hit is sent once the first has been
    // printed. The timed wait inside only paces the loop; the check after it decides.
    for (int tries = 0; tries < 5 && server->child->output().find(damaged) == std::string::npos; ++tries) {
        report_positions();
        pia->send(monster_hit(pia_id, ++hit_sequence, kFirstMonster, 2));
        output_has(damaged, 2000);
    }
    EXPECT_TRUE(output_has(damaged)) << server->child->output();

    send_run_step(*pia, 3, "demo", "npc");
    // This closes the line that holds the NPC's id, so waiting for it means the id is printed in
    // full before it is parsed. The "true" also confirms that the NPC's invulnerability was
    // switched off.
    ASSERT_TRUE(output_has(" true end")) << server->child->output();
    const std::string out = server->child->output();
    const std::size_t at = out.find("npc 2");
    ASSERT_NE(at, std::string::npos) << out;
    // Skips the four characters of "npc "; stoul then stops at the space after the digits.
    const std::uint32_t npc = static_cast<std::uint32_t>(std::stoul(out.substr(at + 4)));
    pia->send(sword_swing(3));
    const std::string npc_damaged = "npcdamage " + std::to_string(npc) + " " + pia_text + " 17 melee 83";
    for (int tries = 0; tries < 5 && server->child->output().find(npc_damaged) == std::string::npos; ++tries) {
        report_positions();
        // The request counter runs on from the blows at Vic: if the first of those landed, this
        // starts at 2.
        pia->send(melee_attack(npc, ++attack, 3));
        output_has(npc_damaged, 2000);
    }
    EXPECT_TRUE(output_has(npc_damaged)) << server->child->output();
    EXPECT_TRUE(pump([&] {
        for (const auto& p : about_from(*pia, kCombatHit, pia_id, 0)) {
            // Pia's history also holds the hits on Vic, so the target id has to match as well as
            // the result.
            if (read_at<std::uint32_t>(p, 11) == npc && read_at<std::uint8_t>(p, 31) == 1) return true;
        }
        return false;
    }));
}

TEST_F(MeleeProcess, AFistPunchBetweenTwoFreshPlayersLands) {
    pia->send(bare_fists(1));
    ASSERT_TRUE(pump([&] { return RelayTest::count_about(*vic, 9, pia_id) > 0; })) << server->child->output();
    // Weapon kind 0 makes this a punch, in line with the bare hands just reported.
    pia->send(sword_swing(1, 0));
    ASSERT_TRUE(pump([&] { return RelayTest::count_about(*vic, 8, pia_id) > 0; })) << server->child->output();

    std::uint32_t attack = 0;
    std::uint8_t result = 0;
    std::vector<ReceivedPacket> hits;
    for (int tries = 0; tries < 5 && result != 1; ++tries) {
        report_positions(100.0f);
        const std::size_t from = pia->packets.size();
        pia->send(melee_attack(vic_id, ++attack, 1));
        ASSERT_TRUE(pump([&] { return !about_from(*pia, kCombatHit, pia_id, from).empty(); }))
            << server->child->output();
        hits = about_from(*pia, kCombatHit, pia_id, from);
        result = read_at<std::uint8_t>(hits.back(), 31);
    }
    ASSERT_EQ(result, 1) << server->child->output();
    // The punch's damage is read from the packet and not fixed in the test; only its effect is
    // checked, so a damage of 5 would have to leave 95.
    const float damage = read_at<float>(hits.back(), 32);
    EXPECT_GT(damage, 0.0f);
    EXPECT_EQ(read_at<float>(hits.back(), 36), 100.0f - damage);
    // The space after the id keeps a player 2 from matching a line about player 21.
    EXPECT_TRUE(output_has("damage " + std::to_string(vic_id) + " ")) << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
