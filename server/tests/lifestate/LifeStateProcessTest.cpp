// Life states in the running server: a resource damages, kills, downs and revives real test
// clients; the player and the player who sees it receive every life-state record, the resource's
// handlers every event, and a revived player's interactions wait out the revive lock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "protocol/clientevents/ClientEvent.h"
#include "relay/RelayClients.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::about_from;
using RelayTest::count_about;
using Server::ScriptValue;
using Server::ScriptValueList;

// The server-side half of the tests. Each handler prints one "ev" line per event, and the "run"
// handler carries out the step a client names and prints the results after its calls have
// returned, so the events raised inside a call stand before that call's result line. The mode is
// set just around killPlayer; it makes the onPlayerDeath handler change the state again in the
// middle of the kill, and outside those two steps the handler does nothing but print. Health
// values are printed with one decimal, so the expected texts read "20.0".
constexpr const char* kScript = R"(
local s = tostring
local function f(v) return string.format("%.1f", v) end
local mode = "none"
addEventHandler("onPlayerDamage", root, function(id, applied, new, attacker, cause)
    print("ev damage " .. id .. " " .. f(applied) .. " " .. f(new) .. " " .. attacker .. " " .. cause)
end)
for _, name in ipairs({"onPlayerDeath", "onPlayerDead"}) do
    addEventHandler(name, root, function(id, killer, reason)
        print("ev " .. name .. " " .. id .. " " .. killer .. " " .. reason)
        if name ~= "onPlayerDeath" then return end
        if mode == "dead" then print("again " .. s(setPlayerDead(id, 0, "again"))) end
        if mode == "revive" then print("back " .. s(revivePlayer(id, 40))) end
    end)
end
addEventHandler("onPlayerLifeStateChange", root, function(id, from, to, source, reason, deadline)
    print("ev change " .. id .. " " .. from .. " " .. to .. " " .. source .. " " .. reason .. " " .. s(deadline > 0))
end)
addEventHandler("onPlayerDowned", root, function(id, source, deadline, health, reason)
    print("ev downed " .. id .. " " .. f(health) .. " " .. reason)
end)
addEventHandler("onPlayerRevived", root, function(id, health, reason)
    print("ev revived " .. id .. " " .. f(health) .. " " .. reason)
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "hit" then
        print("hit " .. s(setPlayerHealth(player, 20)) .. " " .. s(damagePlayer(player, 30)))
    elseif step == "fifty" then
        print("fifty " .. s(setPlayerHealth(player, 50)) .. " " .. getPlayerLifeState(player).state)
    elseif step == "zero" then
        print("zero " .. s(setPlayerHealth(player, 0)) .. " " .. s(isPlayerDead(player)))
    elseif step == "args" then
        print("args " .. s(damagePlayer(player, 0)) .. s(damagePlayer(player, -1)) .. s(damagePlayer(player, 0/0)) ..
              s(damagePlayer(player, 100000.5)) .. s(damagePlayer(player, 1, 0, string.rep("a", 33))) ..
              " " .. s(damagePlayer(player, 1, nil, "FALL")))
    elseif step == "down" then
        print("down " .. s(setPlayerDowned(player, 1000, 30)))
    elseif step == "down0" then
        print("down0 " .. s(setPlayerDowned(player, 0)) .. " " .. s(killPlayer(player)))
    elseif step == "still" then
        print("still " .. s(isPlayerDowned(player)))
    elseif step == "kill-dead" or step == "kill-revive" then
        mode = step == "kill-dead" and "dead" or "revive"
        print("killed " .. s(killPlayer(player)) .. " " .. getPlayerLifeState(player).state)
        mode = "none"
    end
end)
)";

// The fields that vary between the interactions sent here; interaction() fills in the rest of the
// packet.
struct Interaction {
    std::uint32_t sequence;
    std::uint8_t kind;
    std::uint8_t state;
};

// Builds a type 8 packet of 92 bytes. The sequence lies at offset 11, the duration at 31, kind and
// state at 35 and 36, and the rate at 87 to 90, inside the last byte at 91. The numbers are copied
// with memcpy because these offsets are not aligned.
std::vector<std::uint8_t> interaction(const Interaction& i) {
    std::vector<std::uint8_t> b = build_packet(8, 92);
    std::memcpy(b.data() + 11, &i.sequence, 4);
    const std::uint32_t duration = 500;
    std::memcpy(b.data() + 31, &duration, 4);
    b[35] = i.kind;
    b[36] = i.state;
    const float rate = 1.0f;
    std::memcpy(b.data() + 87, &rate, 4);
    return b;
}

// Index of the first player control command in the client's packets from `from` on, or npos.
std::size_t first_control(const TestClient& client, std::size_t from) {
    // The result is an index into all of the client's packets, not a count from the starting
    // point, so it can be compared with what index_of returns.
    for (std::size_t at = from; at < client.packets.size(); ++at) {
        Net::ClientEvent event;
        const ReceivedPacket& packet = client.packets[at];
        // The type is tested first, so the decoder sees client event packets only, and the event
        // name is read only after decoding has succeeded.
        if (packet.type() == Net::kClientEventPacketType &&
            Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
            event.event_name == "qel:playerControl:v1") {
            return at;
        }
    }
    return std::string::npos;
}

// Finds the place of a packet that was handed out as a copy. Packets are told apart by their
// bytes, so of two identical ones the earlier is reported.
std::size_t index_of(const TestClient& client, const ReceivedPacket& packet, std::size_t from) {
    for (std::size_t at = from; at < client.packets.size(); ++at) {
        if (client.packets[at].bytes == packet.bytes) return at;
    }
    return std::string::npos;
}

// Two clients, pia and vic, are connected to one server that runs the script above. The tests send
// a step, wait for its result line in the server output and then look at the packets both clients
// received.
class LifeStateProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript); }

    std::string id(std::uint32_t player) const { return std::to_string(player); }
    // Position of the first occurrence in the output so far, or npos. It does not wait, so the
    // text must already have been waited for with output_has.
    std::size_t at(const std::string& text) { return server->child->output().find(text); }

    // The life-state records about the player received from `from` on, once `count` arrived.
    std::vector<ReceivedPacket> records(TestClient& client, std::uint32_t player, std::size_t from, std::size_t count) {
        // EXPECT is used because an ASSERT cannot return from a function with a result. The list
        // is collected afresh after the wait and may hold more than the number asked for, so tests
        // that need an exact number check the size themselves.
        EXPECT_TRUE(pump([&] { return about_from(client, 36, player, from).size() >= count; }))
            << server->child->output();
        return about_from(client, 36, player, from);
    }

    // Counts the run steps sent by pia; it is raised before use, so the first step has number 1.
    // The steps sent by vic are numbered by hand from 1, as each client has its own sequence.
    std::uint32_t sequence = 0;
};

TEST_F(LifeStateProcess, LethalScriptHitAndHealthWritesReachPlayerViewerAndHandlers) {
    // A kind 1 interaction is relayed before anything happened.
    pia->send(interaction({1, 1, 1}));
    // Shows that a kind 1 interaction normally gets through, so that its absence later can be put
    // down to the revive lock.
    ASSERT_TRUE(pump([&] { return count_about(*vic, 8, pia_id) == 1; })) << server->child->output();

    // Marks where the new packets begin. Taken before each step, it keeps records from earlier
    // steps out of the counts.
    std::size_t pia_from = pia->packets.size(), vic_from = vic->packets.size();
    // Health is set to 20 and then hit for 30. The damage is cut to what was left, so the event
    // reports 20.0 applied and 0.0 remaining.
    send_run_step(*pia, ++sequence, "demo", "hit");
    ASSERT_TRUE(output_has("hit true true\n")) << server->child->output();
    const std::string p = id(pia_id);
    const std::vector<std::string> lines = {"ev damage " + p + " 20.0 0.0 0 script\n",
                                            "ev onPlayerDeath " + p + " 0 script\n",
                                            "ev onPlayerDead " + p + " 0 script\n",
                                            "ev change " + p + " alive dead 0 script false\n", "hit true true\n"};
    // Neighbours are compared pair by pair, which fixes the whole order: damage, death, dead,
    // change, and last the call's own result. The loop checks that every line but the last is
    // present; the last was waited for above.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_NE(at(lines[i - 1]), std::string::npos) << lines[i - 1] << server->child->output();
        EXPECT_LT(at(lines[i - 1]), at(lines[i])) << lines[i];
    }
    // Player and viewer must each get exactly one record, so writing the health of 20 before the
    // hit sends none. In the record, byte 39 is the state, 2 for dead and 0 for alive, and byte 40
    // is the cause.
    for (TestClient* client : {pia.get(), vic.get()}) {
        const auto seen = records(*client, pia_id, client == pia.get() ? pia_from : vic_from, 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].bytes.size(), 47u);
        EXPECT_EQ(seen[0].channel, 1);
        EXPECT_EQ(seen[0].bytes[39], 2);
        EXPECT_EQ(seen[0].bytes[40], 5);
    }
    ASSERT_TRUE(pump([&] { return first_control(*pia, pia_from) != std::string::npos; }));
    const auto controls = player_controls(*pia, "demo");
    // One command for two calls: the hit is passed on to the client as "damage", the health write
    // before it is not.
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].action, "damage");
    // Amount applied, attacker and cause, the same values as in the damage event; 0 stands where
    // no attacker was given.
    EXPECT_EQ(controls[0].arguments, (ScriptValueList{ScriptValue::from_double(20.0), ScriptValue::from_integer(0),
                                                      ScriptValue::from_string("script")}));
    // Both positions are searched from the same mark in the same packet list, so the comparison is
    // one of arrival order.
    EXPECT_LT(index_of(*pia, records(*pia, pia_id, pia_from, 1)[0], pia_from), first_control(*pia, pia_from))
        << "the death record comes before the client's damage command";

    // A health write above 0 revives the dead with cause 4.
    pia_from = pia->packets.size();
    send_run_step(*pia, ++sequence, "demo", "fifty");
    ASSERT_TRUE(output_has("fifty true alive\n")) << server->child->output();
    EXPECT_TRUE(output_has("ev change " + p + " dead alive 0 set_health false\n")) << server->child->output();
    EXPECT_TRUE(output_has("ev revived " + p + " 50.0 set_health\n")) << server->child->output();
    const auto revived = records(*pia, pia_id, pia_from, 1);
    EXPECT_EQ(revived[0].bytes[39], 0);
    EXPECT_EQ(revived[0].bytes[40], 4);
    // The health lies at offset 31 of the record as a float and is the value the script wrote.
    EXPECT_EQ(RelayTest::read_at<float>(revived[0], 31), 50.0f);

    // Within the revive lock a kind 1 interaction is dropped; kind 8 passes.
    pia->send(interaction({2, 1, 1}));
    // Sent second on purpose. Its arrival ends the wait, so the test need not wait blindly for a
    // packet that should not come.
    pia->send(interaction({3, 8, 18}));
    // Two in all: the kind 1 from the start of the test and this kind 8. Had the locked one been
    // relayed, it would be counted as well, and the check of the last packet's kind would catch
    // it.
    ASSERT_TRUE(pump([&] { return count_about(*vic, 8, pia_id) == 2; })) << server->child->output();
    const auto relayed = about_from(*vic, 8, pia_id, 0);
    EXPECT_EQ(relayed.back().bytes[35], 8);

    // A health write of 0 kills the living with "set_health".
    vic_from = vic->packets.size();
    send_run_step(*vic, 1, "demo", "zero");
    ASSERT_TRUE(output_has("zero true true\n")) << server->child->output();
    EXPECT_TRUE(output_has("ev onPlayerDeath " + id(vic_id) + " 0 set_health\n")) << server->child->output();
    EXPECT_EQ(records(*vic, vic_id, vic_from, 1)[0].bytes[39], 2);
}

TEST_F(LifeStateProcess, DownedPlayersReviveByThemselvesOnlyWithADeadline) {
    const std::string p = id(pia_id), v = id(vic_id);
    // Five calls must be refused: an amount of 0, a negative one, not-a-number, 100000.5, and a
    // cause of 33 characters. The sixth has no attacker and the cause "FALL"; it takes 1 from 100
    // and reports the cause in lower case.
    send_run_step(*vic, 1, "demo", "args");
    ASSERT_TRUE(output_has("args falsefalsefalsefalsefalse true\n")) << server->child->output();
    EXPECT_TRUE(output_has("ev damage " + v + " 1.0 99.0 0 fall\n")) << server->child->output();

    send_run_step(*pia, ++sequence, "demo", "down");
    // The first player is downed with a time of 1000 and health 30, this one with a time of 0,
    // which means no deadline. The change events show the difference as true and false in their
    // last field.
    send_run_step(*vic, 2, "demo", "down0");
    ASSERT_TRUE(output_has("down0 true false\n"))
        << "a downed player cannot be killed by a hit" << server->child->output();
    EXPECT_TRUE(output_has("ev downed " + p + " 30.0 demo\n")) << server->child->output();
    EXPECT_TRUE(output_has("ev change " + p + " alive downed 0 demo true\n")) << server->child->output();
    EXPECT_TRUE(output_has("ev change " + v + " alive downed 0 demo false\n")) << server->child->output();

    const std::size_t vic_from = vic->packets.size();
    // The longer wait leaves room for the deadline to run out, since no step is sent that would
    // revive the player.
    ASSERT_TRUE(output_has("ev revived " + p + " 30.0 auto_revive\n", 10000)) << server->child->output();
    EXPECT_TRUE(output_has("ev change " + p + " downed alive 0 auto_revive false\n")) << server->child->output();
    // The downed record itself may still be on its way: wait for the one that shows the revival.
    EXPECT_TRUE(pump([&] {
        const auto got = about_from(*vic, 36, pia_id, vic_from);
        return !got.empty() && got.back().bytes[39] == 0;
    })) << server->child->output();
    const auto seen = records(*vic, pia_id, vic_from, 1);
    EXPECT_EQ(seen.back().bytes[39], 0);
    // The health given when the player was downed, 30, is the health the player is revived with.
    EXPECT_EQ(RelayTest::read_at<float>(seen.back(), 31), 30.0f);

    // Asked after the other player's revival: without a deadline the player is still downed.
    send_run_step(*vic, 3, "demo", "still");
    EXPECT_TRUE(output_has("still true\n")) << server->child->output();
    // The reason is printed once in the change line and once in the revived line, so one revival
    // gives two occurrences.
    EXPECT_EQ(output_count("auto_revive"), 2u) << "only the player with a deadline";
}

TEST_F(LifeStateProcess, DeathHandlersThatChangeTheStateReplaceTheDeathRecord) {
    const std::string p = id(pia_id), v = id(vic_id);
    // Set dead again from the death handler: one death, one change, one dead record.
    std::size_t vic_from = vic->packets.size();
    // The death handler calls setPlayerDead while killPlayer is still running. The inner call
    // takes over the outcome: the change event carries its reason "again", and the outer kill must
    // not add a second change or record.
    send_run_step(*pia, ++sequence, "demo", "kill-dead");
    ASSERT_TRUE(output_has("killed true dead\n")) << server->child->output();
    EXPECT_TRUE(output_has("again true\n")) << server->child->output();
    // The space after the id keeps player 1 from matching player 12.
    EXPECT_EQ(output_count("ev onPlayerDeath " + p + " "), 1u);
    EXPECT_EQ(output_count("ev change " + p + " alive dead 0 again false\n"), 1u) << server->child->output();
    EXPECT_EQ(output_count("ev change " + p + " "), 1u);
    const auto dead = records(*vic, pia_id, vic_from, 1);
    // A condition that is never met makes the pump run for its full time, so a surplus record
    // would have time to arrive before the count below is taken as final.
    pump([] { return false; }, 200);
    EXPECT_EQ(about_from(*vic, 36, pia_id, vic_from).size(), 1u);
    EXPECT_EQ(dead[0].bytes[39], 2);

    // A handler that revives: the death record never goes out.
    vic_from = vic->packets.size();
    // Here the handler revives the player in the middle of the kill. killPlayer still returns
    // true, yet the state read right after it is alive.
    send_run_step(*vic, 1, "demo", "kill-revive");
    ASSERT_TRUE(output_has("killed true alive\n")) << server->child->output();
    EXPECT_TRUE(output_has("back true\n")) << server->child->output();
    const auto alive = records(*vic, vic_id, vic_from, 1);
    pump([] { return false; }, 200);
    ASSERT_EQ(about_from(*vic, 36, vic_id, vic_from).size(), 1u);
    EXPECT_EQ(alive[0].bytes[39], 0);
    // The player was alive before the kill and is alive after it, so no change event is expected,
    // although the death itself was announced.
    EXPECT_EQ(output_count("ev change " + v + " "), 0u) << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
