// Spell casting in the running server: Pia holds fire bolt ready (type 19), starts and releases a
// cast (type 20) and gets the cast states (type 21), the projectile (type 23) and the completion;
// Vic, who has Pia streamed in, sees the same; a rejection reaches Pia alone. A resource hears the
// spell events and reads Pia's magic state with the mana the release spent; the spell held ready
// makes Pia's weapon mode "magic". A downed caster's request is dropped. Mana a script sets after
// idle passes reaches the magic state. A spell taken in hand and put away after idle passes changes
// the tracked weapon mode both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "magic/MagicClientPackets.h"
#include "relay/RelayClients.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::about_from;
using RelayTest::read_at;

constexpr const char* kScript = R"(
local s = tostring
addEventHandler("onPlayerSpellCastRejected", root, function(id, code, spell, cast, phase, status, reason)
    print("rejected " .. s(id) .. " " .. code .. " " .. s(cast) .. " " .. phase .. " " .. status .. " " .. reason)
end)
addEventHandler("onPlayerSpellRelease", root, function(id, code, spell, cast, phase, status, reason, target, start, span, mana)
    print("release " .. s(id) .. " " .. code .. " " .. s(cast) .. " " .. s(mana))
end)
addEventHandler("onPlayerSpellCastComplete", root, function(id, code, spell, cast, phase, status)
    print("complete " .. s(id) .. " " .. code .. " " .. s(cast) .. " " .. phase .. " " .. status)
end)
addEventHandler("onPlayerSpellProjectileCreate", root, function(owner, projectile, cast, code)
    print("projectile " .. s(owner) .. " " .. s(cast) .. " " .. code)
end)
addEventHandler("onPlayerWeaponModeChange", root, function(id, old, new)
    print("mode " .. s(id) .. " " .. old .. " " .. new)
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "state" then
        local st = getPlayerMagicState(player)
        print("state " .. s(st.mana) .. "/" .. s(st.maxMana) .. " " .. st.equippedSpell .. " " .. s(st.inHand) .. " " ..
              st.phase .. " " .. table.concat(st.grantedSpells, ",") .. " stat " .. s(getPlayerStat(player, "mana")) ..
              " mode " .. s(getPlayerWeaponMode(player)))
    elseif step == "drain" then
        print("drained " .. s(setPlayerStat(player, "mana", 30)))
    elseif step == "down" then
        print("down " .. s(setPlayerDowned(player)))
    elseif step == "revive" then
        print("revived " .. s(revivePlayer(player)))
    elseif step == "spells" then
        local d = getSpellDefinition("Fire Bolt")
        print("spells " .. s(d.id) .. " " .. d.key .. " " .. s(d.implemented) .. " " .. s(getSpellDefinition("heal").implemented) ..
              " " .. s(getSpellDefinition(28)) .. " " .. s(getSpellDefinition({})) .. " " .. s(SPELL.ice_block) .. " " ..
              s(#getSpellCatalog()) .. " " .. s(revokePlayerSpell(player, "light")) .. " " ..
              s(hasPlayerSpell(player, 1)) .. " " .. s(grantPlayerSpell(player, "sleep")) .. " " ..
              s(isPlayerSpellGranted(player, SPELL.sleep)) .. " " .. s(isPlayerSpellGranted("x", 1)) .. " " ..
              s(getPlayerMagicState(999)))
    end
end)
)";

constexpr const char* kMagicOn = "[magic]\nenabled = true\ngrantDevelopmentSpells = true\nmaxSnapshotAgeMs = 10000\n";

class MagicProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript, kMagicOn); }

    // Magic packets go reliably on channel 0 behind the movement reports, so the pose is in first.
    void send(TestClient& client, const std::vector<std::uint8_t>& bytes) { client.send(bytes, 0, true); }

    // The type 21 packets about Pia that `client` received from `from` on.
    std::vector<ReceivedPacket> states(const TestClient& client, std::size_t from) {
        return about_from(client, 21, pia_id, from);
    }

    bool has_state(const TestClient& client, std::size_t from, std::uint8_t phase, std::uint8_t status) {
        for (const ReceivedPacket& p : states(client, from)) {
            if (p.bytes[37] == phase && p.bytes[38] == status) return true;
        }
        return false;
    }

    // Type 23 names its owner at offset 11.
    std::size_t projectiles_of_pia(const TestClient& client, std::size_t from) {
        std::size_t n = 0;
        for (std::size_t i = from; i < client.packets.size(); ++i) {
            const ReceivedPacket& p = client.packets[i];
            n += p.type() == 23 && read_at<std::uint32_t>(p, 11) == pia_id ? 1 : 0;
        }
        return n;
    }

    std::string id(std::uint32_t player) const { return std::to_string(player); }
};

TEST_F(MagicProcess, AReadyFireBoltIsCastReleasedAndSeenByTheViewer) {
    // The stream-in gave Vic Pia's magic state.
    EXPECT_FALSE(about_from(*vic, 27, pia_id, 0).empty());

    const std::size_t pia_from = pia->packets.size();
    const std::size_t vic_from = vic->packets.size();
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    send(*pia, spell_equip(1, 2));
    ASSERT_TRUE(pump([&] { return !about_from(*vic, 19, pia_id, vic_from).empty(); })) << server->child->output();
    send(*pia, cast_request(1, 1, 2));
    ASSERT_TRUE(pump([&] { return has_state(*vic, vic_from, 2, 1) && has_state(*pia, pia_from, 2, 1); }))
        << server->child->output();

    // A replayed start is refused with reason 10 to Pia alone.
    send(*pia, cast_request(1, 2, 2));
    ASSERT_TRUE(pump([&] { return has_state(*pia, pia_from, 2, 2); })) << server->child->output();
    EXPECT_TRUE(output_has("rejected " + id(pia_id) + " fire_bolt 1 cast_start rejected duplicate_cast\n"))
        << server->child->output();

    // Fire bolt releases 275 ms after its start at the earliest.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    send(*pia, cast_request(1, 3, 5));
    ASSERT_TRUE(pump([&] {
        return has_state(*vic, vic_from, 8, 3) && has_state(*pia, pia_from, 8, 3) &&
               projectiles_of_pia(*vic, vic_from) == 1 && projectiles_of_pia(*pia, pia_from) == 1;
    })) << server->child->output();
    EXPECT_FALSE(has_state(*vic, vic_from, 2, 2)) << "the rejection went to the caster alone";
    for (const TestClient* client : {pia.get(), vic.get()}) {
        std::vector<std::uint8_t> order;
        for (const ReceivedPacket& p : states(*client, client == pia.get() ? pia_from : vic_from)) {
            if (p.bytes[38] != 2) order.push_back(p.bytes[37]);
        }
        EXPECT_EQ(order, (std::vector<std::uint8_t>{2, 6, 8}));
    }
    for (const ReceivedPacket& p : states(*pia, pia_from)) {
        if (p.bytes[37] == 6) {
            EXPECT_EQ(read_at<float>(p, 48), 95.0f);
        }
    }
    EXPECT_TRUE(output_has("release " + id(pia_id) + " fire_bolt 1 95\n")) << server->child->output();
    EXPECT_TRUE(output_has("projectile " + id(pia_id) + " 1 fire_bolt\n")) << server->child->output();
    EXPECT_TRUE(output_has("complete " + id(pia_id) + " fire_bolt 1 completed completed\n")) << server->child->output();

    send_run_step(*pia, 1, "demo", "state");
    EXPECT_TRUE(output_has("state 95/100 fire_bolt true none light,fire_bolt,fist_of_wind,fire_ball,fire_ball_milten,"
                           "ice_bolt,ice_block,ball_lightning stat 95 mode magic\n"))
        << server->child->output();
}

// The pose refresh skips passes in which nothing changed; a script's change after such passes
// still reaches the magic state.
TEST_F(MagicProcess, ManaSetByAScriptAfterIdlePassesReachesTheMagicState) {
    const std::size_t vic_from = vic->packets.size();
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    send(*pia, spell_equip(1, 2));  // behind the pose on the same channel
    ASSERT_TRUE(pump([&] { return !about_from(*vic, 19, pia_id, vic_from).empty(); })) << server->child->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_run_step(*pia, 1, "demo", "drain");
    ASSERT_TRUE(output_has("drained true\n")) << server->child->output();
    send_run_step(*pia, 2, "demo", "state");
    EXPECT_TRUE(output_has("state 30/100 fire_bolt")) << server->child->output();
}

// The tracking looks only at players whose inputs were written: a spell-equip change, which lives
// in the magic records and not in the session, must still reach the script event.
TEST_F(MagicProcess, ASpellTakenInHandAndPutAwayAfterIdlePassesChangesTheWeaponMode) {
    const std::size_t vic_from = vic->packets.size();
    std::vector<std::uint8_t> nothing_drawn = build_packet(9, 36);
    const std::uint32_t sequence = 1;
    std::memcpy(nothing_drawn.data() + 11, &sequence, 4);
    pia->send(nothing_drawn);
    ASSERT_TRUE(pump([&] { return !about_from(*vic, 9, pia_id, vic_from).empty(); })) << server->child->output();
    // Idle passes record "none"; the spell equip comes later than the equipment report.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    send(*pia, spell_equip(1, 2));
    ASSERT_TRUE(output_has("mode " + id(pia_id) + " none magic\n")) << server->child->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send(*pia, spell_equip(2, 0));
    ASSERT_TRUE(output_has("mode " + id(pia_id) + " magic none\n")) << server->child->output();
    EXPECT_EQ(output_count("mode " + id(pia_id) + " "), 2u) << server->child->output();
}

TEST_F(MagicProcess, ADownedCastersRequestGetsNothing) {
    send_run_step(*pia, 1, "demo", "down");
    ASSERT_TRUE(output_has("down true\n")) << server->child->output();
    const std::size_t from = pia->packets.size();
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    send(*pia, cast_request(1, 1, 2));
    send_run_step(*pia, 2, "demo", "revive");
    ASSERT_TRUE(output_has("revived true\n")) << server->child->output();
    // Behind the first on the same channel: once its answer is in, the first was dropped.
    send(*pia, cast_request(2, 2, 2));
    ASSERT_TRUE(pump([&] { return !states(*pia, from).empty(); })) << server->child->output();
    const auto answers = states(*pia, from);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(read_at<std::uint32_t>(answers[0], 11), 2u);
    EXPECT_EQ(answers[0].bytes[39], 3) << "not equipped";
}

TEST_F(MagicProcess, ScriptsReadTheCatalogueAndGrantSpells) {
    send_run_step(*pia, 1, "demo", "spells");
    EXPECT_TRUE(output_has("spells 2 fire_bolt true false false false 11 27 true false true true false false\n"))
        << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
