// The door-use rule over the custom key catalog's door key rules and the players' key items, and
// the door notifications queued for the resource that placed a door.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <string>
#include <vector>

#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "providers/world/MechanismCallbacks.h"

namespace QELMP::Server {
namespace {

// The two keys differ in the owner's state: the entry for kKey is marked active, while the one for
// kStoppedKey leaves that field at its default.
constexpr const char* kKey = "ck:jail:cell";
constexpr const char* kStoppedKey = "ck:old:cell";

// Holds copies of what was queued, so the arguments can be examined after the callback has
// returned.
struct Queued {
    std::string resource, event;
    ScriptValueList arguments;
};

struct DoorUseRuleTest : ::testing::Test {
    void SetUp() override {
        catalog.entries[kKey] = CustomKeys::Entry{
            .owner = "jail", .id = "cell", .item = kKey, .name = {}, .description = {}, .active = true};
        catalog.entries[kStoppedKey] =
            CustomKeys::Entry{.owner = "old", .id = "cell", .item = kStoppedKey, .name = {}, .description = {}};
        // The last value says whether the door is locked. Doors 2 and 3 use the active key, 4 and
        // 5 the stopped one, each pair with one locked and one unlocked rule; door 1 has no rule
        // at all.
        catalog.door_key_rules[2] = {"jail", kKey, false};
        catalog.door_key_rules[3] = {"jail", kKey, true};
        catalog.door_key_rules[4] = {"old", kStoppedKey, true};
        catalog.door_key_rules[5] = {"old", kStoppedKey, false};
        add_player(&holder_peer, 7, true, false);
        add_player(&empty_peer, 8, true, false);
        add_player(&leaving_peer, 9, true, true);
    }

    void add_player(ENetPeer* peer, std::uint32_t id, bool joined, bool quitting) {
        PlayerSession& session = sessions.find_or_create(peer);
        session.player_id = id;
        session.joined = joined;
        session.quitting = quitting;
        // Player 8 is the one without keys. Player 9 does get them but is quitting, so a refusal
        // there is due to leaving and not to an empty inventory.
        if (id != 8) {
            session.inventory[kKey] = 1;
            session.inventory[kStoppedKey] = 2;
        }
    }

    ENetPeer holder_peer{}, empty_peer{}, leaving_peer{};
    PlayerSessionMap sessions;
    std::unordered_map<std::uint32_t, ENetPeer*> peers;
    MechanismStore store;
    CustomKeys::Catalog catalog;
    WorldObjectStates objects;
    std::vector<Queued> queued;
    // The callbacks are built before SetUp fills the sessions and the catalog, so the tests rely
    // on them reading these members live. They are declared last because the initialiser uses the
    // members above, and they are destroyed first for the same reason.
    MechanismCallbacks callbacks{MechanismWiring{
        .sessions = sessions,
        .peers = peers,
        .store = store,
        .catalog = catalog,
        .world_objects = objects,
        .queue_notification =
            [this](const std::string& resource, const std::string& event, const ScriptValueList& arguments) {
                queued.push_back({resource, event, arguments});
            },
        .trigger_server_event = {},
        .find_placed_door = [](std::uint64_t id) -> std::optional<PlacedDoorName> {
            // Only doors 2 to 5 were placed by a resource: 2 and 3 by "jail", 4 and 5 by "old".
            if (id < 2 || id > 5) return std::nullopt;
            return PlacedDoorName{"door" + std::to_string(id), id < 4 ? "jail" : "old"};
        },
    }};
};

TEST_F(DoorUseRuleTest, ALockedDoorNeedsAnActiveKeyThePlayerHolds) {
    struct Case {
        const char* name;
        std::uint32_t player;
        std::uint64_t door;
        bool allowed;
    };
    // An unlocked rule asks for no key, so even player 0 passes. A locked one needs a known player
    // who is not leaving and holds the key, and the key itself must be active: player 7 holds the
    // stopped key and is still refused at door 4.
    const Case cases[] = {
        {"no rule", 8, 1, true},
        {"unlocked rule", 8, 2, true},
        {"unlocked rule, player 0", 0, 2, true},
        {"locked, key held", 7, 3, true},
        {"locked, no key", 8, 3, false},
        {"locked, player 0", 0, 3, false},
        {"locked, unknown player", 99, 3, false},
        {"locked, key held by a leaving player", 9, 3, false},
        {"locked, key of a stopped resource", 7, 4, false},
        {"unlocked, key of a stopped resource", 8, 5, true},
    };
    for (const Case& c : cases) EXPECT_EQ(callbacks.player_can_use_door(c.player, c.door), c.allowed) << c.name;
    // Counting ignores whether the key is active, so the stopped key still counts as 2. A leaving
    // player counts as 0 despite holding one.
    EXPECT_EQ(callbacks.count_player_item(7, kStoppedKey), 2);
    EXPECT_EQ(callbacks.count_player_item(9, kKey), 0);
}

TEST_F(DoorUseRuleTest, DoorNotificationsAreQueuedForTheOwnerOfAPlacedDoor) {
    callbacks.door_access_denied(8, 3);
    callbacks.door_access_denied(8, 1);  // not a placed door
    callbacks.door_state_changed(7, 3, 1, 0, 12);
    callbacks.door_state_changed(7, 1, 1, 0, 12);
    // Four calls are made, but those for door 1 have no owner to notify and are dropped. The check
    // is fatal because the lines below index both entries.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].resource, "jail");
    EXPECT_EQ(queued[0].event, "onWorldDoorAccessDenied");
    ASSERT_EQ(queued[0].arguments.size(), 4u);
    EXPECT_EQ(queued[0].arguments[0].as_string(), "door3");
    EXPECT_EQ(queued[0].arguments[1].as_integer(), 8);
    EXPECT_EQ(queued[0].arguments[2].as_string(), kKey);
    EXPECT_EQ(queued[0].arguments[3].as_string(), "key-required");
    EXPECT_EQ(queued[1].event, "onWorldDoorStateChange");
    ASSERT_EQ(queued[1].arguments.size(), 5u);
    // The state values 1 and 0 arrive as booleans, and the number 12 arrives as text.
    EXPECT_TRUE(queued[1].arguments[2].as_boolean());
    EXPECT_FALSE(queued[1].arguments[3].as_boolean());
    EXPECT_EQ(queued[1].arguments[4].as_string(), "12");
}

}  // namespace
}  // namespace QELMP::Server
