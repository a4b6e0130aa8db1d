// NPC looks, gear and steering in the running server: the owner resource renames its NPC, hides
// its id, arms it, plays an animation, gives it a character's look, a skin colour, armor with a
// preset and kills it; the real test client streaming the NPC gets exactly the packets of each
// change in order, and another resource's setters answer false and send nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "admission/OwnerAndOtherResources.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

constexpr const char* kOwnerScript = R"lua(
local s = tostring
for _, name in ipairs({"onNpcNameChange", "onNpcIdVisibilityChange", "onNpcAppearanceChange",
                       "onNpcEquipmentChange", "onNpcDeath"}) do
    addEventHandler(name, root, function(...)
        local parts = {}
        for i, v in ipairs({...}) do parts[i] = s(v) end
        print("event " .. name .. " " .. table.concat(parts, " "))
    end)
end
local guard
addCommandHandler("look", function(_, _, what)
    if what == "spawn" then
        guard = spawnNpc("Guard", "default", 1, 2, 3)
        print("spawned " .. s(guard))
    elseif what == "where" then
        local at = getPlayerPosition(getPlayers()[1])
        print("where " .. s(at and at.x))
    elseif what == "hide" then
        print("hidden " .. s(setNpcIdVisible(guard, false)) .. " " .. s(setNpcNameplateIdVisible(guard, false)))
    elseif what == "weapon" then
        print("armed " .. s(setNpcWeapon(guard, "1h_axe_01")) .. " " .. getNpcData(guard).weapon)
    elseif what == "anim" then
        print("anim " .. s(startNpcAnim(guard, "CROSSARMS", true)) .. " " .. getNpcData(guard).animation)
    elseif what == "identity" then
        print("identity " .. s(setNpcIdentity(guard, "XARDAS")) .. " " .. getNpcIdentity(guard))
    elseif what == "colour" then
        local c = getNpcSkinColor(guard)
        print("colour " .. s(c) .. " " .. s(setNpcSkinColor(guard, 255, 0, 0)) .. " " .. getNpcSkinColor(guard).r)
    elseif what == "armor" then
        local ok = setNpcArmor(guard, "novice")
        local preset = SetNpcArmorPreset(guard, "medium_1")
        local u = getNpcArmorUpgrades(guard)
        print("armor " .. s(ok) .. " " .. s(preset) .. " " .. u.top .. " " .. u.mid .. " " .. u.bottom ..
              " pieces " .. #getArmorUpgrades("novice"))
    elseif what == "rename" then
        print("renamed " .. s(setNpcName(guard, "  Boss  ")) .. " " .. getNpcData(guard).name)
    elseif what == "kill" then
        print("killed " .. s(setNpcHealth(guard)) .. " " .. getNpcHealth(guard))
    end
end)
)lua";

constexpr const char* kOtherScript = R"lua(
addCommandHandler("meddle", function(_, _, id)
    id = tonumber(id)
    local results = {setNpcName(id, "Thief"), setNpcIdVisible(id, true), setNpcSkin(id, "gomez"),
                     setNpcArmor(id, "guard"), setNpcWeapon(id, ""), setNpcIdentity(id, "gomez"),
                     setNpcSkinColor(id, 0, 0, 255), setNpcArmorPreset(id, "none"), setNpcHealth(id, 0),
                     stopNpcAnim(id), setNpcRotation(id, 90)}
    local parts = {}
    for i, v in ipairs(results) do parts[i] = tostring(v) end
    print("meddled " .. table.concat(parts, " ") .. " identity " .. getNpcIdentity(id))
end)
)lua";

constexpr std::uint32_t kGuard = 2147483648u;

class NpcAppearanceProcess : public OwnerAndOtherResources {
protected:
    void SetUp() override { start(kOwnerScript, kOtherScript, "look where"); }

    std::vector<const ReceivedPacket*> about_guard() const {
        std::vector<const ReceivedPacket*> found;
        for (const ReceivedPacket& packet : pia->packets) {
            if (packet.bytes.size() >= 11 && read_at<std::uint32_t>(packet, 7) == kGuard) found.push_back(&packet);
        }
        return found;
    }
    // Runs the command, waits for its line and for `count` more packets about the NPC, and
    // answers those packets: the next ones after everything the earlier steps expected.
    std::vector<const ReceivedPacket*> step(const std::string& command, const std::string& line, std::size_t count) {
        EXPECT_TRUE(run(command, line)) << server->child->output();
        const std::size_t from = cursor;
        cursor += count;
        pia->wait_until([&] { return about_guard().size() >= cursor; }, 5000);
        const auto all = about_guard();
        if (all.size() < cursor) return {};
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(cursor)};
    }
    static std::vector<std::uint8_t> types(const std::vector<const ReceivedPacket*>& packets) {
        std::vector<std::uint8_t> out;
        for (const ReceivedPacket* p : packets) out.push_back(p->type());
        return out;
    }
    bool printed(const std::string& line) const { return server->child->output().find(line) != std::string::npos; }

    std::size_t cursor = 0;
};

TEST_F(NpcAppearanceProcess, ViewersReceiveEachChangeAndOtherResourcesChangeNothing) {
    using Types = std::vector<std::uint8_t>;
    EXPECT_EQ(types(step("look spawn", "spawned 2147483648", 8)), (Types{4, 64, 16, 32, 3, 53, 57, 36}));

    // Hiding twice: one packet (flags 5) and one event; the second call answers true silently.
    const auto hidden = step("look hide", "hidden true true", 1);
    ASSERT_EQ(types(hidden), Types{57});
    EXPECT_EQ(read_at<std::uint16_t>(*hidden[0], 15), 5);
    EXPECT_EQ(hidden[0]->bytes.size(), 118u);
    const std::string out = server->child->output();
    const std::string event = "event onNpcIdVisibilityChange 2147483648 true false demo";
    ASSERT_NE(out.find(event), std::string::npos) << out;
    EXPECT_EQ(out.find(event, out.find(event) + 1), std::string::npos) << out;

    EXPECT_EQ(types(step("look weapon", "armed true 1h_axe_01", 2)), (Types{9, 48}));
    EXPECT_TRUE(printed("event onNpcEquipmentChange 2147483648  1h_axe_01 demo"));
    // The movement image (the NPC stands still) comes before the action.
    EXPECT_EQ(types(step("look anim", "anim true crossarms", 2)), (Types{3, 63}));

    EXPECT_EQ(types(step("look identity", "identity true xardas", 1)), Types{54});
    const auto coloured = step("look colour", "colour false true 255", 1);
    ASSERT_EQ(types(coloured), Types{64});
    EXPECT_EQ(read_at<std::uint8_t>(*coloured[0], 23) & 1, 1);
    EXPECT_EQ(read_at<std::uint8_t>(*coloured[0], 24), 255);

    // The armor alone, then the preset's three pieces and the movement image.
    const auto armored = step("look armor", "armor true true", 3);
    ASSERT_EQ(types(armored), (Types{33, 33, 3}));
    EXPECT_TRUE(printed("armor true true nov_armor_top_m_01 nov_armor_mid_m_01 nov_armor_bot_l_01 pieces 4"))
        << server->child->output();
    EXPECT_TRUE(printed("event onNpcAppearanceChange 2147483648 armor  novice demo"));
    EXPECT_EQ(read_at<std::uint8_t>(*armored[0], 23), 6);
    EXPECT_EQ(read_at<std::uint8_t>(*armored[0], 35), 0);
    EXPECT_EQ(read_at<std::uint8_t>(*armored[1], 23), 6);
    for (const std::size_t slot : {35, 36, 37}) EXPECT_NE(read_at<std::uint8_t>(*armored[1], slot), 0) << slot;

    // Another resource is refused everything and sends nothing: the next packet is the rename's.
    ASSERT_TRUE(run("meddle 2147483648", "meddled ")) << server->child->output();
    EXPECT_TRUE(printed("meddled false false false false false false false false false false false identity xardas"))
        << server->child->output();
    EXPECT_EQ(types(step("look rename", "renamed true Boss", 1)), Types{32});
    EXPECT_TRUE(printed("event onNpcNameChange 2147483648 Guard Boss demo"));

    ASSERT_TRUE(run("look kill", "killed true 0")) << server->child->output();
    ASSERT_TRUE(pia->wait_until(
        [&] {
            const auto all = about_guard();
            return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, all.size())), all.end(),
                               [](const ReceivedPacket* p) { return p->type() == 36; });
        },
        5000));
    EXPECT_TRUE(pia->wait_until([&] { return printed("event onNpcDeath 2147483648 0"); }, 5000))
        << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
