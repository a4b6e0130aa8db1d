// Equipment in the running server: a real test client reports its weapons with type 9 and a
// player who sees it receives the accepted or corrected form; a resource equips the client,
// whose readback or silence returns to the resource as "onPlayerWeaponChangeResult". The
// players start out holding a few weapons and an armor (a test setting).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "protocol/clientevents/ClientEvent.h"
#include "relay/RelayClients.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::about_from;
using RelayTest::count_about;
using RelayTest::read_at;
using Server::ScriptValue;
using Server::wire_id;

// Runs a server with a scripted resource and two clients and checks weapon and armor changes from
// each side. In one kind of test pia sends raw equipment reports and the copies that reach vic are
// read back; in the other a run step makes the script call the weapon and armor functions. The
// script prints return values and event arguments as tagged lines such as w0 or a1, which the
// tests look for in the server output. A weapon request stays pending until a weapon report, a
// newer request or a timeout ends it.
constexpr const char* kScript = R"(
local s = tostring
addEventHandler("onPlayerWeaponChangeResult", root, function(id, item, ok, reason, request)
    print("result " .. s(id) .. " " .. item .. " " .. s(ok) .. " " .. reason .. " " .. s(request))
end)
addEventHandler("onPlayerWeaponModeChange", root, function(id, old, new)
    print("mode " .. s(id) .. " " .. old .. " " .. new)
end)
local function state_line(tag, player)
    local st = getPlayerWeaponState(player)
    local keys = {}
    for i, p in ipairs(st.pending) do keys[i] = s(p.requestId) .. ":" .. p.itemKey end
    print(tag .. " " .. s(st.supported) .. " " .. s(st.known) .. " " .. s(st.fresh) .. " [" .. st.melee .. "] [" ..
          st.ranged .. "] " .. table.concat(keys, ","))
end
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "mode" then
        print("m1 " .. s(getPlayerWeaponMode(player)))
    elseif step == "weapons" then
        state_line("w0", player)
        print("w1 " .. s(setPlayerWeapon(player, "1h_sword_01")) .. " " .. s(setPlayerWeapon(player, "1H_AXE_01")) ..
              " " .. s(setPlayerWeapon(player, "bow_long_01")) .. " " .. s(setPlayerWeapon(player, "1h_sword_02")) ..
              " " .. s(setPlayerWeapon(player, "guard")) .. " " .. getPlayerWeapon(player))
        state_line("w2", player)
    elseif step == "state" then
        state_line("w3", player)
    elseif step == "armor" then
        print("a1 " .. s(setPlayerArmor(player, "guard")) .. " " .. getPlayerArmor(player) .. " " ..
              s(setPlayerArmor(player, "NONE")) .. " [" .. getPlayerArmor(player) .. "] " ..
              s(setPlayerArmor(player, "")) .. " " .. s(setPlayerArmor(player, "1h_sword_01")))
    end
end)
)";

// Two melee weapons, two ranged ones and one armor. The tests need 1h_sword_02 to be missing here,
// as their example of a weapon the player does not own, and guard as an item that is armor and no
// weapon.
constexpr const char* kStartingItems =
    "[testing]\nstartingItems = 1h_sword_01,1h_axe_01,bow_long_01,crossbow_01,guard\n";

struct Report {
    std::uint32_t sequence = 0;
    std::uint8_t weapon = 0;
    std::uint8_t equipped = 0;
    std::uint16_t flags = 0;
    std::uint32_t item = 0;
    // The server does not pass this number on: the sword's 3.0 reaches the viewer as 10.0 and the
    // crossbow's 5.0 as 20.0.
    float kind_value = 0.0f;
};

// Copies the wider fields with memcpy, because an offset such as 11 is not aligned for a four-byte
// value. Bytes 15 to 22 are not written here; the relayed packet must carry a nonzero value there.
// The last field covers bytes 32 to 35, which is why the packet is built with 36.
std::vector<std::uint8_t> equipment_report(const Report& r) {
    std::vector<std::uint8_t> bytes = build_packet(9, 36);
    std::memcpy(bytes.data() + 11, &r.sequence, 4);
    bytes[23] = r.weapon;
    bytes[24] = r.equipped;
    std::memcpy(bytes.data() + 26, &r.flags, 2);
    std::memcpy(bytes.data() + 28, &r.item, 4);
    std::memcpy(bytes.data() + 32, &r.kind_value, 4);
    return bytes;
}

// Plays the client's side of a weapon request: it names the request it answers, whether that was
// accepted, and the melee and ranged weapons now held. Callers pass a higher sequence for each
// report.
void send_weapon_report(TestClient& client, std::uint32_t sequence, std::int64_t request, bool accepted,
                        const std::string& melee, const std::string& ranged) {
    Net::ClientEvent event;
    event.sequence = sequence;
    event.channel = "__qelmp_internal";
    event.event_name = "weaponReport:v1";
    event.arguments = {ScriptValue::from_integer(request), ScriptValue::from_bool(accepted),
                       ScriptValue::from_string(""),       ScriptValue::from_bool(true),
                       ScriptValue::from_string(melee),    ScriptValue::from_string(ranged)};
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
    client.send(bytes);
}

class EquipmentProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript, kStartingItems); }

    std::string id(std::uint32_t player) const { return std::to_string(player); }
};

TEST_F(EquipmentProcess, ReportsAreAcceptedCorrectedOrRefusedAndRelayedToViewers) {
    const std::uint32_t sword = wire_id("1h_sword_01");
    const std::uint32_t axe = wire_id("1h_axe_01");
    const std::uint32_t crossbow = wire_id("crossbow_01");
    const std::uint32_t bow = wire_id("bow_long_01");
    struct Case {
        const char* what;
        Report report;
        bool relayed;
        std::uint8_t weapon, equipped;
        std::uint16_t flags;
        std::uint32_t item;
        float kind_value;
    };
    // The order matters, as each report builds on the ones before. The unowned sword is refused
    // but still uses up sequence 4, so the next report with 4 is dropped as a repeat. The report
    // with no item is answered with the axe, the last weapon accepted. The kind value of 10000.5
    // is refused without using up sequence 6, so the crossbow report can carry 6 again and pass.
    const Case cases[] = {
        {"nothing equipped", {1, 0, 0, 0, 0, 0.0f}, true, 0, 0, 0, 0, 0.0f},
        {"owned sword drawn", {2, 1, 1, 6, sword, 3.0f}, true, 1, 1, 6, sword, 10.0f},
        {"owned axe drawn", {3, 3, 3, 6, axe, 0.0f}, true, 3, 3, 6, axe, 10.0f},
        {"unowned sword", {4, 0, 0, 4, wire_id("1h_sword_02"), 0.0f}, false, 0, 0, 0, 0, 0.0f},
        {"repeated sequence", {4, 0, 0, 4, 0, 0.0f}, false, 0, 0, 0, 0, 0.0f},
        {"no item: the axe", {5, 0, 0, 4, 0, 0.0f}, true, 0, 3, 4, axe, 0.0f},
        {"kind value too large", {6, 8, 8, 6, crossbow, 10000.5f}, false, 0, 0, 0, 0, 0.0f},
        {"crossbow drawn", {6, 8, 8, 6, crossbow, 5.0f}, true, 8, 8, 6, crossbow, 20.0f},
        {"bow drawn", {7, 7, 7, 6, bow, 0.0f}, true, 7, 7, 6, bow, 10.0f},
    };
    std::size_t relayed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t seen_from = vic->packets.size();
        pia->send(equipment_report(c.report));
        if (!c.relayed) {
            // What follows is only relayed once this one was handled (one connection, in order).
            continue;
        }
        ASSERT_TRUE(pump([&] { return !about_from(*vic, 9, pia_id, seen_from).empty(); })) << server->child->output();
        const auto seen = about_from(*vic, 9, pia_id, seen_from);
        ASSERT_EQ(seen.size(), 1u);
        const ReceivedPacket& packet = seen[0];
        EXPECT_EQ(packet.channel, 1);
        EXPECT_EQ(read_at<std::uint32_t>(packet, 11), c.report.sequence);
        EXPECT_EQ(packet.bytes[23], c.weapon);
        EXPECT_EQ(packet.bytes[24], c.equipped);
        EXPECT_EQ(read_at<std::uint16_t>(packet, 26), c.flags);
        EXPECT_EQ(read_at<std::uint32_t>(packet, 28), c.item);
        EXPECT_EQ(read_at<float>(packet, 32), c.kind_value);
        EXPECT_NE(read_at<std::uint64_t>(packet, 15), 0u);
        ++relayed;
    }
    EXPECT_EQ(count_about(*vic, 9, pia_id), relayed);
    EXPECT_EQ(count_about(*pia, 9, pia_id), 0u);  // the sender gets nothing back
    EXPECT_TRUE(output_has("EQUIPMENT_REJECT player=" + id(pia_id) + " item=" + std::to_string(wire_id("1h_sword_02")) +
                           " weapon=0 equipped=0 key=1h_axe_01\n"));
    // The repeated sequence and the oversized kind value are dropped without this log line; only
    // the unowned item is logged.
    EXPECT_EQ(output_count("EQUIPMENT_REJECT"), 1u);

    // The first mode is recorded silently; drawing the bow is one change.
    ASSERT_TRUE(output_has("mode " + id(pia_id) + " crossbow bow\n")) << server->child->output();
    const std::string p = "mode " + id(pia_id) + " ";
    // Sword and axe are both melee, so going from one to the other prints nothing. Putting the axe
    // away gives melee to none, then the crossbow and the bow give the last two lines.
    for (const char* line : {"none melee\n", "melee none\n", "none crossbow\n", "crossbow bow\n"}) {
        EXPECT_EQ(output_count(p + line), 1u) << line << server->child->output();
    }
    EXPECT_EQ(output_count(p), 4u) << server->child->output();
    send_run_step(*pia, 1, "demo", "mode");
    EXPECT_TRUE(output_has("m1 bow\n")) << server->child->output();
}

TEST_F(EquipmentProcess, WeaponRequestsAwaitTheClientAndReturnTheirResults) {
    send_run_step(*pia, 1, "demo", "weapons");
    ASSERT_TRUE(output_has("w2 ")) << server->child->output();
    EXPECT_TRUE(output_has("w0 false false false [] [] \n")) << server->child->output();
    // The upper-case axe code is accepted and kept in lower case. The unowned sword and the armor
    // are refused. getPlayerWeapon already names the bow, though the state line shows no confirmed
    // weapon yet.
    EXPECT_TRUE(output_has("w1 true true true false false bow_long_01\n")) << server->child->output();
    // The axe replaces the pending sword request because both are melee, while the bow is ranged
    // and waits beside the axe. That leaves requests 2 and 3.
    EXPECT_TRUE(output_has("w2 false false false [] [] 2:1h_axe_01,3:bow_long_01\n")) << server->child->output();
    // The superseded sword request reaches the resource on a later pass.
    EXPECT_TRUE(output_has("result " + id(pia_id) + " 1h_sword_01 false superseded 1\n")) << server->child->output();

    // The client is sent all three accepted requests, the superseded sword included, with ids 1 to
    // 3 in the order of the calls. The two refused calls send nothing.
    ASSERT_TRUE(pump([&] { return player_controls(*pia, "demo").size() >= 3; }));
    const auto controls = player_controls(*pia, "demo");
    ASSERT_EQ(controls.size(), 3u);
    const char* codes[] = {"1h_sword_01", "1h_axe_01", "bow_long_01"};
    for (std::size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(controls[i].action, "set_weapon_v2");
        ASSERT_EQ(controls[i].arguments.size(), 2u);
        EXPECT_EQ(controls[i].arguments[0].as_integer(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(controls[i].arguments[1].as_string(), codes[i]);
    }
    EXPECT_TRUE(player_controls(*vic, "demo").empty());

    // A readback naming a weapon the player does not hold changes nothing.
    send_weapon_report(*pia, 1, 2, true, "1h_sword_02", "");
    send_run_step(*pia, 2, "demo", "state");
    EXPECT_TRUE(output_has("w3 false false false [] [] 2:1h_axe_01,3:bow_long_01\n")) << server->child->output();

    send_weapon_report(*pia, 2, 2, true, "1h_axe_01", "");
    EXPECT_TRUE(output_has("result " + id(pia_id) + " 1h_axe_01 true confirmed 2\n")) << server->child->output();
    send_run_step(*pia, 3, "demo", "state");
    EXPECT_TRUE(output_has("w3 true true true [1h_axe_01] [] 3:bow_long_01\n")) << server->child->output();

    // The bow request is never answered.
    EXPECT_TRUE(output_has("result " + id(pia_id) + " bow_long_01 false client-confirmation-timeout 3\n", 12000))
        << server->child->output();
    EXPECT_EQ(output_count("result "), 3u);
}

TEST_F(EquipmentProcess, ArmorIsAppliedAtOnceAndSeenByViewers) {
    const std::size_t seen_from = vic->packets.size();
    send_run_step(*pia, 1, "demo", "armor");
    ASSERT_TRUE(output_has("a1 ")) << server->child->output();
    // Unlike a weapon, armor is set without waiting for the client, so the getter shows guard
    // within the same line. NONE takes the armor off and is accepted, whereas an empty string and
    // a weapon code are refused.
    EXPECT_TRUE(output_has("a1 true guard true [] false false\n")) << server->child->output();
    ASSERT_TRUE(pump([&] { return about_from(*vic, 33, pia_id, seen_from).size() >= 2; }));
    const auto seen = about_from(*vic, 33, pia_id, seen_from);
    // The two refused calls send nothing, so there is exactly one packet for putting guard on and
    // one for taking it off.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bytes[23], 3);  // guard
    EXPECT_EQ(seen[1].bytes[23], 0);
}

}  // namespace
}  // namespace QELMP::Test
