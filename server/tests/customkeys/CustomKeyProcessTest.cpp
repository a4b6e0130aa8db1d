// Custom keys in the running server: a resource "keys" defines a key, real test clients receive
// its definition document and acknowledge it, and from then on the key can be given, picked up
// and dropped, its drops are seen, and the keyring lists it; a stopped resource's key reaches
// every client again as inactive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "inventory/WorldItemPackets.h"
#include "relay/RelayClients.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using nlohmann::json;
using RelayTest::read_at;

// Runs a real server with one Lua resource and checks the custom key protocol from the clients'
// side. The fixture starts the resource from the inline script; a test then triggers one named
// step at a time through Pia, and the script prints a marked line such as "d1" or "g1" that the
// test waits for. The helper functions pick the key's drops, JSON documents and inventory counts
// out of the packets a client has received. The tests are order-bound: definition,
// acknowledgement, giving and pick-up each build on the server state that the step before left.
constexpr const char* kResource = "keys";
// The full item code is "ck:", the resource name and the id given to registerKeyDefinition, here
// "gate_key". The script repeats it as its own KEY literal and the expected JSON repeats its
// parts, so a rename has to touch all three.
constexpr const char* kKey = "ck:keys:gate_key";
// Pia and Vic run at this level. The first test joins another client at 11, one lower, and that
// alone is enough for the definition to be refused.
constexpr std::uint32_t kKeyClientLevel = 12;

// Each branch of the "run" handler is one step, and its print mark is what the tests search for.
// The drop handler completes the drop itself and prints the result, so a drop line ends in the
// value of completeWorldItemDrop. In "options" the try calls gather their answers in call order
// into one line; the first eight are refused and only the last one defines "spare".
constexpr const char* kScript = R"(
local s = tostring
local KEY = "ck:keys:gate_key"
addEventHandler("onPlayerQuit", root, function(player) print("quit " .. s(player)) end)
addEventHandler("onPlayerKeyDefinitionReady", root, function(player, item) print("ready " .. s(player) .. " " .. item) end)
addEventHandler("onWorldItemPickup", root, function(id, player, code, count)
    print("picked " .. s(id) .. " " .. code .. " " .. s(count))
end)
addEventHandler("onWorldItemDrop", root, function(id, player, code, count)
    print("dropped " .. s(id) .. " " .. code .. " " .. s(count) .. " " .. s(completeWorldItemDrop(player, id, true)))
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "define" then
        local item, reason = registerKeyDefinition("gate_key", {name = "Gate key"})
        print("d1 " .. s(item) .. " [" .. s(reason) .. "]")
    elseif step == "options" then
        local r = {}
        local function try(options)
            local item, reason = registerKeyDefinition("spare", options)
            r[#r + 1] = s(item) .. "/" .. s(reason)
        end
        try("name")
        try({[1] = "x"})
        try({Name = "x"})
        try({name = 5})
        try({name = "x", weight = "1"})
        try({name = "x", value = 2.5})
        try({name = "x", value = 2000000})
        try({name = "x", maxStack = 5000})
        try({name = "Spare", weight = 0.25})
        print("o1 " .. table.concat(r, " "))
        local d = getKeyDefinition("ck:keys:spare")
        print("o2 " .. d.item .. " " .. d.id .. " " .. d.owner .. " " .. d.name .. " [" .. d.description .. "] " ..
              d.model .. " " .. s(d.value) .. " " .. s(d.maxStack) .. " " .. s(d.weight) .. " " .. d.revision ..
              " " .. s(d.wireId) .. " " .. s(getKeyDefinition("CK:KEYS:SPARE")))
        print("o3 " .. table.concat(getKeyDefinitions(), ",") .. " " .. table.concat(getKeyDefinitions("keys"), ",") ..
              " " .. table.concat(getKeyDefinitions(5), ",") .. " " .. #getKeyDefinitions("other") .. " " ..
              table.concat(getKeyModels(), ","))
    elseif step == "give" then
        print("g1 " .. s(givePlayerItem(player, KEY)))
    elseif step == "spawn" then
        print("s1 " .. s(spawnItem(player, KEY)))
    end
end)
)";

// The world item drop images of the key item that the client received.
std::vector<ReceivedPacket> key_drops(const TestClient& client) {
    std::vector<ReceivedPacket> found;
    for (const ReceivedPacket& packet : client.packets) {
        // The type is tested first, so offset 27 is read only in packets of type 49. The item is
        // compared by its wire id, computed from the same key text that the server uses.
        if (packet.type() == 49 && read_at<std::uint32_t>(packet, 27) == Server::wire_id(kKey)) found.push_back(packet);
    }
    return found;
}

// The JSON documents of one "core" client event that the client received.
std::vector<json> documents(const TestClient& client, const std::string& event) {
    // Arrival order is kept, because the tests take the first entry as the earliest document and
    // back() as the newest.
    std::vector<json> found;
    for (const Net::ClientEvent& received : received_events(client, "core", event)) {
        // An event with another number of arguments is skipped, which shows up later as a missing
        // document. Malformed JSON makes parse throw and so fails the test.
        if (received.arguments.size() == 1) found.push_back(json::parse(received.arguments[0].as_string()));
    }
    return found;
}

// Collects the totals that the server set for the key, oldest first. They are absolute counts and
// not changes, so the last one is what the client now believes it holds.
std::vector<std::int64_t> key_counts(const TestClient& client) {
    std::vector<std::int64_t> counts;
    for (const PlayerControl& control : player_controls(client, "core")) {
        // The size check stands before the two argument reads, so a control with fewer arguments
        // is passed over and not indexed out of range.
        if (control.action == "inventory_set" && control.arguments.size() == 2 &&
            control.arguments[0].as_string() == kKey) {
            counts.push_back(control.arguments[1].as_integer());
        }
    }
    return counts;
}

// Adds the key script and its two messages to the paired-client fixture. Pia triggers the steps
// and acknowledges the key; Vic gets the same definitions but sends no acknowledgement, which
// makes him the check that nothing leaks to such a client.
class CustomKeyProcess : public DemoResourcePair {
protected:
    void SetUp() override {
        // Assigned before start(), so that the level is already in place while the fixture is
        // brought up.
        feature_level = kKeyClientLevel;
        start(kScript, std::string("[resources]\nautostart = ") + kResource + "\n", {}, kResource);
    }

    // Sends the step as Pia, so the script's player argument is Pia and items are given to her or
    // spawned for her. It does not wait for the script; the caller has to wait for the printed
    // line.
    void run(const char* step) { send_run_step(*pia, ++step_, kResource, step); }
    // Epoch and revision are parameters so that a test can send wrong pairs as well as the right
    // one. The item and "ok" stay fixed, so a refusal comes from the pair or from the number of
    // attempts.
    void ack(TestClient& client, std::uint64_t epoch, std::uint64_t revision) {
        const std::string text = json{{"epoch", epoch}, {"revision", revision}, {"item", kKey}, {"ok", true}}.dump();
        send_client_event(client, ++step_, "qel_custom_keys", "qel:customKeys:ready:v1",
                          {Server::ScriptValue::from_string(text)});
    }

    // Shared by run() and ack() and raised before each send, so the first message carries 1 and no
    // number is used twice within a test.
    std::uint32_t step_ = 0;
};

TEST_F(CustomKeyProcess, ADefinedKeyIsDeliveredAcknowledgedAndThenHeldSeenAndListed) {
    // A joined client that knows no custom keys blocks every definition until it leaves.
    std::unique_ptr<TestClient> old = server->join("Old", 11);
    // A non-zero id shows that the join is complete. Without it the definition could run before
    // this client counts as connected, and would not be refused.
    ASSERT_NE(RunningServer::own_id(*old), 0u);
    // The list takes a raw pointer while the unique_ptr keeps ownership, so the entry is removed
    // again below once the client has left.
    bystanders.push_back(old.get());
    run("define");
    ASSERT_TRUE(output_has("d1 nil [connected-player-needs-custom-key-client-update]\n")) << server->child->output();
    const std::uint32_t old_id = RunningServer::own_id(*old);
    old->disconnect();
    // The quit line proves that the server has processed the departure. Defining the key right
    // after disconnect() could still meet the old client and be refused again.
    ASSERT_TRUE(output_has("quit " + std::to_string(old_id) + "\n")) << server->child->output();
    bystanders.clear();

    // The same step is repeated unchanged. The refused attempt must have left nothing behind,
    // since the id is still free and the document below carries revision 1.
    run("define");
    ASSERT_TRUE(output_has("d1 " + std::string(kKey) + " []\n")) << server->child->output();
    ASSERT_TRUE(pump([&] {
        return !documents(*pia, "qel:customKeys:definition:v1").empty() &&
               !documents(*vic, "qel:customKeys:definition:v1").empty();
    })) << server->child->output();
    const json definition = documents(*pia, "qel:customKeys:definition:v1").at(0);
    // The whole text is compared, which works because the JSON library writes object keys in
    // sorted order without spaces. Only the name was given, so the other options are defaults. The
    // weight is 0.1 stored as a 32-bit float and widened to a double. The epoch belongs to the
    // connection, hence Pia's own tag.
    EXPECT_EQ(definition.dump(),
              R"({"active":true,"epoch":)" + std::to_string(RunningServer::mechanism_tag(*pia)) +
                  R"(,"id":"gate_key","options":{"description":"","maxStack":99,"model":"cavalorn_key",)"
                  R"("name":"Gate key","value":0,"weight":0.10000000149011612},"owner":"keys",)"
                  R"("revision":1,"schema":1})");
    const std::uint64_t epoch = definition.at("epoch").get<std::uint64_t>();
    // The first bad acknowledgement uses epoch - 1, which on an unsigned zero would wrap to the
    // largest value.
    ASSERT_NE(epoch, 0u);

    // Not yet acknowledged: the key is not given and its drop is shown to nobody.
    run("give");
    ASSERT_TRUE(output_has("g1 false\n")) << server->child->output();
    run("spawn");
    // The spawn itself succeeds although no client is shown the item. This is the live drop that
    // Pia receives after her acknowledgement.
    ASSERT_TRUE(output_has("s1 true\n")) << server->child->output();

    // Sixteen refused acknowledgements, among them the previous connection's epoch and an unsent
    // revision, make the good seventeenth one refused too.
    ack(*pia, epoch - 1, 1);
    ack(*pia, epoch, 2);
    // Two refused acknowledgements came before, so these fourteen bring the total to sixteen.
    for (int i = 0; i < 14; ++i) ack(*pia, epoch + 1000, 1);
    ack(*pia, epoch, 1);
    run("give");
    // One "g1 false" is already in the output from the earlier give, so a plain search would
    // succeed at once. Counting to two waits for the new answer.
    ASSERT_TRUE(pump([&] { return output_count("g1 false\n") == 2; })) << server->child->output();
    // The space after the id keeps a longer number from matching, as "ready 1" would be found in
    // "ready 12".
    EXPECT_EQ(server->child->output().find("ready " + std::to_string(pia_id) + " "), std::string::npos);

    // The condition is false on purpose: the call runs for its full time-out and its result is
    // ignored.
    pump([] { return false; }, 1100);  // a new window
    ack(*pia, epoch, 1);
    ASSERT_TRUE(output_has("ready " + std::to_string(pia_id) + " " + kKey + "\n")) << server->child->output();
    // The client learns its count of the key and gets the key's live drop through its bootstrap.
    ASSERT_TRUE(pump([&] { return !key_counts(*pia).empty() && key_drops(*pia).size() == 1; }))
        << server->child->output();
    // Exactly one count, zero, has arrived: the two refused gives sent no inventory update.
    EXPECT_EQ(key_counts(*pia), (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(key_drops(*vic).empty());

    run("give");
    ASSERT_TRUE(output_has("g1 true\n")) << server->child->output();
    ASSERT_TRUE(pump([&] {
        const auto rings = documents(*pia, "qel:doors:keyring:v1");
        return !rings.empty() && rings.back().at("keys") == json::array({Server::wire_id(kKey)});
    })) << server->child->output();
    // Read again because the list inside the waiting lambda is gone once it returns.
    const auto rings = documents(*pia, "qel:doors:keyring:v1");
    EXPECT_EQ(rings.front().dump(), R"({"epoch":)" + std::to_string(epoch) + R"(,"keys":[],"revision":1})");
    // Revisions count up by one per keyring document, so with two documents the newest has
    // revision 2. A skipped or repeated number fails here.
    EXPECT_EQ(rings.back().at("revision"), rings.size());

    // The key is picked up and dropped; the drop goes to the key's resource and Vic never sees it.
    const ReceivedPacket spawned = key_drops(*pia).at(0);
    // Offset 7 holds the drop's 64-bit id, which the script must print back in its "picked" line;
    // the 32-bit value at offset 15 is handed on unchanged.
    pia->send(pickup(pia_id, 1, read_at<std::uint64_t>(spawned, 7), read_at<std::uint32_t>(spawned, 15)));
    ASSERT_TRUE(output_has("picked " + std::to_string(read_at<std::uint64_t>(spawned, 7)) + " " + kKey + " 1\n"))
        << server->child->output();
    pia->send(drop_request(pia_id, 1, kKey, 1, 2));
    // The new drop's id is not known here, so the match begins after it. The ending " 1 true"
    // cannot come from the "picked" line, which stops after the count.
    ASSERT_TRUE(output_has(std::string(" ") + kKey + " 1 true\n")) << server->child->output();
    ASSERT_TRUE(pump([&] { return key_counts(*pia).size() >= 3 && key_drops(*pia).size() >= 3; }))
        << server->child->output();
    // The count starts at 0, the give makes it 1, the pick-up 2 and the drop 1 again.
    EXPECT_EQ(key_counts(*pia).back(), 1);
    EXPECT_TRUE(key_drops(*vic).empty());

    // Stopping the resource tells every client the key is gone, with one new revision.
    server->child->console(std::string("stop ") + kResource);
    ASSERT_TRUE(pump([&] {
        return documents(*pia, "qel:customKeys:definition:v1").size() == 2 &&
               documents(*vic, "qel:customKeys:definition:v1").size() == 2;
    })) << server->child->output();
    // Both clients are checked against their own tag, since the epoch differs by connection while
    // revision 2 is the same for both.
    for (TestClient* client : {pia.get(), vic.get()}) {
        const json inactive = documents(*client, "qel:customKeys:definition:v1").back();
        EXPECT_EQ(inactive.at("active"), false);
        EXPECT_EQ(inactive.at("revision"), 2);
        EXPECT_EQ(inactive.at("epoch"), RunningServer::mechanism_tag(*client));
    }
}

TEST_F(CustomKeyProcess, KeyOptionsAreCheckedAndDefinitionsReadBack) {
    // The gate key has to exist first: it takes revision 1 and gives the list queries below a
    // second entry.
    run("define");
    run("options");
    // "o3" is the last line the step prints, so once it is there the other two can be checked
    // without depending on timing.
    ASSERT_TRUE(output_has("o3 ")) << server->child->output();
    // The answers stand in the order of the try calls. A wrong type, a fraction and a number out
    // of range get separate reasons, and "Name" is unknown because option names are
    // case-sensitive. The stack of 5000 passes the option checks and is refused by the definition
    // itself.
    EXPECT_TRUE(output_has("o1 nil/key-options-table-required nil/key-option-name-required nil/unknown-key-option "
                           "nil/key-option-string-required nil/key-option-number-required "
                           "nil/key-option-integer-required nil/invalid-key-option-number "
                           "nil/invalid-custom-key-definition ck:keys:spare/\n"))
        << server->child->output();
    // Revision 2 follows the gate key's 1, so the eight refusals used up none. The last two fields
    // are nil because the script is given no wire id and because the look-up in capitals finds
    // nothing.
    EXPECT_TRUE(output_has("o2 ck:keys:spare spare keys Spare [] cavalorn_key 0 99 0.25 2 nil nil\n"))
        << server->child->output();
    // The number 5 as owner is treated like no filter and lists both keys, while the unknown owner
    // "other" gives an empty list.
    EXPECT_TRUE(output_has("o3 ck:keys:gate_key,ck:keys:spare ck:keys:gate_key,ck:keys:spare "
                           "ck:keys:gate_key,ck:keys:spare 0 cavalorn_key\n"))
        << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
