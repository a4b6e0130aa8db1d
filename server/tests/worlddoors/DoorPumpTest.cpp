// The door pump and the key rules over a real door store, mechanism store and custom key
// catalog, with the client event sender recorded: what each kind of client is sent, eight doors
// per player and pass, a failed send kept for the next pass, a key change resent only to the
// clients that check keys themselves, and a rule that comes back to a re-created door while its
// key is inactive.
#include <gtest/gtest.h>

#include <enet/enet.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/foundation/WireId.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "providers/doors/WorldDoorCallbacks.h"

namespace QELMP::Server {
namespace {

using nlohmann::json;

constexpr const char* kKey = "ck:jail:cell";
// The three players differ in feature level and key tracking: 12 with a key state, 10, and 12
// without a key state.
constexpr std::uint32_t kChecksKeys = 1, kShowsDoors = 2, kUntracked = 3;

// Doors d0, d1 and so on stand one unit apart from x onwards, so a call with another x moves each
// of them while the ids stay. The list starts as an array because an empty json value would dump
// as null instead of [].
std::string doors_list(int count, double x = 0.0) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back(
            {{"id", "d" + std::to_string(i)}, {"prefab", "io_xt_door"}, {"x", x + i}, {"y", 0}, {"z", 0}, {"yaw", 0}});
    }
    return list.dump();
}

struct Sent {
    std::uint32_t player;
    json operation;
};

struct DoorPumpTest : ::testing::Test {
    void SetUp() override {
        // The two objects need each other: doors is built with mechanisms, and mechanisms asks
        // doors for a placement by id. The lookup is therefore set here, once both exist.
        mechanisms.set_mechanism_placement_lookup([this](std::uint64_t id) { return doors.find_placement(id); });
        catalog.entries[kKey] = CustomKeys::Entry{.owner = "jail",
                                                  .id = "cell",
                                                  .item = kKey,
                                                  .name = {},
                                                  .description = {},
                                                  .wire_id = wire_id(kKey),
                                                  .active = true};
        add_player(peers[0], kChecksKeys, 12);
        add_player(peers[1], kShowsDoors, 10);
        add_player(peers[2], kUntracked, 12);
        // 5 is the epoch expected later in the admission data. kUntracked gets no such call, which
        // is what keeps its doors queued.
        ASSERT_TRUE(catalog.add_player(kChecksKeys, 5));
    }

    // Nothing goes over the network: the peer is marked connected by hand, and placements and
    // states end in the recording callbacks below.
    void add_player(ENetPeer& peer, std::uint32_t id, std::uint32_t level) {
        peer.state = ENET_PEER_STATE_CONNECTED;
        set_peer_player_id(&peer, id);
        PlayerSession& session = sessions.find_or_create(&peer);
        session.peer = &peer;
        session.player_id = id;
        session.joined = true;
        session.client_feature_level = level;
        mechanisms.register_player(id);
    }

    std::vector<json> sent_to(std::uint32_t player) const {
        std::vector<json> found;
        for (const Sent& item : sent) {
            if (item.player == player) found.push_back(item.operation);
        }
        return found;
    }

    // A player without a queue and one with an empty queue both count as 0.
    std::size_t queued(std::uint32_t player) const {
        const DoorPlacementQueue* queue = delivery.find_placement_queue(player);
        return queue == nullptr ? 0 : queue->size();
    }

    ENetPeer peers[3]{};
    PlayerSessionMap sessions;
    WorldDoorStore store;
    DoorDeliveryTables delivery;
    CustomKeys::Catalog catalog;
    MechanismStore mechanisms;
    std::vector<Sent> sent;
    std::vector<std::uint32_t> states;  // the players sent a door state
    std::vector<std::string> events;
    bool sends = true;
    // The initializer uses the members above, and members are built in the order they are
    // declared, so this one has to stay after them. Its callbacks write to sent, states and events
    // and read sends.
    WorldDoorCallbacks doors{WorldDoorWiring{
        .sessions = sessions,
        .store = store,
        .delivery = delivery,
        .catalog = catalog,
        .mechanisms = mechanisms,
        .send_state = [this](std::uint32_t player, const Net::MechanismStatePacket&) { states.push_back(player); },
        .can_use_door = [](std::uint32_t, std::uint64_t) { return true; },
        .trigger_client_event =
            [this](const std::string& resource, std::uint32_t player, const std::string& event,
                   const ScriptValueList& arguments) {
                EXPECT_EQ(resource, "core");
                EXPECT_EQ(event, "qel:doors:placement:v1");
                // A refused send records nothing and returns false, which tells the pump to keep
                // the door queued. The name checks above run for a failed send as well.
                if (!sends) return false;
                sent.push_back({player, json::parse(arguments.at(0).as_string())});
                return true;
            },
        .queue_notification =
            [this](const std::string& resource, const std::string& event, const ScriptValueList& arguments) {
                // Argument 0 is left out of the recorded text; 1 is the key and 2 the lock state,
                // as in "jail onWorldDoorLockChange ck:jail:cell locked".
                events.push_back(resource + " " + event + " " + arguments.at(1).as_string() + " " +
                                 (arguments.at(2).as_boolean() ? "locked" : "open"));
            },
    }};
};

TEST_F(DoorPumpTest, EachClientGetsEightDoorsAPassInTheFormItCanRead) {
    // An empty string means success; a refusal returns its reason as text.
    ASSERT_EQ(doors.set_world_doors("jail", doors_list(10), false), "");
    doors.pump_door_placements();
    const std::vector<json> checked = sent_to(kChecksKeys), shown = sent_to(kShowsDoors);
    ASSERT_EQ(checked.size(), 8u);
    ASSERT_EQ(shown.size(), 8u);
    // Key 0 stands for a door without a key. The revision rises by one from door to door, so the
    // eighth carries 8.
    EXPECT_EQ(checked[0].at("admission"), (json{{"epoch", 5}, {"key", 0}, {"revision", 1}}));
    EXPECT_EQ(checked[7].at("admission").at("revision"), 8);
    EXPECT_FALSE(shown[0].contains("admission"));
    EXPECT_EQ(shown[0].at("door").at("id"), "d0");
    // Without a tracked key state a key-checking client cannot be sent any door.
    EXPECT_TRUE(sent_to(kUntracked).empty());
    EXPECT_EQ(queued(kUntracked), 10u);
    // Every delivered door is followed by its default state.
    EXPECT_EQ(std::count(states.begin(), states.end(), kChecksKeys), 8);

    // Ten doors take two passes, 8 + 2; a third pass finds nothing to send.
    doors.pump_door_placements();
    EXPECT_EQ(sent_to(kChecksKeys).size(), 10u);
    EXPECT_EQ(queued(kChecksKeys), 0u);
    doors.pump_door_placements();
    EXPECT_EQ(sent_to(kChecksKeys).size(), 10u);
}

TEST_F(DoorPumpTest, AFailedSendStaysQueuedAndAGoneDoorIsRemoved) {
    ASSERT_EQ(doors.set_world_doors("jail", doors_list(1), false), "");
    sends = false;
    doors.pump_door_placements();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(queued(kChecksKeys), 1u);
    sends = true;
    doors.pump_door_placements();
    ASSERT_EQ(sent_to(kChecksKeys).size(), 1u);
    // The runtime id travels as text, hence the conversions back to a 64-bit number below.
    const std::string runtime = sent_to(kChecksKeys)[0].at("runtime");

    // A door the player knows with its current key needs nothing more.
    EXPECT_TRUE(doors.send_door_placement(kChecksKeys, std::stoull(runtime)));
    EXPECT_EQ(sent_to(kChecksKeys).size(), 1u);

    ASSERT_EQ(doors.set_world_doors("jail", "[]", false), "");
    // The state is dropped as soon as the list is replaced, while clients hear of the removal in
    // the next pass.
    EXPECT_EQ(mechanisms.find_state(std::stoull(runtime)), nullptr);
    doors.pump_door_placements();
    EXPECT_EQ(sent_to(kChecksKeys).back(), (json{{"op", "remove"}, {"runtime", runtime}}));
    EXPECT_EQ(sent_to(kShowsDoors).back(), (json{{"op", "remove"}, {"runtime", runtime}}));
}

TEST_F(DoorPumpTest, AKeyChangeIsResentOnlyToClientsThatCheckKeys) {
    ASSERT_EQ(doors.set_world_doors("jail", doors_list(1), false), "");
    doors.pump_door_placements();
    const std::size_t shown = sent_to(kShowsDoors).size();

    // Binding the same key twice succeeds both times but raises a single event, since the second
    // call changes nothing.
    ASSERT_EQ(doors.apply_world_door_key_operation("jail", "d0", "bind", kKey), "");
    ASSERT_EQ(doors.apply_world_door_key_operation("jail", "d0", "bind", kKey), "");
    EXPECT_EQ(events, std::vector<std::string>{"jail onWorldDoorLockChange ck:jail:cell locked"});
    // The change is queued for the older client too; the pump then passes over it without sending.
    EXPECT_EQ(queued(kShowsDoors), 1u);
    doors.pump_door_placements();
    EXPECT_EQ(sent_to(kChecksKeys).back().at("admission").at("key"), wire_id(kKey));
    EXPECT_EQ(sent_to(kShowsDoors).size(), shown);

    ASSERT_EQ(doors.apply_world_door_key_operation("jail", "d0", "unlock", ""), "");
    doors.pump_door_placements();
    // An unlocked door is sent with key 0, like one without a key. The three sends in all are the
    // placement, the key and the unlock.
    EXPECT_EQ(sent_to(kChecksKeys).back().at("admission").at("key"), 0);
    EXPECT_EQ(sent_to(kChecksKeys).size(), 3u);

    // Another resource may neither bind nor change the door.
    EXPECT_EQ(doors.apply_world_door_key_operation("other", "d0", "lock", ""), "owned-world-door-not-found");
    EXPECT_EQ(doors.apply_world_door_key_operation("jail", "d0", "open", ""), "invalid-door-key-operation");
}

TEST_F(DoorPumpTest, AReCreatedDoorGetsItsRuleBackWhileTheKeyIsInactive) {
    ASSERT_EQ(doors.set_world_doors("jail", doors_list(2), false), "");
    ASSERT_EQ(doors.apply_world_door_key_operation("jail", "d0", "bind", kKey), "");
    // Switched off after the bind, since a bind needs an active key.
    catalog.entries[kKey].active = false;

    // A shift of 0.01 is enough for a door to be re-created; the revision 1 below is that of a new
    // door.
    ASSERT_EQ(doors.set_world_doors("jail", doors_list(2, 0.01), false), "");
    const json moved = doors.get_world_door("jail", "d0", kChecksKeys);
    EXPECT_EQ(moved.at("key"), kKey);
    EXPECT_EQ(moved.at("locked"), true);
    EXPECT_EQ(moved.at("revision"), "1");
    EXPECT_EQ(doors.get_world_door("jail", "d1", 0).at("key"), "");
    // An empty id asks for the owner's whole list, and an unknown id gives null.
    EXPECT_EQ(doors.get_world_door("jail", "", 0).size(), 2u);
    EXPECT_TRUE(doors.get_world_door("jail", "d2", 0).is_null());

    // A door list without it forgets the saved rule: re-created, the door has none.
    ASSERT_EQ(doors.set_world_doors("jail", doors_list(0), false), "");
    EXPECT_TRUE(doors.saved_key_rules().empty());
    ASSERT_EQ(doors.set_world_doors("jail", doors_list(1), false), "");
    EXPECT_EQ(doors.get_world_door("jail", "d0", 0).at("key"), "");
    EXPECT_TRUE(catalog.door_key_rules.empty());
}

}  // namespace
}  // namespace QELMP::Server
