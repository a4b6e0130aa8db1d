// Placed world doors in the running server: a resource "doors" places a prison door; real test
// clients receive its placement once, before any state of it, and open it like a built-in door
// (type 65, the new state to everyone). Key rules lock it: a client without the key is refused
// and the owner hears of it; lock changes reach the owner on the next tick; a moved door keeps
// its rule under a new runtime id; a late joiner is sent every door, and stopping the resource
// removes its doors for everyone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "relay/RelayClients.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using nlohmann::json;
using RelayTest::read_at;

// The name serves as autostart entry, target of each step, owner in the placements and middle part
// of the key name, so these have to change together.
constexpr const char* kResource = "doors";
constexpr const char* kKey = "ck:doors:gate_key";

// Each "run" event names a step; its branch makes the calls and prints lines with a short prefix
// such as p1, p2 and p3, which the C++ side looks for. line prints a door as id, prefab, x, y, z,
// yaw, [key], locked, open, busy, revision, owner player and key access. result prints ok and
// reason with a slash between. The other handlers print the events the resource receives.
constexpr const char* kScript = R"(
local s = tostring
local KEY = "ck:doors:gate_key"
local function gate(x) return {id = "gate", prefab = "io_prison_door", x = x or 1, y = 2, z = 3, yaw = 0} end
local function result(ok, reason) return s(ok) .. "/" .. s(reason) end
local function line(d)
    if not d then return "nil" end
    return d.id .. " " .. d.prefab .. " " .. s(d.x) .. " " .. s(d.y) .. " " .. s(d.z) .. " " .. s(d.yaw) ..
           " [" .. d.key .. "] " .. s(d.locked) .. " " .. s(d.open) .. " " .. s(d.busy) .. " " .. d.revision ..
           " " .. s(d.ownerPlayerId) .. " " .. s(d.hasKeyAccess)
end
local function access()
    local r = {}
    for _, p in ipairs(getPlayers()) do r[#r + 1] = s(hasPlayerWorldDoorAccess(p, "gate")) end
    return table.concat(r, ",")
end
addEventHandler("onPlayerQuit", root, function(player) print("quit " .. s(player)) end)
addEventHandler("onWorldDoorLockChange", root, function(id, key, locked, previous, was)
    print("lock-change " .. id .. " [" .. key .. "] " .. s(locked) .. " [" .. previous .. "] " .. s(was))
end)
addEventHandler("onWorldDoorStateChange", root, function(id, player, open, previous, revision)
    print("state-change " .. id .. " " .. s(player) .. " " .. s(open) .. " " .. s(previous) .. " " .. revision)
end)
addEventHandler("onWorldDoorAccessDenied", root, function(id, player, key, reason)
    print("denied " .. id .. " " .. s(player) .. " " .. key .. " " .. reason)
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "blocked" then
        print("b1 " .. result(setWorldDoors({gate()})) .. " " .. result(validateWorldDoors({gate()})) .. " " ..
              result(setWorldDoors({})))
    elseif step == "place" then
        print("p1 " .. result(setWorldDoors({gate()})))
        print("p2 " .. line(getWorldDoor("gate")) .. " " .. #getWorldDoors() .. " " .. access())
        print("p3 " .. result(setWorldDoors({gate()})) .. " " .. table.concat(getWorldDoorPrefabs(), ","))
    elseif step == "bad" then
        local r = {}
        local function try(doors) r[#r + 1] = result(setWorldDoors(doors)) end
        try("[]")
        try(gate())
        try({{id = "gate", prefab = "io_prison_door", x = 1, y = 2, z = 3, yaw = 0, colour = "red"}})
        try({{id = "gate", prefab = "chair_01", x = 1, y = 2, z = 3, yaw = 0}})
        try({{id = "gate", prefab = "io_prison_door", x = 1, y = 2, z = 3, yaw = 36000.5}})
        try({{id = "gate", prefab = "io_prison_door", x = 100000.1, y = 2, z = 3, yaw = 0}})
        try({gate(), gate(5)})
        try({{id = "gate", prefab = "io_prison_door", x = 1, y = 2, z = 3, yaw = print}})
        local cycle = {}
        cycle[1] = cycle
        try(cycle)
        print("x1 " .. table.concat(r, " "))
        print("x2 " .. result(validateWorldDoors({{id = "edge", prefab = "io_xt_door", x = 100000, y = -100000,
              z = 0, yaw = -36000}})) .. " " .. line(getWorldDoor("gate")) .. " " .. s(getWorldDoor("edge")) ..
              " " .. s(getWorldDoor("")) .. " " .. s(getWorldDoor(nil)))
    elseif step == "many" then
        local list = {}
        for i = 1, 1024 do list[i] = {id = "d" .. i, prefab = "io_oc_room_door", x = i, y = 0, z = 0, yaw = 0} end
        local ok1 = result(validateWorldDoors(list))
        list[1025] = {id = "d1025", prefab = "io_oc_room_door", x = 0, y = 0, z = 0, yaw = 0}
        print("m1 " .. ok1 .. " " .. result(validateWorldDoors(list)) .. " " .. #getWorldDoors())
    elseif step == "keys" then
        print("k0 " .. s(registerKeyDefinition("gate_key", {name = "Gate key"})))
        local r = {}
        local function try(ok, reason) r[#r + 1] = result(ok, reason) end
        try(setWorldDoorKey("gate", KEY))
        try(setWorldDoorKey("gate", KEY))
        try(setWorldDoorLocked("gate", true))
        try(setWorldDoorLocked("gate"))
        try(setWorldDoorLocked("gate", 0))
        try(clearWorldDoorKey("gate"))
        try(clearWorldDoorKey("gate"))
        try(setWorldDoorLocked("gate", true))
        try(setWorldDoorKey("gate", "ck:doors:nope"))
        try(setWorldDoorKey("nope", KEY))
        print("k1 " .. table.concat(r, " "))
        print("k2 calls returned")
    elseif step == "bind" then
        print("n1 " .. result(setWorldDoorKey("gate", KEY)) .. " " .. line(getWorldDoor("gate")) .. " " .. access())
    elseif step == "move" then
        print("v1 " .. result(setWorldDoors({gate(1.01)})) .. " " .. line(getWorldDoor("gate")))
    end
end)
)";

// What a client learnt of placed doors and door states, in arrival order.
struct DoorNews {
    json placement;  // null for a state
    ReceivedPacket state;
};

// Reads client.packets afresh on each call, so a wait condition sees what arrived since the last
// try. Both kinds go into one list because their order is compared. Packets of type 66 are taken
// whatever door they concern, and callers filter them by the id at offset 23. Client events that
// fail to decode or have another name are skipped.
std::vector<DoorNews> door_news(const TestClient& client) {
    std::vector<DoorNews> news;
    for (const ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        if (packet.type() == 66) {
            news.push_back({json(), packet});
        } else if (packet.type() == Net::kClientEventPacketType &&
                   Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
                   event.channel == "core" && event.event_name == "qel:doors:placement:v1" &&
                   event.arguments.size() == 1) {
            news.push_back({json::parse(event.arguments[0].as_string()), {}});
        }
    }
    return news;
}

// An empty runtime matches every door. Arrival order is kept, so the first element is the oldest
// and back() the newest.
std::vector<json> placements(const TestClient& client, const std::string& op, const std::string& runtime = "") {
    std::vector<json> found;
    for (const DoorNews& item : door_news(client)) {
        if (!item.placement.is_null() && item.placement.at("op") == op &&
            (runtime.empty() || item.placement.at("runtime") == runtime)) {
            found.push_back(item.placement);
        }
    }
    return found;
}

std::vector<ReceivedPacket> states_of(const TestClient& client, std::uint64_t runtime) {
    std::vector<ReceivedPacket> found;
    for (const DoorNews& item : door_news(client)) {
        if (item.placement.is_null() && read_at<std::uint64_t>(item.state, 23) == runtime) found.push_back(item.state);
    }
    return found;
}

// The upserts of the door, the first before its first state.
void expect_placed_before_state(const TestClient& client, const std::string& runtime, int expected_upserts = 1) {
    const std::uint64_t id = std::stoull(runtime);
    int upserts = 0;
    bool state_first = false;
    // A state is early only if it comes while no upsert for the door has been counted, so later
    // states do not matter.
    for (const DoorNews& item : door_news(client)) {
        if (!item.placement.is_null() && item.placement.at("op") == "upsert" &&
            item.placement.at("runtime") == runtime) {
            ++upserts;
        } else if (item.placement.is_null() && read_at<std::uint64_t>(item.state, 23) == id && upserts == 0) {
            state_first = true;
        }
    }
    EXPECT_EQ(upserts, expected_upserts);
    EXPECT_FALSE(state_first);
}

// The defaults open a newly placed door: first request, revision 1, from closed (0) to open (1).
// Vic's request further down names revision 2 and goes from open to closed.
struct DoorRequest {
    std::uint64_t sequence = 1;
    std::uint64_t revision = 1;
    std::uint8_t from = 0, to = 1;
};

// Fields sit at fixed offsets: tag at 7, sequence at 15, door at 23 and revision at 31, eight
// bytes each, then single bytes for from and to at 47 and 48. The tag is the client's own
// mechanism tag, the same number its placements carry as epoch. memcpy writes in the host's byte
// order.
std::vector<std::uint8_t> door_request(std::uint64_t tag, std::uint64_t door, const DoorRequest& r) {
    std::vector<std::uint8_t> bytes = build_packet(65, 52);
    std::memcpy(bytes.data() + 7, &tag, 8);
    std::memcpy(bytes.data() + 15, &r.sequence, 8);
    std::memcpy(bytes.data() + 23, &door, 8);
    std::memcpy(bytes.data() + 31, &r.revision, 8);
    bytes[47] = r.from;
    bytes[48] = r.to;
    bytes[49] = 2;
    return bytes;
}

class WorldDoorProcess : public DemoResourcePair {
protected:
    void SetUp() override {
        feature_level = 12;
        start(
            kScript, std::string("[resources]\nautostart = ") + kResource + "\n",
            [this] {
                // Level 9 is too low for placed doors, which is what the first step relies on.
                // bystanders holds a plain pointer, while old keeps ownership.
                old = server->join("Old", 9);
                bystanders.push_back(old.get());
            },
            kResource);
    }

    void run(const char* step) { send_run_step(*pia, ++step_, kResource, step); }

    std::size_t position(const std::string& text) { return server->child->output().find(text); }

    std::unique_ptr<TestClient> old, late;
    std::uint32_t step_ = 0;
};

TEST_F(WorldDoorProcess, APlacedDoorIsDeliveredOpenedLockedMovedAndRemoved) {
    // A joined client that cannot show placed doors blocks every list but the empty one.
    run("blocked");
    ASSERT_TRUE(output_has("b1 ")) << server->child->output();
    // true/ is a success with an empty reason: clearing the list is allowed even while Old is
    // connected. validateWorldDoors gives the same refusal as setWorldDoors.
    EXPECT_TRUE(output_has("b1 false/connected-player-needs-world-door-client-update "
                           "false/connected-player-needs-world-door-client-update true/\n"));
    // The id is read while Old is still connected. A door can be placed only after Old has quit,
    // so the test waits for that line; its newline keeps "quit 1" from matching "quit 12".
    const std::uint32_t old_id = RunningServer::own_id(*old);
    old->disconnect();
    bystanders.clear();
    ASSERT_TRUE(output_has("quit " + std::to_string(old_id) + "\n")) << server->child->output();

    run("place");
    // p3 is the last line of the step, so once it is there p1 and p2 have been printed as well.
    ASSERT_TRUE(output_has("p3 ")) << server->child->output();
    EXPECT_TRUE(output_has("p1 true/\n"));
    // After the yaw the line reads: no key, not locked, not open, not busy, revision 1, owner
    // player 0, no key access. Then follow the count of one door and access for both players,
    // since an unlocked door needs no key.
    EXPECT_TRUE(output_has("p2 gate io_prison_door 1 2 3 0 [] false false false 1 0 false 1 true,true\n"));
    EXPECT_TRUE(output_has("p3 true/ io_oc_room_door,io_mf_room_door,io_nc_mages_door,io_merchant_door,"
                           "io_prison_door,io_prison_door_02,io_xt_door\n"));
    ASSERT_TRUE(pump([&] {
        return !placements(*pia, "upsert").empty() && !placements(*vic, "upsert").empty() &&
               !states_of(*pia, std::stoull(placements(*pia, "upsert")[0].at("runtime").get<std::string>())).empty();
    })) << server->child->output();
    const json upsert = placements(*pia, "upsert").at(0);
    const std::string runtime = upsert.at("runtime");
    const std::uint64_t door = std::stoull(runtime);
    const std::uint64_t first_revision = upsert.at("admission").at("revision");
    // json writes object keys in alphabetical order, so the whole message can be compared as text.
    // The script's whole numbers come out as 1.0, as coordinates are sent as floating point.
    EXPECT_EQ(upsert.dump(),
              R"({"admission":{"epoch":)" + std::to_string(RunningServer::mechanism_tag(*pia)) +
                  R"(,"key":0,"revision":)" + std::to_string(first_revision) +
                  R"(},"door":{"id":"gate","prefab":"io_prison_door","x":1.0,"y":2.0,"yaw":0.0,"z":3.0},)"
                  R"("op":"upsert","owner":"doors","runtime":")" +
                  runtime + R"("})");
    const ReceivedPacket closed = states_of(*pia, door).at(0);
    EXPECT_EQ(read_at<std::uint64_t>(closed, 31), 1u);
    // Byte 55 is 0 for closed and 1 for open. Byte 58 is 1 in this normal state and 0 in the
    // answer to a refused request further down.
    EXPECT_EQ(closed.bytes[55], 0);
    EXPECT_EQ(closed.bytes[56], 2);
    EXPECT_EQ(closed.bytes[58], 1);

    run("bad");
    ASSERT_TRUE(output_has("x2 ")) << server->child->output();
    // The nine results follow the order of the try calls: a string instead of a table, six tables
    // with wrong content, then a function as a value and a table that contains itself, which share
    // a reason of their own.
    EXPECT_TRUE(output_has("x1 false/door-array-required false/invalid-door-list false/invalid-door-list "
                           "false/invalid-door-list false/invalid-door-list false/invalid-door-list "
                           "false/invalid-door-list false/invalid-door-array false/invalid-door-array\n"));
    // The limits themselves are valid: 100000 for a coordinate and -36000 for the yaw, where
    // 100000.1 and 36000.5 were refused. edge is nil because validating places nothing, and gate
    // is unchanged after nine failures.
    EXPECT_TRUE(output_has("x2 true/ gate io_prison_door 1 2 3 0 [] false false false 1 0 false nil nil nil\n"));
    run("many");
    // 1024 doors pass and 1025 do not; the count of 1 shows that neither check replaced the list.
    EXPECT_TRUE(output_has("m1 true/ false/invalid-door-list 1\n")) << server->child->output();

    // Pia opens the door like a built-in one; everyone gets the new state, the owner the event.
    pia->send(door_request(RunningServer::mechanism_tag(*pia), door, {}));
    ASSERT_TRUE(pump([&] { return states_of(*pia, door).size() >= 2 && states_of(*vic, door).size() >= 2; }))
        << server->child->output();
    for (const TestClient* client : {pia.get(), vic.get()}) {
        const ReceivedPacket opened = states_of(*client, door).back();
        EXPECT_EQ(opened.bytes[55], 1);
        EXPECT_EQ(read_at<std::uint64_t>(opened, 31), 2u);
        // In a state packet, offset 47 holds the id of the player who opened the door.
        EXPECT_EQ(read_at<std::uint32_t>(opened, 47), pia_id);
    }
    ASSERT_TRUE(output_has("state-change gate " + std::to_string(pia_id) + " true false 2\n"))
        << server->child->output();

    // The key operations answer at once; their lock changes reach the owner on the next tick.
    run("keys");
    ASSERT_TRUE(output_has("lock-change gate [] false [" + std::string(kKey) + "] true\n")) << server->child->output();
    EXPECT_TRUE(output_has("k1 true/ true/ true/ true/ true/ true/ false/door-has-no-owned-key-rule "
                           "false/door-has-no-owned-key-rule false/unknown-or-inactive-custom-key "
                           "false/owned-world-door-not-found\n"));
    const std::string k = kKey;
    // Ten calls make four changes. The bind locks the door; the second bind and the lock after it
    // change nothing. setWorldDoorLocked without a value unlocks, and 0 locks, since 0 counts as
    // true in Lua. The clear is the fourth change, and the last four calls fail.
    const std::vector<std::string> changes = {
        "lock-change gate [" + k + "] true [] false\n",
        "lock-change gate [" + k + "] false [" + k + "] true\n",
        "lock-change gate [" + k + "] true [" + k + "] false\n",
        "lock-change gate [] false [" + k + "] true\n",
    };
    // The first search starts at the line printed after the calls, and each later one where the
    // previous change was found. With the total of four checked below, this proves the order and
    // that no change was reported before the calls returned.
    std::size_t at = position("k2 calls returned\n");
    ASSERT_NE(at, std::string::npos);
    for (const std::string& change : changes) {
        const std::size_t next = server->child->output().find(change, at);
        ASSERT_NE(next, std::string::npos) << change << server->child->output();
        at = next;
    }
    EXPECT_EQ(output_count("lock-change "), changes.size());

    // Locked: Vic, without the key, is refused with the state he knew and the owner is told.
    run("bind");
    // Binding locks the door as it stands: still open, revision still 2. Neither player has the
    // key, so access is false for both.
    ASSERT_TRUE(output_has("n1 true/ gate io_prison_door 1 2 3 0 [" + k + "] true true false 2 0 false false,false\n"))
        << server->child->output();
    // The two upserts are the placement and this bind. The keys step began and ended without a
    // key, so it added none. Waiting here makes sure that Vic has been sent the key before he
    // asks.
    ASSERT_TRUE(pump([&] {
        const auto ups = placements(*vic, "upsert", runtime);
        return ups.size() == 2 && ups.back().at("admission").at("key") == Server::wire_id(kKey);
    })) << server->child->output();
    const std::size_t vic_states = states_of(*vic, door).size();
    vic->send(
        door_request(RunningServer::mechanism_tag(*vic), door, {.sequence = 1, .revision = 2, .from = 1, .to = 0}));
    ASSERT_TRUE(output_has("denied gate " + std::to_string(vic_id) + " " + k + " key-required\n"))
        << server->child->output();
    ASSERT_TRUE(pump([&] { return states_of(*vic, door).size() == vic_states + 1; })) << server->child->output();
    // The refusal is answered with the door's real state: byte 55 is still 1, so a locked door
    // cannot be closed without the key either.
    EXPECT_EQ(states_of(*vic, door).back().bytes[58], 0);
    EXPECT_EQ(states_of(*vic, door).back().bytes[55], 1);

    // Moved by 0.01: a new runtime id with the key rule, the old one removed for everyone.
    run("move");
    // A moved door is a new one: closed and at revision 1 again, with the key and the lock carried
    // over.
    ASSERT_TRUE(output_has("v1 true/ gate io_prison_door 1.01 2 3 0 [" + k + "] true false false 1 0 false\n"))
        << server->child->output();
    // Three upserts each: placement, bind and move.
    ASSERT_TRUE(pump([&] {
        return !placements(*pia, "remove", runtime).empty() && !placements(*vic, "remove", runtime).empty() &&
               placements(*pia, "upsert").size() == 3 && placements(*vic, "upsert").size() == 3;
    })) << server->child->output();
    const json moved = placements(*pia, "upsert").back();
    const std::string moved_runtime = moved.at("runtime");
    EXPECT_GT(std::stoull(moved_runtime), door);
    EXPECT_EQ(moved.at("admission").at("key"), Server::wire_id(kKey));
    EXPECT_EQ(moved.at("door").at("x"), 1.01);

    // A late joiner is sent the door it does not know, then its state.
    late = server->join("Late", 12);
    bystanders.push_back(late.get());
    ASSERT_TRUE(pump([&] { return !states_of(*late, std::stoull(moved_runtime)).empty(); })) << server->child->output();
    for (const TestClient* client : {pia.get(), vic.get(), late.get()}) {
        expect_placed_before_state(*client, moved_runtime);
    }
    // The bound key was resent once for the first door.
    expect_placed_before_state(*vic, runtime, 2);
    // The first runtime id was gone before Late joined, so Late must not hear of it.
    EXPECT_TRUE(placements(*late, "upsert", runtime).empty());

    // Stopping the resource removes its doors for everyone.
    server->child->console(std::string("stop ") + kResource);
    ASSERT_TRUE(pump([&] {
        for (const TestClient* client : {pia.get(), vic.get(), late.get()}) {
            if (placements(*client, "remove", moved_runtime).empty()) return false;
        }
        return true;
    })) << server->child->output();
    EXPECT_EQ(placements(*late, "remove", moved_runtime).at(0).dump(),
              R"({"op":"remove","runtime":")" + moved_runtime + R"("})");
}

}  // namespace
}  // namespace QELMP::Test
