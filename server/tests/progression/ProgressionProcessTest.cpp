// Progression in the running server: a resource reads and changes a real test client's stats,
// skills and guild, and the client and a player who sees it receive the changes; the client's
// own snapshot requests are answered or refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "relay/RelayClients.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using RelayTest::about;
using RelayTest::about_from;
using RelayTest::read_at;

constexpr const char* kScript = R"(
local s = tostring
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "writes" then
        print("w1 " .. s(setPlayerStat(player, "MAX_HEALTH", 0)) .. " " .. s(getPlayerBaseStat(player, "max_health")))
        print("w2 " .. s(setPlayerLevel(player, 5000)) .. " " .. s(getPlayerLevel(player)))
        print("w3 " .. s(getPlayerStat(player, "oxygen")) .. " " .. s(addPlayerStat(player, "oxygen", 7)) .. " " ..
              s(getPlayerStat(player, "oxygen")))
        print("w4 " .. s(setPlayerStat(player, "health", 0/0)) .. " " .. s(setPlayerStat(player, "health ", 5)) .. " " ..
              s(setPlayerStat(player, "health", "5")))
        print("w5 " .. s(givePlayerExperience(player, -10)) .. " " .. s(getPlayerExperience(player)))
    elseif step == "skills" then
        print("c1 " .. s(setPlayerMagicCircle(player, 2.6)))
        local skills, on = getPlayerProgression(player).skills, {}
        for _, n in ipairs({"c0", "camateur", "c1", "c2", "c3", "c4", "c5", "c6"}) do
            if skills[n] then on[#on + 1] = n end
        end
        print("c2 " .. table.concat(on, ",") .. " circle " .. s(getPlayerMagicCircle(player)))
        print("c3 " .. s(setPlayerMagicCircle(player, 7)) .. " " .. s(getPlayerMagicCircle(player)))
        print("g1 " .. s(setPlayerGuild(player, "GUARD")) .. " " .. s(getPlayerGuild(player)) .. " " ..
              s(setPlayerGuild(player, "king")))
        print("k1 " .. s(setPlayerSkill(player, "Sneak", true)) .. " " .. s(getPlayerSkill(player, "sneak")) .. " " ..
              s(getPlayerSkill(player, "flying")))
    elseif step == "lists" then
        local body, face, identity = getPlayerBodyNames(), getPlayerFaceNames(), getPlayerIdentityNames()
        local same, prefix = #body == #face, #identity == 75
        for i = 1, #body do same = same and body[i] == face[i] end
        for i = 1, #identity do prefix = prefix and identity[i] == body[i] end
        local fresh = getPlayerStatNames()
        fresh[1] = "changed"
        print("counts " .. #getPlayerStatNames() .. " " .. #getPlayerSkillNames() .. " " .. #getPlayerRuneNames() .. " " ..
              #getPlayerConsumableNames() .. " " .. #getPlayerArmorNames() .. " " .. #getPlayerSkinNames() .. " " ..
              #body .. " " .. #getPlayerHeadNames() .. " " .. #getPlayerWeaponNames() .. " " ..
              #getPlayerRangedWeaponNames() .. " " .. #getPlayerAmmunitionNames())
        print("lists same " .. s(same) .. " prefix " .. s(prefix) .. " fresh " .. getPlayerStatNames()[1] .. " skin " ..
              getPlayerSkinNames()[2] .. " guild " .. getPlayerGuildNames()[14])
        local limits = getPlayerStatLimits("OXYGEN_CRITICAL_LEVEL_PERCENT")
        print("limits " .. limits.minimum .. " " .. limits.maximum .. " " .. s(getPlayerStatLimits("nope")))
    end
end)
)";

std::vector<std::uint8_t> progression_request(std::uint32_t sequence, std::uint8_t kind, std::uint16_t entry,
                                              float value) {
    std::vector<std::uint8_t> bytes = build_packet(14, 27);
    std::memcpy(bytes.data() + 11, &sequence, 4);
    std::memcpy(bytes.data() + 19, &entry, 2);
    bytes[21] = kind;
    std::memcpy(bytes.data() + 23, &value, 4);
    return bytes;
}

class ProgressionProcess : public DemoResourcePair {
protected:
    void SetUp() override {
        start(kScript, "", [this] {
            sam = server->join("Sam");  // never moves, so nobody sees it
            sam_id = RunningServer::own_id(*sam);
            bystanders.push_back(sam.get());
        });
    }

    std::unique_ptr<TestClient> sam;
    std::uint32_t sam_id = 0;
};

TEST_F(ProgressionProcess, ScriptWritesReachPlayerAndViewerAsSnapshots) {
    const std::size_t pia_from = pia->packets.size();
    const std::size_t vic_from = vic->packets.size();
    send_run_step(*pia, 1, "demo", "writes");
    ASSERT_TRUE(output_has("w5 ")) << server->child->output();
    for (const char* line :
         {"w1 true 1\n", "w2 true 1000\n", "w3 false true 7\n", "w4 false false false\n", "w5 true 0\n"}) {
        EXPECT_TRUE(output_has(line)) << line << server->child->output();
    }
    // Four writes succeeded: max_health, level, oxygen, experience.
    ASSERT_TRUE(pump([&] {
        return about_from(*vic, 16, pia_id, vic_from).size() >= 4 && about_from(*pia, 16, pia_id, pia_from).size() >= 4;
    })) << server->child->output();
    const auto own = about_from(*pia, 16, pia_id, pia_from);
    const auto seen = about_from(*vic, 16, pia_id, vic_from);
    ASSERT_EQ(own.size(), 4u);
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(own[i].bytes.size(), 521u);
        EXPECT_EQ(own[i].channel, 1);
        EXPECT_EQ(own[i].bytes[284], 6);
        EXPECT_EQ(own[i].bytes, seen[i].bytes);
        if (i > 0) {
            EXPECT_EQ(read_at<std::uint32_t>(own[i], 11), read_at<std::uint32_t>(own[i - 1], 11) + 1);
        }
    }
    EXPECT_EQ(read_at<float>(own[1], 285 + 4 * 24), 1000.0f);  // level
    EXPECT_TRUE(about_from(*sam, 16, pia_id, 0).empty());
}

TEST_F(ProgressionProcess, SkillsGuildAndCircleTravelAsValuePackets) {
    const std::size_t vic_from = vic->packets.size();
    send_run_step(*pia, 1, "demo", "skills");
    ASSERT_TRUE(output_has("k1 ")) << server->child->output();
    for (const char* line :
         {"c1 true\n", "c2 c3 circle 3\n", "c3 false 3\n", "g1 true guard false\n", "k1 true true false\n"}) {
        EXPECT_TRUE(output_has(line)) << line << server->child->output();
    }
    // Eight circle skills, the guild and sneak.
    ASSERT_TRUE(pump([&] { return about_from(*vic, 15, pia_id, vic_from).size() >= 10; })) << server->child->output();
    const auto seen = about_from(*vic, 15, pia_id, vic_from);
    ASSERT_EQ(seen.size(), 10u);
    const ReceivedPacket& guild = seen[8];
    EXPECT_EQ(guild.bytes.size(), 39u);
    EXPECT_EQ(read_at<std::uint16_t>(guild, 27), 4);
    EXPECT_EQ(guild.bytes[29], 2);
    EXPECT_EQ(guild.bytes[30], 3);
    EXPECT_EQ(read_at<float>(guild, 31), 4.0f);
    EXPECT_EQ(read_at<std::uint32_t>(seen[9], 11), read_at<std::uint32_t>(guild, 11) + 1);
}

TEST_F(ProgressionProcess, ClientRequestsAreRefusedOrAnsweredWithSnapshots) {
    std::size_t from = pia->packets.size();
    pia->send(progression_request(1, 0, 0, 10.0f));
    const std::string line = "PROGRESSION_REJECT player=" + std::to_string(pia_id) +
                             " request=1 kind=0 entry=0 reason=server-authoritative\n";
    ASSERT_TRUE(output_has(line)) << server->child->output();
    ASSERT_TRUE(pump([&] { return !about_from(*pia, 16, pia_id, from).empty(); }));

    from = pia->packets.size();
    pia->send(progression_request(2, 0, 0, -2000000.0f));
    pia->send(progression_request(3, 3, 0, 0.0f));
    ASSERT_TRUE(pump([&] { return !about_from(*pia, 16, vic_id, from).empty(); })) << server->child->output();
    pump([] { return false; }, 200);
    EXPECT_EQ(about_from(*pia, 16, pia_id, from).size(), 1u);  // the resend, nothing for request 2
    EXPECT_EQ(about_from(*pia, 16, vic_id, from).size(), 1u);
    EXPECT_TRUE(about_from(*pia, 16, sam_id, from).empty());
    EXPECT_EQ(server->child->output().find("request=2 "), std::string::npos);
}

TEST_F(ProgressionProcess, CatalogListsAndLimits) {
    send_run_step(*pia, 1, "demo", "lists");
    ASSERT_TRUE(output_has("limits ")) << server->child->output();
    EXPECT_TRUE(output_has("counts 59 71 27 92 26 33 155 77 103 26 2\n")) << server->child->output();
    EXPECT_TRUE(output_has("lists same true prefix true fresh alcohol skin saturas guild guru\n"))
        << server->child->output();
    EXPECT_TRUE(output_has("limits 0 100 nil\n")) << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
