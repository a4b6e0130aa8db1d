// Item type stats in the running server: two resources change item types, a real test client
// and a late joiner receive the documents, the wearer of a changed armor gets its snapshot again,
// a stopped resource's items are freed and sent again, client reports reach the scripts, and a
// joined client too old for item stats blocks every change.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "protocol/clientevents/ClientEvent.h"
#include "relay/RelayClients.h"
#include "support/ArmorRequest.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::about_from;

// Each resource answers a step with one line "<resource> <step> <results...>".
constexpr const char* kScript = R"(
local function say(step, ...)
    local parts = {}
    for i, v in ipairs({...}) do parts[i] = tostring(v) end
    print(RESOURCE .. " " .. step .. " " .. table.concat(parts, " "))
end
local function result(ok, err, rev) return tostring(ok) .. "/" .. err .. "/" .. rev end
local steps = {
    sword = function()
        local changed = result(setItemStats("ITMW_1H_SWORD_01", {damage = 25, damageEdge = 20}))
        local s = getItemStats("itmw_1h_sword_01")
        return changed, s.item, s.owner, s.revision, s.effective.damage, s.effective.damageEdge
    end,
    weight = function() return result(setItemStats("itmw_1h_sword_01", {weight = 3})) end,
    reset = function() return result(resetItemStats("itmw_1h_sword_01")), result(resetItemStats("itmw_1h_sword_01")) end,
    rules = function()
        local apple = getItemStats("itfo_apple")
        return apple.effective.periodicTicks, apple.effective.periodicHealth,
            result(setItemStats("itfo_apple", {periodicHealth = 0})),
            result(setItemStats("itfo_apple", {mass = 0.001})),
            result(setItemStats("bow_long_01", {projectileRange = 0.01})),
            result(setItemStats("itfo_apple", {Weight = 1})),
            result(setItemStats("itfo_apple", {weight = "1"})),
            result(setItemStats("itfo_apple", 5)),
            result(setItemStatsBatch({itfo_apple = {weight = 1}, ITFO_APPLE = {weight = 2}})),
            result(setItemStats("itmw_1h_sword_02", {criticalMultiplier = 2}))
    end,
    ring = function()
        local definitions, count = getItemStatDefinitions("itat_ring_magic_01"), 0
        for _ in pairs(definitions) do count = count + 1 end
        return count, tostring(definitions.bonusToughness), definitions.resistanceFire.writable,
            definitions.weight.writable, result(setItemStats("itat_ring_magic_01", {resistanceFire = 5}))
    end,
    armor = function() return result(setItemStats("guard", {resistanceEdge = 50})) end,
    vigour = function() return result(setItemStats("guard", {bonusHealth = 20})) end,
    npc = function()
        local guard = spawnNpc("Guard", "default", 1, 2, 0)
        return guard, setNpcArmor(guard, "guard")
    end,
    profile = function()
        local profile, items = getItemStatsProfile(), {}
        for item in pairs(profile) do items[#items + 1] = item end
        table.sort(items)
        return #getItemTypes(), table.concat(items, ",")
    end,
}
addEvent("run", true)
-- Every resource hears the step; it names the resource that answers.
addEventHandler("run", root, function(player, text)
    local who, step = text:match("^(%w+):(%w+)$")
    if who == RESOURCE and steps[step] then say(step, steps[step]()) end
end)
addEventHandler("onPlayerItemStatsReport", root, function(id, item, revision, ok, reason)
    say("report", id, item, revision, ok, reason)
end)
)";

// Two resources are needed to try the ownership of an item type. The guard armor is a starting
// item so that a client can put it on and then be the wearer of a changed armor.
constexpr const char* kConfig = "[resources]\nautostart = demo,other\n[testing]\nstartingItems = guard\n";

// Writes the same script for both resources, with one line in front that sets RESOURCE. The script
// compares that name with the one in the step it hears, so without the line neither resource would
// know which steps to answer.
void write_resources(TestSupport::ServerFolder& folder) {
    for (const char* name : {"demo", "other"}) {
        const std::filesystem::path dir = folder.dir() / "resources" / name;
        TestSupport::write_file(dir / "scripts.xml",
                                "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
        TestSupport::write_file(dir / "server.lua", std::string("RESOURCE = \"") + name + "\"\n" + kScript);
    }
}

// Returns the JSON texts in order of arrival. An event with a wrong number of arguments becomes
// "?" instead of being left out, so it still counts and the comparisons of the text fail.
std::vector<std::string> documents(const TestClient& client) {
    std::vector<std::string> found;
    for (const Net::ClientEvent& event : received_events(client, "core", "qel:itemTypeStats:v1")) {
        found.push_back(event.arguments.size() == 1 ? event.arguments[0].as_string() : "?");
    }
    return found;
}

// The stats are 4-byte floats from byte 31 on, so stat 6 is read at 31 + 4 * 6 = 55. Copying the
// bytes avoids reading a float at an address that is not aligned for it. The caller must pass a
// packet that reaches that far.
float stat_of(const ReceivedPacket& snapshot, std::size_t stat) {
    float value = 0.0f;
    std::memcpy(&value, snapshot.bytes.data() + 31 + 4 * stat, sizeof value);
    return value;
}

// Holds one server per test and the list of clients to service. The tests work in rounds: step
// sends an event and waits for the printed answer, then pump waits for the packets that follow
// from it.
class ItemStatsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<RunningServer>(write_resources, kConfig);
        ASSERT_TRUE(server->ready) << server->child->output();
    }

    // The null checks matter when SetUp failed before the server or its process existed. A server
    // that does not end with exit code 0 fails the test.
    void TearDown() override {
        if (server && server->child) {
            EXPECT_EQ(server->quit(), 0) << server->child->output();
        }
    }

    // The clients are serviced in here, so packets arrive during a pump and not while a test is
    // merely comparing. The condition is tested before the deadline, so one that already holds
    // returns true at once; otherwise the default gives up after 5 seconds.
    bool pump(const std::function<bool()>& done, int timeout_ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (TestClient* client : clients) client->service(1);
        }
        return true;
    }

    // Searches the output from its beginning, so a text printed by an earlier step matches at
    // once. Expected lines therefore have to differ from those that came before.
    bool output_has(const std::string& text) {
        return pump([&] { return server->child->output().find(text) != std::string::npos; });
    }

    // The caller owns the client and clients keeps a bare pointer, so the client must stay alive
    // until the last pump of the test.
    std::unique_ptr<TestClient> join(const std::string& name) {
        std::unique_ptr<TestClient> client = server->join(name);
        clients.push_back(client.get());
        return client;
    }

    // Asks `resource` for one step and waits for its line.
    void step(TestClient& client, const char* resource, const char* name, const std::string& expected) {
        // For demo and sword the event text is demo:sword, which both resources hear and demo
        // answers. The wait is for the complete line with its line break, so an extra result fails
        // too. A failed assertion leaves step but not the test that called it.
        send_run_step(client, ++sequence, resource, std::string(resource) + ":" + name);
        ASSERT_TRUE(output_has(std::string(resource) + " " + name + " " + expected + "\n")) << server->child->output();
    }

    void send_report(TestClient& client, const std::string& text) {
        Net::ClientEvent event;
        // Reports and steps draw on one counter, as both are sent as numbered client events.
        event.sequence = ++sequence;
        event.channel = "qel_item_stats";
        event.event_name = "qel:itemTypeStats:report:v1";
        event.arguments = {Server::ScriptValue::from_string(text)};
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
        client.send(bytes);
    }

    std::unique_ptr<RunningServer> server;
    std::vector<TestClient*> clients;
    std::uint32_t sequence = 0;
};

// One revision counter runs across the item types, and refused or empty changes do not move it:
// sword 1, reset 2, weight 3, bow 4, ring 5, armor 6, stop 7. A step that is added or moved here
// changes the expected numbers after it.
TEST_F(ItemStatsProcess, ResourcesChangeItemTypesAndClientsLearnEveryChange) {
    std::unique_ptr<TestClient> pia = join("Pia");
    const std::uint32_t pia_id = RunningServer::own_id(*pia);
    ASSERT_NE(pia_id, 0u);

    // The effective damage is the sum of the kinds: the edge override replaces the scaled edge.
    step(*pia, "demo", "sword", "true//1 itmw_1h_sword_01 demo 1 20 20");
    ASSERT_TRUE(pump([&] { return documents(*pia).size() == 1; })) << server->child->output();
    // The document holds the overrides as they were given, damage 25 included, and not the
    // effective 20 that the script reads back.
    EXPECT_EQ(documents(*pia)[0],
              R"({"item":"itmw_1h_sword_01","revision":1,"schema":1,"values":{"damage":25.0,"damageEdge":20.0}})");

    // The resource that changed an item type owns all of it, so even a property it did not touch
    // is closed to the other. The refusal reports the unchanged revision 1.
    step(*pia, "other", "weight", "false/owned-by-another-resource/1");
    // The first reset empties the values and gives up the ownership, which lets the other resource
    // in next. The second has nothing to reset and still succeeds, at the same revision 2.
    step(*pia, "demo", "reset", "true//2 true//2");
    step(*pia, "other", "weight", "true//3");
    // Five calls make three documents: neither the refused change nor the second reset sends one.
    ASSERT_TRUE(pump([&] { return documents(*pia).size() == 3; })) << server->child->output();
    EXPECT_EQ(documents(*pia)[1], R"({"item":"itmw_1h_sword_01","revision":2,"schema":1,"values":{}})");
    EXPECT_EQ(documents(*pia)[2], R"({"item":"itmw_1h_sword_01","revision":3,"schema":1,"values":{"weight":3.0}})");

    // The apple's 3 ticks make a periodic health of 0 inconsistent. The bow is the one change that
    // passes and moves the revision from 3 to 4. An unknown property, a text for a number or a 5
    // in place of a table answers with revision 0, while the other refusals answer with the
    // current revision. The batch fails because both spellings name the same item.
    step(*pia, "demo", "rules",
         "3 1 false/inconsistent-periodic-effect/3 false/invalid-value/3 true//4 false/unknown-property/0 "
         "false/number-required/0 false/property-table-required/0 false/duplicate-item-property/4 "
         "false/unsupported-property/4");
    // The missing bonusToughness prints as nil, which shows that the definitions list just the
    // properties this item type has.
    step(*pia, "demo", "ring", "16 nil true true true//5");

    // The armor Pia wears changes: her snapshot comes again with the new resistance.
    const std::size_t before_request = pia->packets.size();
    pia->send(armor_request(pia_id, {1, 3, 1, 1}));
    ASSERT_TRUE(pump([&] {
        return !about_from(*pia, 33, pia_id, before_request).empty() &&
               !about_from(*pia, 16, pia_id, before_request).empty();
    })) << server->child->output();
    const std::size_t before_armor = pia->packets.size();
    step(*pia, "demo", "armor", "true//6");
    ASSERT_TRUE(pump([&] { return !about_from(*pia, 16, pia_id, before_armor).empty(); })) << server->child->output();
    EXPECT_EQ(stat_of(about_from(*pia, 16, pia_id, before_armor).back(), 6), 50.0f);  // edge resistance
    // A profile lists the item types its own resource has changed, so the sword, now held by the
    // other, is absent. The script changed guard and bow_long_01, and they appear here as
    // grd_armor and itrw_bow_long_01.
    step(*pia, "demo", "profile", "915 grd_armor,itat_ring_magic_01,itrw_bow_long_01");

    // A late joiner gets one document for every item type that has values.
    std::unique_ptr<TestClient> vic = join("Vic");
    // Four are the three item types of demo and the sword of the other resource.
    ASSERT_TRUE(pump([&] { return documents(*vic).size() == 4; })) << server->child->output();
    std::size_t rings = 0;
    // The ring's document is looked for at any position, so the test does not depend on the order
    // of the four.
    for (const std::string& document : documents(*vic)) {
        rings += document == R"({"item":"itat_ring_magic_01","revision":5,"schema":1,"values":{"resistanceFire":5.0}})";
    }
    EXPECT_EQ(rings, 1u);

    // Reports: the current revision raises the event once per {revision, ok}; an older one or a
    // malformed report raises nothing.
    const std::string report =
        R"([{"item":"itmw_1h_sword_01","revision":3,"ok":true,"reason":"native-fields-applied"}])";
    send_report(*pia, report);
    send_report(*pia, report);
    send_report(*pia, R"([{"item":"itmw_1h_sword_01","revision":2,"ok":false,"reason":"native-apply-failed"}])");
    // This one reports success together with a reason of failure and must raise nothing, although
    // its revision is current. The next has ok false, a new pair with revision 3, so it does raise
    // the event.
    send_report(*pia, R"([{"item":"itmw_1h_sword_01","revision":3,"ok":true,"reason":"native-apply-failed"}])");
    send_report(*pia, R"([{"item":"itmw_1h_sword_01","revision":3,"ok":false,"reason":"native-apply-failed"}])");
    const std::string raised = " report " + std::to_string(pia_id) + " itmw_1h_sword_01 3 ";
    // This report was sent last, so once its line is out the earlier ones have been handled and
    // the count below is final.
    ASSERT_TRUE(output_has("demo" + raised + "false native-apply-failed\n")) << server->child->output();
    const std::string output = server->child->output();
    std::size_t count = 0;
    // Searching on from at + 1 finds the next match instead of the same one again.
    for (std::size_t at = output.find("demo" + raised); at != std::string::npos;
         at = output.find("demo" + raised, at + 1))
        ++count;
    // Two of the five reports raise the event: revision 3 with true and revision 3 with false.
    EXPECT_EQ(count, 2u) << output;
    // Both resources hear a report, whichever of them owns the item.
    EXPECT_NE(output.find("other" + raised + "true native-fields-applied\n"), std::string::npos);

    // Stopping demo frees its three items and sends them again, without values.
    const std::size_t before_stop = documents(*vic).size();
    server->child->console("stop demo");
    ASSERT_TRUE(pump([&] { return documents(*vic).size() == before_stop + 3; })) << server->child->output();
    for (std::size_t i = before_stop; i < before_stop + 3; ++i) {
        // The three documents share revision 7, because stopping a resource counts as one change
        // even when it frees three item types.
        EXPECT_NE(documents(*vic)[i].find(R"("revision":7,"schema":1,"values":{}})"), std::string::npos)
            << documents(*vic)[i];
    }
    // The sword belongs to the other resource, so its values outlive the stop of demo.
    step(*pia, "other", "profile", "915 itmw_1h_sword_01");
}

TEST_F(ItemStatsProcess, AJoinedClientTooOldForItemStatsBlocksEveryChange) {
    // Built by hand, because the handshake has to be edited to state the lower feature level.
    auto old = std::make_unique<TestClient>(server->folder.gamePort, "Old");
    TestClient::Edits edits;
    edits.hello = [](HelloFields& hello) { hello.feature_level = 8; };
    old->run_handshake(edits, {}, 5000);
    // Without this entry pump would not service the client, and the waits below would run out.
    clients.push_back(old.get());
    // The packet of type 64 serves as the sign that the client is in, so the step is not sent too
    // early.
    ASSERT_TRUE(pump([&] { return old->count_type(64) > 0; })) << server->child->output();
    // Revision 0 shows that nothing has changed in this run. The old client's own event still
    // reaches the script; it is the change that is blocked.
    step(*old, "demo", "weight", "false/connected-client-does-not-support-item-stats/0");
    EXPECT_TRUE(documents(*old).empty());
}

TEST_F(ItemStatsProcess, AnNpcWearingAChangedArmorIsSentAgainToItsViewer) {
    std::unique_ptr<TestClient> pia = join("Pia");
    RelayTest::Walker walk;
    // The position puts Pia a short way from where the NPC is spawned, at 1, 2, 0, so that she
    // becomes its viewer.
    walk.report(*pia, 0.0f, 0.0f, 0.0f);
    constexpr std::uint32_t kGuard = 0x80000000u;  // the run's first NPC
    step(*pia, "demo", "npc", std::to_string(kGuard) + " true");
    ASSERT_TRUE(pump([&] { return !about_from(*pia, 4, kGuard, 0).empty(); })) << server->child->output();

    // The mark is taken after the NPC was first seen, so its first appearance cannot pass for the
    // packets that the stat change must cause.
    const std::size_t before = pia->packets.size();
    step(*pia, "demo", "vigour", "true//1");
    // Movement of the NPC may also arrive on another channel, and that does not count. A packet on
    // channel 1 is what shows the NPC being sent again.
    const auto reliable_movement = [&] {
        for (const ReceivedPacket& packet : about_from(*pia, 3, kGuard, before)) {
            if (packet.channel == 1) return true;
        }
        return false;
    };
    ASSERT_TRUE(pump(reliable_movement)) << server->child->output();
    EXPECT_TRUE(pump([&] { return !about_from(*pia, 36, kGuard, before).empty(); })) << "no life state";
}

}  // namespace
}  // namespace QELMP::Test
