// Consumables in the running server: Pia drinks a health potion in front of the resource
// "velmar_rp", which commits and finalizes it; her refused requests are answered with their codes
// and a use the resource refuses gives the potion back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

// The tests steer this resource through "run" steps and wait for the lines it prints, so a changed
// print breaks the matching test. The counts in those lines are the named arguments plus the
// variable ones: "commit 27" means 6 named and 21 more. mode starts as "commit"; "refuse" still
// answers the use but passes false, and "ignore" returns without answering.
constexpr const char* kScript = R"(
local s = tostring
local mode = "commit"
addEventHandler("onPlayerConsumableCommitRequested", root, function(player, code, id, seq, token, left, ...)
    print("commit " .. (select("#", ...) + 6) .. " " .. code .. " " .. seq .. " " .. left)
    if mode == "ignore" then return end
    print("use " .. s(completePlayerConsumableUse(player, seq, code, mode == "commit")))
end)
addEventHandler("onPlayerConsumableFinalizeRequested", root, function(player, code, id, seq, token, left, ...)
    local rest = {...}
    local id = rest[#rest]
    -- Answered from a timer: the settlement after the resource tick carries it out.
    setTimer(function()
        print("finalize " .. (#rest + 6) .. " " .. id .. " " .. s(completePlayerConsumableFinalize(player, seq, id, code, true)))
    end, 50, 1)
end)
addEventHandler("onPlayerConsumableDurablySettled", root, function(player, code, id, seq, iseq, token, left, health,
                                                                    max, a, b, change)
    print(string.format("settled %s %d %d %.1f %.1f", code, seq, left, health, change))
end)
addEventHandler("onPlayerConsumableDetachedSnapshot", root, function(player, source, seq, code, ...)
    print("detached " .. (select("#", ...) + 4) .. " " .. seq .. " " .. code)
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "prep" then
        print("prep " .. s(givePlayerItem(player, "itfo_potion_health_01", 2)) .. " " .. s(setPlayerHealth(player, 40)))
    elseif step == "refuse" or step == "ignore" then
        mode = step
        print("mode " .. step)
    elseif step == "args" then
        print("args " .. s(completePlayerConsumableUse(player, 0, "x", true)) ..
              s(completePlayerConsumableUse(player, 1, string.rep("a", 97), true)) ..
              s(completePlayerConsumableFinalize(player, 1, 0, "x", true)) ..
              s(grantPlayerConsumable(player, "STRONG_MANA_POTION", 1)) ..
              s(grantPlayerConsumable(player, "itfo_potion_haste_01", 1)) ..
              s(grantPlayerConsumable(player, "itfo_potion_mana_03", 101)))
    end
end)
)";

const std::uint32_t kPotion = Server::wire_id("itfo_potion_health_01");

// The defaults describe a plain health potion request, so a caller gives the sequence and
// overrides only what it tests. The tests fill it by position, so the field order must stay in
// step with their braces.
struct Request {
    std::uint32_t sequence;
    std::uint32_t item = kPotion;
    std::uint8_t category = 3;
    std::uint32_t player = 0;
    float value = 0.0f;
};

// Writes the fields at fixed byte offsets in the host's byte order. memcpy is used because offsets
// such as 7, 11 and 23 are not aligned for 4-byte values.
std::vector<std::uint8_t> consumable_request(const Request& r) {
    std::vector<std::uint8_t> b = build_packet(29, 40);
    std::memcpy(b.data() + 7, &r.player, 4);
    std::memcpy(b.data() + 11, &r.sequence, 4);
    std::memcpy(b.data() + 23, &r.item, 4);
    b[27] = r.category;
    std::memcpy(b.data() + 28, &r.value, 4);
    return b;
}

// The drinking animation begins (kind 9, state 20, action 5).
std::vector<std::uint8_t> drinking(std::uint32_t sequence) {
    // The last field written covers bytes 87 to 90, so it fits the 92-byte packet. The duration of
    // 2167 ms is what drink_then_request waits out; change the two together.
    std::vector<std::uint8_t> b = build_packet(8, 92);
    std::memcpy(b.data() + 11, &sequence, 4);
    const std::uint32_t duration = 2167;
    std::memcpy(b.data() + 31, &duration, 4);
    b[35] = 9;
    b[36] = 20;
    b[40] = 5;
    const std::uint16_t flags = 3;
    std::memcpy(b.data() + 41, &flags, 2);
    const std::uint32_t category = 3;
    std::memcpy(b.data() + 51, &category, 4);
    const float rate = 1.0f;
    std::memcpy(b.data() + 87, &rate, 4);
    return b;
}

// Copies the value out because the offset may be unaligned. The packet must hold at least offset +
// sizeof(T) bytes, and T must be trivially copyable.
template <class T>
T at(const ReceivedPacket& p, std::size_t offset) {
    T value;
    std::memcpy(&value, p.bytes.data() + offset, sizeof value);
    return value;
}

// Returns copies of the answers to one request in the order the client stored them. Repeated
// answers are kept, which lets the tests count them and take the newest with back().
std::vector<ReceivedPacket> results(const TestClient& client, std::uint32_t sequence) {
    std::vector<ReceivedPacket> found;
    for (const ReceivedPacket& p : client.packets) {
        // The size test comes before the read at offset 11, so a shorter packet is skipped and not
        // read past its end.
        if (p.type() == 30 && p.bytes.size() == 56 && at<std::uint32_t>(p, 11) == sequence) found.push_back(p);
    }
    return found;
}

std::vector<std::int64_t> potion_counts(const TestClient& client) {
    return inventory_set_counts(client, "itfo_potion_health_01");
}

class ConsumableProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript, "[resources]\nautostart = velmar_rp\n", {}, "velmar_rp"); }

    // Gives two potions and sets health to 40. The later figures build on this: one potion left
    // and 90 health after a drink that heals 50.
    void prepare() {
        send_run_step(*pia, ++sequence, "velmar_rp", "prep");
        ASSERT_TRUE(output_has("prep true true\n")) << server->child->output();
    }

    // Starts a drink and lets its animation run out (2167 + 250 ms) before the request goes out.
    void drink_then_request(std::uint32_t interaction, std::uint32_t request) {
        pia->send(drinking(interaction));
        // The condition is never true, so pump runs for the whole 2800 ms, 383 ms more than the
        // 2417 ms the animation needs.
        pump([] { return false; }, 2800);
        pia->send(consumable_request({request}));
    }

    // Waits for an answer and returns the newest one, or an empty packet if none came. EXPECT is
    // used because ASSERT cannot be used in a function that returns a value.
    ReceivedPacket answer(std::uint32_t request) {
        EXPECT_TRUE(pump([&] { return !results(*pia, request).empty(); })) << server->child->output();
        const auto found = results(*pia, request);
        return found.empty() ? ReceivedPacket{} : found.back();
    }

    // Numbers the "run" steps only; drinks and consumable requests carry their own numbers. It is
    // raised before each send, so the first step is 1.
    std::uint32_t sequence = 0;
};

TEST_F(ConsumableProcess, DrunkPotionIsCommittedFinalizedAndSettled) {
    prepare();
    drink_then_request(1, 1);
    // Settlement comes last, after the script's 50 ms timer has answered the finalize request.
    // Once this line is there, the earlier lines can be looked up in the output without more
    // waiting.
    ASSERT_TRUE(output_has("settled itfo_potion_health_01 1 1 90.0 50.0\n", 8000)) << server->child->output();
    const ReceivedPacket settled = answer(1);
    // answer gives an empty packet on a timeout, so the size is checked before the bytes are read.
    ASSERT_EQ(settled.bytes.size(), 56u);
    EXPECT_EQ(settled.bytes[28], 1);  // settled
    EXPECT_EQ(settled.bytes[29], 0);
    EXPECT_EQ(at<std::uint16_t>(settled, 30), 1);
    EXPECT_FLOAT_EQ(at<float>(settled, 32), 90.0f);
    EXPECT_FLOAT_EQ(at<float>(settled, 48), 50.0f);
    const std::string out = server->child->output();
    EXPECT_NE(out.find("commit 27 itfo_potion_health_01 1 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("use true\n"), std::string::npos) << out;
    // Six named and 14 further arguments make 20; the 1 is the id that the script takes from the
    // last of them.
    EXPECT_NE(out.find("finalize 20 1 true\n"), std::string::npos) << out;
    ASSERT_FALSE(potion_counts(*pia).empty());
    EXPECT_EQ(potion_counts(*pia).back(), 1);
}

TEST_F(ConsumableProcess, RefusedRequestsGetTheirCodesAndARefusedUseReturnsThePotion) {
    prepare();
    struct Case {
        const char* what;
        Request request;
        int code;
    };
    // Order matters: the last row reuses sequence 3 with the value 1.0 in place of NAN, so the
    // earlier row must already have been answered. No drink has been started yet, which is what
    // the code 12 row relies on.
    const Case cases[] = {
        {"another player's id", {1, kPotion, 3, vic_id}, 1},
        {"sequence 0", {0}, 2},
        {"a float that is not finite", {3, kPotion, 3, 0, NAN}, 3},
        {"an unknown item", {4, Server::wire_id("itfo_nothing")}, 4},
        {"an item that cannot be used", {5, Server::wire_id("itfo_potion_haste_01")}, 13},
        {"the wrong category", {6, kPotion, 4}, 14},
        {"no drink running", {7}, 12},
        {"the stored sequence with changed contents", {3, kPotion, 3, 0, 1.0f}, 2},
    };
    for (const Case& c : cases) {
        // Sequence 3 is answered twice, so waiting for any answer would accept the old one. Its
        // count is 0 before the first send and 1 before the second.
        const std::size_t before = results(*pia, c.request.sequence).size();
        pia->send(consumable_request(c.request));
        ASSERT_TRUE(pump([&] { return results(*pia, c.request.sequence).size() > before; })) << c.what;
        const ReceivedPacket got = results(*pia, c.request.sequence).back();
        EXPECT_EQ(got.bytes[28], 0) << c.what;
        EXPECT_EQ(got.bytes[29], c.code) << c.what;
    }
    // The same request again gets the identical stored answer.
    const ReceivedPacket first = results(*pia, 4).back();
    pia->send(consumable_request({4, Server::wire_id("itfo_nothing")}));
    // One answer came from the table above and one from this repeat, and the whole packets are
    // compared byte for byte.
    ASSERT_TRUE(pump([&] { return results(*pia, 4).size() == 2; })) << server->child->output();
    EXPECT_EQ(results(*pia, 4).back().bytes, first.bytes);

    send_run_step(*pia, ++sequence, "velmar_rp", "args");
    // Only the fourth call succeeds. Sequence 0, a code of 97 characters, id 0, the haste potion
    // and an amount of 101 are turned down.
    EXPECT_TRUE(output_has("args falsefalsefalsetruefalsefalse\n")) << server->child->output();
    send_run_step(*pia, ++sequence, "velmar_rp", "refuse");
    // The mode must be in force before the drink, or the commit handler would still accept the
    // use.
    ASSERT_TRUE(output_has("mode refuse\n")) << server->child->output();
    drink_then_request(2, 8);
    const ReceivedPacket refused = answer(8);
    EXPECT_EQ(refused.bytes[29], 15);
    EXPECT_EQ(at<std::uint16_t>(refused, 30), 2);
    // "use true" tells that the call was accepted, although the script passed false to refuse the
    // use.
    EXPECT_TRUE(output_has("use true\n")) << server->child->output();
    ASSERT_FALSE(potion_counts(*pia).empty());
    EXPECT_EQ(potion_counts(*pia).back(), 2);

    // A use nobody decided is reported detached when its player leaves.
    send_run_step(*pia, ++sequence, "velmar_rp", "ignore");
    ASSERT_TRUE(output_has("mode ignore\n")) << server->child->output();
    drink_then_request(3, 9);
    // The count is already 1 here though nobody has decided the use. Waiting for this line also
    // makes sure the use is pending before the player disconnects.
    ASSERT_TRUE(output_has("commit 27 itfo_potion_health_01 9 1\n")) << server->child->output();
    pia->disconnect();
    EXPECT_TRUE(output_has("detached 22 9 itfo_potion_health_01\n")) << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
