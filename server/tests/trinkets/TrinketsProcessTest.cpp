// Trinkets in the running server: once a resource gives a ring a resistance, a real test client
// reports the trinkets it shows, the server answers with its state, adds the accepted ring to the
// effective stats the player and a viewer see, and empties a slot whose ring the player loses.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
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

constexpr std::uint32_t kRing = Server::wire_id("itat_ring_fire_01");
constexpr std::uint32_t kTalisman = Server::wire_id("itat_amulet_ulu_talisman");
constexpr std::size_t kResistanceFire = 8;

constexpr const char* kScript = R"(
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "ring" then
        print("ring " .. tostring(setItemStats("itat_ring_fire_01", {resistanceFire = 25})))
    elseif step == "stronger" then
        print("stronger " .. tostring(setItemStats("itat_ring_fire_01", {resistanceFire = 40})))
    elseif step == "give" then
        print("give " .. tostring(giveItem(player, "itat_ring_fire_01", 1)))
    elseif step == "take" then
        print("take " .. tostring(removePlayerItem(player, "itat_ring_fire_01", 1)))
    end
end)
)";

constexpr const char* kStartingItems = "[testing]\nstartingItems = itat_ring_fire_01,itat_amulet_ulu_talisman\n";

using Slots = std::array<std::uint32_t, 3>;

std::string slots_text(const Slots& slots, const char* separator) {
    return std::to_string(slots[0]) + separator + std::to_string(slots[1]) + separator + std::to_string(slots[2]);
}

std::string state_document(std::uint32_t revision, std::uint32_t sequence, const Slots& slots) {
    return "{\"schema\":1,\"revision\":" + std::to_string(revision) + ",\"sequence\":" + std::to_string(sequence) +
           ",\"slots\":[" + slots_text(slots, ",") + "]}";
}

std::vector<std::string> states(const TestClient& client) {
    std::vector<std::string> found;
    for (const Net::ClientEvent& event : received_events(client, "core", "qel:trinkets:state:v1")) {
        found.push_back(event.arguments.size() == 1 ? event.arguments[0].as_string() : "?");
    }
    return found;
}

float fire_resistance(const ReceivedPacket& snapshot) {
    float value = 0.0f;
    std::memcpy(&value, snapshot.bytes.data() + 31 + 4 * kResistanceFire, sizeof value);
    return value;
}

class TrinketsProcess : public DemoResourcePair {
protected:
    void SetUp() override {
        start(kScript, kStartingItems);
        step("ring", "ring true");
        // Every player gets its trinkets handled, from the empty state.
        ASSERT_TRUE(pump([&] { return !states(*pia).empty() && !states(*vic).empty(); })) << server->child->output();
        EXPECT_EQ(states(*pia), std::vector<std::string>{state_document(1, 0, {})});
    }

    void step(const char* name, const std::string& line) {
        send_run_step(*pia, ++event_sequence, "demo", name);
        ASSERT_TRUE(output_has(line + "\n")) << server->child->output();
    }

    void report(std::uint32_t revision, std::uint32_t sequence, const Slots& slots) {
        const std::string text = "{\"schema\":1,\"revision\":" + std::to_string(revision) +
                                 ",\"sequence\":" + std::to_string(sequence) + ",\"slots\":[" + slots_text(slots, ",") +
                                 "]}";
        send_client_event(*pia, ++event_sequence, "qel_trinkets", "qel:trinkets:observe:v1",
                          {Server::ScriptValue::from_string(text)});
    }

    std::string line(unsigned accepted, std::uint32_t revision, const Slots& slots) {
        return "[trinkets] player=" + std::to_string(pia_id) + " accepted=" + std::to_string(accepted) +
               " revision=" + std::to_string(revision) + " slots=" + slots_text(slots, ",") + "\n";
    }

    // Waits until the latest snapshot about Pia at Pia and at Vic, from the given packet counts on,
    // shows `fire` (another change may send a snapshot of its own first).
    void expect_fire(std::size_t pia_from, std::size_t vic_from, float fire) {
        const auto latest = [&](const auto& client, std::size_t from) {
            const auto about = about_from(client, 16, pia_id, from);
            return about.empty() ? -1.0f : fire_resistance(about.back());
        };
        EXPECT_TRUE(pump([&] { return latest(*pia, pia_from) == fire && latest(*vic, vic_from) == fire; }))
            << "player " << latest(*pia, pia_from) << ", viewer " << latest(*vic, vic_from) << "\n"
            << server->child->output();
    }

    // A script step that answers "<step> true" and makes the server send `state` and a snapshot
    // showing `fire`, unasked.
    void step_sends_state(const char* name, const std::string& state, float fire) {
        const std::size_t pia_from = pia->packets.size();
        const std::size_t vic_from = vic->packets.size();
        step(name, std::string(name) + " true");
        ASSERT_TRUE(pump([&] { return states(*pia).back() == state; })) << states(*pia).back();
        expect_fire(pia_from, vic_from, fire);
    }

    std::uint32_t event_sequence = 0;
};

TEST_F(TrinketsProcess, ReportsAreCheckedAndTheAcceptedRingRaisesTheEffectiveResistance) {
    struct Answer {
        unsigned accepted;
        std::uint32_t revision;
        Slots slots;
    };
    struct Case {
        const char* what;
        std::uint32_t revision;
        std::uint32_t sequence;
        Slots slots;
        std::optional<Answer> answer;  // none: dropped without a word
    };
    const Case cases[] = {
        {"the same ring twice, one held", 1, 1, {kRing, kRing, 0}, Answer{0, 1, {}}},
        {"a ring as the amulet", 1, 2, {0, 0, kRing}, std::nullopt},
        {"the talisman as a ring", 1, 3, {kTalisman, 0, 0}, std::nullopt},
        {"the talisman as the amulet", 1, 4, {0, 0, kTalisman}, Answer{1, 2, {0, 0, kTalisman}}},
        {"an old revision takes its sequence", 1, 5, {kRing, 0, kTalisman}, Answer{0, 2, {0, 0, kTalisman}}},
        {"the same sequence again", 2, 5, {kRing, 0, kTalisman}, std::nullopt},
        {"the ring in slot 0", 2, 6, {kRing, 0, kTalisman}, Answer{1, 3, {kRing, 0, kTalisman}}},
    };
    std::vector<std::string> expected = states(*pia);
    std::size_t pia_from = 0, vic_from = 0;
    for (const Case& c : cases) {
        pia_from = pia->packets.size();
        vic_from = vic->packets.size();
        report(c.revision, c.sequence, c.slots);
        if (!c.answer) continue;
        ASSERT_TRUE(output_has(line(c.answer->accepted, c.answer->revision, c.answer->slots)))
            << c.what << server->child->output();
        // A refused report is answered with the unchanged state.
        expected.push_back(state_document(c.answer->revision, c.sequence, c.answer->slots));
        ASSERT_TRUE(pump([&] { return states(*pia).size() >= expected.size(); })) << c.what;
        EXPECT_EQ(states(*pia), expected) << c.what;  // nothing came of the dropped ones before it
    }
    EXPECT_EQ(output_count("[trinkets] player="), 4u) << server->child->output();
    expect_fire(pia_from, vic_from, 25.0f);

    // A worn ring that changes again is applied again, with the last report's sequence.
    step_sends_state("stronger", state_document(3, 6, {kRing, 0, kTalisman}), 40.0f);

    // With a second ring held, both ring slots count.
    step("give", "give true");
    pia_from = pia->packets.size();
    vic_from = vic->packets.size();
    report(3, 7, {kRing, kRing, kTalisman});
    ASSERT_TRUE(output_has(line(1, 4, {kRing, kRing, kTalisman}))) << server->child->output();
    expect_fire(pia_from, vic_from, 80.0f);

    // Losing one of the two empties the second slot and sends the new state unasked.
    step_sends_state("take", state_document(5, 0, {kRing, 0, kTalisman}), 40.0f);
}

TEST_F(TrinketsProcess, APlayerAdmittedAfterTheChangeHasItsTrinketsHandledFromTheStart) {
    std::unique_ptr<TestClient> ada = server->join("Ada");
    EXPECT_EQ(states(*ada), std::vector<std::string>{state_document(1, 0, {})});
}

}  // namespace
}  // namespace QELMP::Test
