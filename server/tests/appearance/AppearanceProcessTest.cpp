// Looks in the running server: a real test client asks for armor and upgrade slots with type 33
// and a resource changes its skin, body, head and customization; the client and a player who
// sees it receive every change. The players start out holding a few items (a test setting),
// since scripts cannot give items yet.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "relay/RelayClients.h"
#include "support/ArmorRequest.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::about;
using RelayTest::about_from;
using RelayTest::count_about;
using RelayTest::read_at;

// Runs the server as a child process and checks each change of a player's looks in two places: the
// lines in the server's output and the packets that Pia, who is changed, and the viewer `vic`
// receive. Armor is requested by packet; the other looks are changed by this script, whose "run"
// event picks a step and prints the result of every call under a short tag such as "k1". Each test
// notes the packet counts before it acts, so that packets from joining are left out. It then waits
// for the last tag of its step before reading the earlier ones.
constexpr const char* kScript = R"(
local s = tostring
for _, name in ipairs({"onPlayerSkinChange", "onPlayerBodyChange", "onPlayerFaceChange", "onPlayerHeadChange"}) do
    addEventHandler(name, root, function(id, old, new, resource)
        print("event " .. name .. " " .. s(id) .. " " .. old .. " " .. new .. " " .. resource)
    end)
end
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "skin" then
        print("k1 " .. s(getPlayerSkin(player)) .. " " .. s(setPlayerSkin(player, "SATURAS")) .. " " .. s(getPlayerSkin(player)))
        print("k2 " .. s(setPlayerSkin(player, "nameless_hero")) .. " " .. s(setPlayerSkin(player, "nameless_hero")) ..
              " " .. s(getPlayerSkin(player)) .. " " .. s(setPlayerSkin(player, "nobody")))
    elseif step == "identity" then
        print("i1 " .. s(getPlayerIdentity(player)) .. " " .. s(setPlayerIdentity(player, "xardas")) .. " " ..
              s(getPlayerIdentity(player)) .. " " .. s(getPlayerFace(player)))
        print("i2 " .. s(setPlayerIdentity(player, "male_01")) .. " " .. s(setPlayerIdentity(player, "hero")) .. " " ..
              s(setPlayerBody(player, "male_01")) .. " " .. s(getPlayerIdentity(player)) .. " " .. s(getPlayerHead(player)))
        print("i3 " .. s(setPlayerHead(player, string.rep("a", 49))) .. " " .. s(setPlayerHead(player, "head 01")) ..
              " " .. s(setPlayerHead(player, "HEAD_01")) .. " " .. s(getPlayerHead(player)))
    elseif step == "colour" then
        print("c1 " .. s(getPlayerSkinColor(player)) .. " " .. s(setPlayerSkinColor(player, 255, 0, 0)) .. " " ..
              s(setPlayerSkinColor(player, 255, 0, 0)) .. " " .. s(setPlayerSkinColor(player, 255.5, 0, 0)))
        local c = getPlayerSkinColor(player)
        print("c2 " .. c.r .. " " .. c.g .. " " .. c.b)
        print("t1 " .. s(SetPlayerTattoo(player, "GURU")) .. " " .. s(getPlayerTattoo(player)) .. " " ..
              s(setPlayerTattoo(player, "dragon")) .. " " .. #GetPlayerTattooNames(1, 2))
    end
end)
)";

// Ownership is checked against these items: they cover armor 3 with slots 13 and 7, which is
// accepted below, while a value of 1 in the third slot is refused.
constexpr const char* kStartingItems = "[testing]\nstartingItems = guard,grd_armor_top_h_01,grd_armor_mid_h_01\n";

class AppearanceProcess : public DemoResourcePair {
protected:
    // Every test gets a freshly started server, so revisions and looks begin at their defaults
    // each time.
    void SetUp() override { start(kScript, kStartingItems); }

    // Builds the whole log line, newline included, so that a match fixes every field. `expected`
    // is the revision the client sent and `actual` the one the server holds after deciding: a
    // commit on revision 1 logs expected=1 actual=2. `canonical` stays 0 in the refusals here,
    // even when armor 3 was asked for.
    std::string decision(const char* verdict, std::uint32_t seq, unsigned armor, unsigned canonical, unsigned expected,
                         unsigned actual, unsigned owned, const char* reason) {
        return std::string("APPEARANCE_") + verdict + " player=" + std::to_string(pia_id) +
               " seq=" + std::to_string(seq) + " armorIndex=" + std::to_string(armor) +
               " canonicalIndex=" + std::to_string(canonical) + " expected=" + std::to_string(expected) +
               " actual=" + std::to_string(actual) + " owned=" + std::to_string(owned) + " reason=" + reason +
               " suppressed=0\n";
    }
};

TEST_F(AppearanceProcess, ArmorRequestsAreCheckedThenCommittedToRequesterAndViewer) {
    // One request that must be refused, the line it must log, and whether the client hears of it.
    struct Refusal {
        ArmorRequest request;
        std::string line;
        bool answered;  // with the stored packet, client_ack 0
    };
    // An index into the packet list; `about_from` looks only at packets from here on.
    const std::size_t pia_from = pia->packets.size();
    const Refusal refusals[] = {
        // Malformed requests take no sequence: the next one may use 1 again.
        {{1, 0, 1}, decision("REJECT", 1, 0, 0, 1, 1, 1, "index-flags"), false},
        {{1, 3, 0}, decision("REJECT", 1, 3, 0, 1, 1, 1, "index-flags"), false},
        {{1, 3, 1, 1, {12, 0, 0}}, decision("REJECT", 1, 3, 0, 1, 1, 0, "upgrade-slots"), false},
        {{1, 3, 1, 5}, decision("REJECT", 1, 3, 0, 5, 1, 1, "revision"), true},
        {{2, 3, 1, 1, {0, 0, 1}}, decision("REJECT", 2, 3, 0, 1, 1, 0, "ownership"), true},
    };
    // Running total of the answers due so far. After an unanswered request it does not grow, so
    // the wait below ends at once.
    std::size_t answers = 0;
    for (const Refusal& refusal : refusals) {
        pia->send(armor_request(pia_id, refusal.request));
        // Waiting for the log line first means that the server has decided on this request before
        // the next one is sent.
        ASSERT_TRUE(output_has(refusal.line)) << refusal.line << server->child->output();
        answers += refusal.answered ? 1 : 0;
        ASSERT_TRUE(pump([&] { return about_from(*pia, 33, pia_id, pia_from).size() >= answers; }));
    }
    const auto refused = about_from(*pia, 33, pia_id, pia_from);
    // The exact count shows that the three malformed requests got no answer; the waits in the loop
    // only set a lower bound.
    ASSERT_EQ(refused.size(), 2u);
    for (const ReceivedPacket& answer : refused) {
        // Refusals confirm nothing and change nothing: acknowledgement 0 at offset 31, revision
        // still 1 at 27 and armor index still 0 at 23.
        EXPECT_EQ(read_at<std::uint32_t>(answer, 31), 0u);
        EXPECT_EQ(read_at<std::uint32_t>(answer, 27), 1u);
        EXPECT_EQ(answer.bytes[23], 0);
    }

    const std::size_t own_from = pia->packets.size();
    const std::size_t seen_from = vic->packets.size();
    // Sequence 3, armor 3, based on revision 1, with slots 13, 7 and 0. Sequences 1 and 2 were
    // used by the two answered refusals.
    pia->send(armor_request(pia_id, {3, 3, 1, 1, {13, 7, 0}}));
    ASSERT_TRUE(output_has(decision("ACCEPT", 3, 3, 3, 1, 2, 1, "commit"))) << server->child->output();
    // Waits for type 16 because it follows type 33: once it is there, the state packet has arrived
    // too.
    ASSERT_TRUE(pump([&] {
        return !about_from(*pia, 16, pia_id, own_from).empty() && !about_from(*vic, 16, pia_id, seen_from).empty();
    })) << server->child->output();
    for (TestClient* client : {pia.get(), vic.get()}) {
        const std::size_t from = client == pia.get() ? own_from : seen_from;
        const auto state = about_from(*client, 33, pia_id, from);
        ASSERT_EQ(state.size(), 1u);
        const ReceivedPacket& packet = state[0];
        // The three slot bytes start at offset 35 and end the packet: 35 + 3 = 38.
        EXPECT_EQ(packet.bytes.size(), 38u);
        EXPECT_EQ(packet.channel, 1);
        EXPECT_EQ(read_at<std::uint32_t>(packet, 11), 2u);
        EXPECT_EQ(read_at<std::uint32_t>(packet, 27), 2u);
        // Only the requester gets its own sequence back; the viewer's copy carries 0, so the two
        // packets are not byte for byte the same.
        EXPECT_EQ(read_at<std::uint32_t>(packet, 31), client == pia.get() ? 3u : 0u);
        EXPECT_EQ(packet.bytes[23], 3);
        EXPECT_EQ(packet.bytes[24], 1);
        EXPECT_EQ(std::vector<std::uint8_t>(packet.bytes.begin() + 35, packet.bytes.end()),
                  (std::vector<std::uint8_t>{13, 7, 0}));
        // The state comes before the snapshot, which carries the guard armor's edge resistance.
        std::size_t state_at = 0, snapshot_at = 0;
        // Keeps the index of the one type 33 packet and of the first type 16 packet, with 0
        // meaning that none was found yet. A later snapshot must not replace the first, or the
        // order check would pass too easily.
        for (std::size_t i = from; i < client->packets.size(); ++i) {
            if (about(client->packets[i], 33, pia_id)) state_at = i;
            if (about(client->packets[i], 16, pia_id) && snapshot_at == 0) snapshot_at = i;
        }
        EXPECT_LT(state_at, snapshot_at);
        // The seventh float of the values that start at offset 31: 31 + 4 * 6 = 55.
        EXPECT_EQ(read_at<float>(client->packets[snapshot_at], 31 + 4 * 6), 10.0f);
    }

    // The same armor and slots again: answered with the stored packet, no new revision.
    const std::size_t again_from = pia->packets.size();
    // The request has to name revision 2, which the commit above produced; the old revision would
    // be refused.
    pia->send(armor_request(pia_id, {4, 3, 1, 2, {13, 7, 0}}));
    ASSERT_TRUE(output_has(decision("ACCEPT", 4, 3, 3, 2, 2, 1, "unchanged"))) << server->child->output();
    ASSERT_TRUE(pump([&] { return !about_from(*pia, 33, pia_id, again_from).empty(); }));
    // Copied, because the list it is taken from is a temporary that ends with this statement.
    const ReceivedPacket same = about_from(*pia, 33, pia_id, again_from)[0];
    EXPECT_EQ(read_at<std::uint32_t>(same, 27), 2u);
    // The acknowledgement moves on to 4 although the revision stays at 2, so the client can tell
    // that this request was handled.
    EXPECT_EQ(read_at<std::uint32_t>(same, 31), 4u);
}

TEST_F(AppearanceProcess, SkinChangesAreSentEveryTimeAndRaisedOnChange) {
    const std::size_t pia_from = pia->packets.size();
    const std::size_t vic_from = vic->packets.size();
    send_run_step(*pia, 1, "demo", "skin");
    // "k2" is the last line the step prints, so "k1" is in the output as well once it appears.
    ASSERT_TRUE(output_has("k2 ")) << server->child->output();
    EXPECT_TRUE(output_has("k1 default true saturas\n")) << server->child->output();
    // Setting "nameless_hero" reads back as "default"; setting it again still returns true, and
    // the unknown name "nobody" returns false.
    EXPECT_TRUE(output_has("k2 true true default false\n")) << server->child->output();
    const std::string id = std::to_string(pia_id);
    EXPECT_TRUE(output_has("event onPlayerSkinChange " + id + " default saturas demo\n"));
    EXPECT_TRUE(output_has("event onPlayerSkinChange " + id + " saturas default demo\n"));
    const std::string out = server->child->output();
    // Searches after the second event for a third one: repeating the current skin raises nothing.
    EXPECT_EQ(out.find("event onPlayerSkinChange", out.find("saturas default demo") + 1), std::string::npos);

    ASSERT_TRUE(pump([&] {
        return about_from(*pia, 53, pia_id, pia_from).size() >= 3 && about_from(*vic, 53, pia_id, vic_from).size() >= 3;
    }));
    const auto own = about_from(*pia, 53, pia_id, pia_from);
    // Three successful calls give three packets, the repeated skin included; the refused name
    // sends none.
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].bytes.size(), 27u);
    EXPECT_EQ(read_at<std::uint32_t>(own[0], 11), 2u);
    EXPECT_EQ(own[0].bytes[23], 1);  // saturas
    EXPECT_EQ(read_at<std::uint16_t>(own[0], 25), 1);
    // The number at offset 11 rises with each packet, 2, 3 and 4, even when the skin is the same.
    EXPECT_EQ(read_at<std::uint32_t>(own[2], 11), 4u);
    EXPECT_EQ(own[2].bytes[23], 0);
    // This packet has no part that depends on the receiver, so both clients get equal bytes.
    EXPECT_EQ(about_from(*vic, 53, pia_id, vic_from)[0].bytes, own[0].bytes);
}

TEST_F(AppearanceProcess, IdentityBodyAndHeadFollowTheirNameLists) {
    const std::size_t vic_from = vic->packets.size();
    send_run_step(*pia, 1, "demo", "identity");
    ASSERT_TRUE(output_has("i3 ")) << server->child->output();
    EXPECT_TRUE(output_has("i1 default true xardas xardas\n")) << server->child->output();
    // "male_01" is refused as an identity but accepted as a body. With that body and the head of
    // xardas the player no longer matches one identity, so `getPlayerIdentity` gives false.
    EXPECT_TRUE(output_has("i2 false false true false xardas\n")) << server->child->output();
    // A head name of 49 letters and one with a space are refused; "HEAD_01" is accepted and read
    // back in lower case.
    EXPECT_TRUE(output_has("i3 false false true head_01\n")) << server->child->output();
    const std::string id = std::to_string(pia_id);
    const std::string out = server->child->output();
    // One call of `setPlayerIdentity` raises three events, which must come in the order body,
    // face, head.
    const std::size_t body = out.find("event onPlayerBodyChange " + id + " default xardas demo\n");
    const std::size_t face = out.find("event onPlayerFaceChange " + id + " default xardas demo\n");
    const std::size_t head = out.find("event onPlayerHeadChange " + id + " default xardas demo\n");
    ASSERT_NE(body, std::string::npos) << out;
    EXPECT_LT(body, face);
    EXPECT_LT(face, head);
    // Needed on its own: a missing head gives `npos`, the largest value, and would pass the
    // comparison above.
    EXPECT_NE(head, std::string::npos);

    // xardas, then male_01 with the head kept, then head_01.
    ASSERT_TRUE(pump([&] { return about_from(*vic, 54, pia_id, vic_from).size() >= 3; }));
    const auto seen = about_from(*vic, 54, pia_id, vic_from);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].bytes.size(), 28u);
    EXPECT_EQ(seen[0].bytes[23], 74);
    EXPECT_EQ(seen[0].bytes[24], 76);  // the head index is the body index + 2
    EXPECT_EQ(read_at<std::uint16_t>(seen[0], 26), 5);
    EXPECT_EQ(seen[1].bytes[23], 75);  // male_01
    EXPECT_EQ(seen[1].bytes[24], 76);
    EXPECT_EQ(seen[2].bytes[24], 1);
}

TEST_F(AppearanceProcess, SkinColourAndTattooAreWrittenOnlyWhenChanged) {
    // Type 64 is also sent on joining, so counting must start after that packet.
    const std::size_t pia_from = pia->packets.size();
    const std::size_t vic_from = vic->packets.size();
    send_run_step(*pia, 1, "demo", "colour");
    ASSERT_TRUE(output_has("t1 ")) << server->child->output();
    // No colour is set at first, which reads as false. Setting the same red twice returns true
    // both times, while 255.5 is refused because it is not a whole number.
    EXPECT_TRUE(output_has("c1 false true true false\n")) << server->child->output();
    EXPECT_TRUE(output_has("c2 255 0 0\n")) << server->child->output();
    // "GURU" is matched without regard to case, and the refused "dragon" leaves the tattoo as it
    // was.
    EXPECT_TRUE(output_has("t1 true guru false 12\n")) << server->child->output();

    // The colour once, then the tattoo.
    ASSERT_TRUE(pump([&] {
        return about_from(*pia, 64, pia_id, pia_from).size() >= 2 && about_from(*vic, 64, pia_id, vic_from).size() >= 2;
    }));
    // The condition never holds, so this simply services the clients for 200 ms; a packet wrongly
    // sent for the repeated colour would arrive in that time and break the exact counts below.
    pump([] { return false; }, 200);
    const auto seen = about_from(*vic, 64, pia_id, vic_from);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(about_from(*pia, 64, pia_id, pia_from).size(), 2u);
    EXPECT_EQ(seen[0].bytes.size(), 31u);
    // Revision 2 for the colour and 3 for the tattoo: the repeated colour used up no revision in
    // between.
    EXPECT_EQ(read_at<std::uint32_t>(seen[0], 11), 2u);
    EXPECT_EQ(seen[0].bytes[23], 1);
    EXPECT_EQ(std::vector<std::uint8_t>(seen[0].bytes.begin() + 24, seen[0].bytes.begin() + 27),
              (std::vector<std::uint8_t>{255, 0, 0}));
    EXPECT_EQ(read_at<std::uint32_t>(seen[1], 11), 3u);
    // Byte 23 is 1 while only the colour is set and 3 once the tattoo is set as well.
    EXPECT_EQ(seen[1].bytes[23], 3);
    EXPECT_EQ(read_at<std::uint16_t>(seen[1], 27), 9);  // guru
}

}  // namespace
}  // namespace QELMP::Test
