// The scripts' NPC callbacks against a real game host with one viewer on a loopback client:
// spawn and destroy stream the NPC in and out, control requests aim only at eligible players,
// an accepted request that changes nothing sends nothing, and a death is told once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/movement/MovementColliders.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "providers/npcs/NpcCallbacks.h"
#include "support/ReceivePathHost.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Test {
namespace {

using Server::NpcControlRequest;

// Writes the position straight into the session and marks it as having a snapshot. No packet is
// sent and no streaming pass runs, so a moved player's view changes only when a test calls one.
// The dimension is left as it was.
void place(Server::PlayerSession& session, float x, float y, float z) {
    session.has_snapshot = true;
    session.snapshot.set(Net::PlayerMovementPacket::x, x);
    session.snapshot.set(Net::PlayerMovementPacket::y, y);
    session.snapshot.set(Net::PlayerMovementPacket::z, z);
}

// The viewer stands at the origin, so an NPC spawned on the x axis is as far from it as its x.
// Both callback lambdas keep `this`, so a Fixture has to stay where it was built.
struct Fixture {
    explicit Fixture(std::vector<Server::NavigationBlocker> walls = {})
        : npcs(std::make_shared<Server::MonsterNavigation>(
              Server::MonsterNavigation::make_test_navigation(std::move(walls), {}))),
          client(game.port()) {
        grid.init(512.0f);
        viewer = &game.join(client);
        viewer_peer = viewer->peer;
        place(*viewer, 0, 0, 0);
        // Events are kept twice: as "name:argument count" for short comparisons, and as the full
        // argument lists in `raised` for looking at single values. The range is 15000 units. The
        // clock moves on by one at each reading, so the first reading is 1001 and no two are
        // equal.
        callbacks = std::make_unique<Server::NpcCallbacks>(
            Server::NpcCallbackWiring{npcs, Server::NpcAudience{game.sessions, npcs, 15000.0}, &colliders,
                                      [this](const std::string& event, const Server::ScriptValueList& arguments) {
                                          events.push_back(event + ":" + std::to_string(arguments.size()));
                                          raised.push_back(arguments);
                                      },
                                      [this] { return ++clock; }});
    }

    // A target player without a peer: joined, alive, with a snapshot in dimension 0.
    Server::PlayerSession& target(ENetPeer* key) {
        // The key is used for its address. The size is read after the session is created, so it
        // already counts the new one and each new key gets an id one higher than the last.
        Server::PlayerSession& session = game.sessions.find_or_create(key);
        session.player_id = 500 + static_cast<std::uint32_t>(game.sessions.size());
        session.joined = true;
        place(session, 100, 0, 0);
        return session;
    }

    // The packet types the viewer got since the last call.
    std::vector<std::uint8_t> received() { return game.packet_types_since(client, seen); }

    // Declared before `client`, whose initializer asks it for the port; members are built in the
    // order of declaration, so the two must not be swapped.
    TestNet::ReceivePathHost game;
    Server::NpcSystem npcs;
    TestNet::RawClient client;
    Server::ColliderGrid grid;
    Server::MovementColliders colliders{grid, {}, Server::PlayerCapsule::from_settings(45.0f, 90.0f)};
    ENetPeer* viewer_peer = nullptr;
    Server::PlayerSession* viewer = nullptr;
    std::unique_ptr<Server::NpcCallbacks> callbacks;
    std::vector<std::string> events;
    std::vector<Server::ScriptValueList> raised;
    std::uint64_t clock = 1000;
    // The place in the client's packets up to which received() has read. A bare `f.received();` in
    // a test therefore throws away what earlier steps sent.
    std::size_t seen = 0;
};

// Builds a request with the fields the tests vary most; weapon mode or armor slots are filled in
// afterwards by the caller. The kinds used below include 1 for the weapon mode, 4 for health, 7
// for the combat target and 22 for the armor slots.
NpcControlRequest control(std::uint32_t kind, float value = 0, std::uint32_t target = 0) {
    NpcControlRequest request;
    request.kind = kind;
    request.value = value;
    request.target = target;
    return request;
}

TEST(NpcCallbacks, SpawnStreamsInAndDestroyStreamsOutOnlyForTheOwner) {
    Fixture f;
    const auto id = f.callbacks->spawn_npc("demo", "  Guard  ", "default", 100, 200, 300, 540, "combined", 0);
    ASSERT_TRUE(id);
    // The name is stored without its outer spaces; the inner double space in the table below is
    // refused instead.
    EXPECT_EQ(f.npcs.find(*id)->name, "Guard");
    EXPECT_EQ(f.received(), (std::vector<std::uint8_t>{4, 64, 16, 32, 3, 53, 57, 36}));
    EXPECT_TRUE(f.viewer->streamed_npc_ids.contains(*id));
    EXPECT_EQ(f.events, std::vector<std::string>{"onNpcSpawn:7"});

    // Each row has one bad field: a name that is too short, has a double space inside or consists
    // of dashes, then a skin and a mode whose capital letter makes them unknown.
    const struct {
        const char *name, *skin, *mode;
    } refused[] = {{"Gu", "default", "combined"},
                   {"a  b", "default", "combined"},
                   {"---", "default", "combined"},
                   {"Guard", "Gomez", "combined"},
                   {"Guard", "default", "Custom"}};
    // The position is within the viewer's range, so a spawn that went through by mistake would
    // also show up in the check for packets further down.
    for (const auto& r : refused)
        EXPECT_FALSE(f.callbacks->spawn_npc("demo", r.name, r.skin, 1000, 0, 0, 0, r.mode, 0)) << r.name;
    // Both spawns succeed, which shows that being unseen by the viewer is no reason to refuse. The
    // second is only 500 units away, so its dimension alone keeps it from being streamed.
    EXPECT_TRUE(f.callbacks->spawn_npc("demo", "Far", "gomez", 100000, 0, 0, 0, "custom", 0));
    EXPECT_TRUE(f.callbacks->spawn_npc("demo", "Elsewhere", "default", 500, 0, 0, 0, "builtin", 1));
    EXPECT_TRUE(f.received().empty());  // out of range and in another dimension

    // Ownership is checked before anything is removed: the NPC can still be found afterwards, and
    // the owner's own call then works.
    EXPECT_FALSE(f.callbacks->destroy_npc("other", *id));
    EXPECT_TRUE(f.callbacks->get_npc(*id));
    EXPECT_TRUE(f.callbacks->destroy_npc("demo", *id));
    EXPECT_EQ(f.received(), std::vector<std::uint8_t>{5});
    EXPECT_FALSE(f.viewer->streamed_npc_ids.contains(*id));
    EXPECT_EQ(f.events.back(), "onNpcDestroy:2");
    // The id is gone after the first destroy, so even the owner gets false for a second one.
    EXPECT_FALSE(f.callbacks->destroy_npc("demo", *id));
}

// Gives "?" for a value that is not a string, so a wrong argument type fails the comparison
// instead of dereferencing null.
std::string text_of(const Server::ScriptValue& value) {
    const std::string* text = value.if_string();
    return text != nullptr ? *text : "?";
}

TEST(NpcCallbacks, LookSettersTellTheViewersEveryAcceptedChange) {
    Fixture f;
    const auto id = f.callbacks->spawn_npc("demo", "Guard", "default", 100, 0, 0, 0, "combined", 0);
    ASSERT_TRUE(id);
    // Drops the packets and events of the spawn, so the checks for silence start from nothing and
    // `raised` can be indexed from 0.
    f.received();
    f.events.clear();
    f.raised.clear();

    // Refusals and an unchanged id visibility send and raise nothing.
    EXPECT_FALSE(f.callbacks->set_npc_name("other", *id, "Thief"));
    // Nothing is left of this name once its spaces are trimmed, so it is refused.
    EXPECT_FALSE(f.callbacks->set_npc_name("demo", *id, "  "));
    EXPECT_FALSE(f.callbacks->set_npc_skin("demo", *id, "Gomez"));
    EXPECT_FALSE(f.callbacks->set_npc_weapon("demo", *id, "no_such_weapon"));
    // The NPC's id is visible from the start. The answer is true because the request is valid, but
    // there is no change to tell.
    EXPECT_TRUE(f.callbacks->set_npc_id_visible("demo", *id, true));
    EXPECT_TRUE(f.received().empty());
    EXPECT_TRUE(f.events.empty());

    // The same skin twice is told twice, the second time with equal old and new values.
    EXPECT_TRUE(f.callbacks->set_npc_skin("demo", *id, "gomez"));
    EXPECT_TRUE(f.callbacks->set_npc_skin("demo", *id, "gomez"));
    EXPECT_EQ(f.received(), (std::vector<std::uint8_t>{53, 53}));
    ASSERT_EQ(f.raised.size(), 2u);
    // Arguments 2 and 3 are the old and the new value. The first call went from "default" to
    // "gomez", the second from "gomez" to "gomez".
    EXPECT_EQ(text_of(f.raised[1][2]), "gomez");
    EXPECT_EQ(text_of(f.raised[1][3]), "gomez");

    // The armor packet carries the table row of the armor and the slots the NPC holds now.
    ASSERT_TRUE(f.callbacks->set_npc_armor("demo", *id, "novice"));
    // The slots are set by a request of their own, after the armor. Setting the same armor again
    // must keep them: bytes 35 to 37 of the new packet still hold 22, 20 and 19.
    NpcControlRequest pieces = control(22);
    pieces.armorUpgradeSlots = {22, 20, 19};
    ASSERT_TRUE(f.callbacks->control_npc("demo", *id, pieces));
    f.received();
    ASSERT_TRUE(f.callbacks->set_npc_armor("demo", *id, "novice"));
    EXPECT_EQ(f.received(), std::vector<std::uint8_t>{33});
    const std::vector<std::uint8_t>& armor = f.client.packets.back().bytes;
    EXPECT_EQ(armor[23], 6);
    EXPECT_EQ((std::vector<std::uint8_t>(armor.begin() + 35, armor.begin() + 38)),
              (std::vector<std::uint8_t>{22, 20, 19}));

    f.events.clear();
    EXPECT_TRUE(f.callbacks->set_npc_name("demo", *id, "  Boss  "));
    EXPECT_EQ(f.npcs.find(*id)->name, "Boss");
    // `raised` was not cleared along with `events`, so the newest entry is taken from the back.
    // Argument 2 of a name change is the new name, already trimmed.
    EXPECT_EQ(text_of(f.raised.back()[2]), "Boss");
    EXPECT_TRUE(f.callbacks->set_npc_weapon("demo", *id, "1h_axe_01"));
    // The rename sends 32; the weapon sends 9 and then 48.
    EXPECT_EQ(f.received(), (std::vector<std::uint8_t>{32, 9, 48}));
    EXPECT_EQ(f.events, (std::vector<std::string>{"onNpcNameChange:4", "onNpcEquipmentChange:4"}));
}

TEST(NpcCallbacks, TargetsMustBeEligibleAndUnchangedRequestsSendNothing) {
    Fixture f;
    const std::uint32_t id = *f.callbacks->spawn_npc("demo", "Guard", "default", 300, 0, 0, 0, "combined", 0);
    // The weapon mode is set first and its packets are dropped, so what arrives later comes from
    // the target requests.
    ASSERT_TRUE(f.callbacks->control_npc("demo", id, [] {
        NpcControlRequest q = control(1);
        q.weaponMode = 1;
        return q;
    }()));
    f.received();
    // These peers are never connected; their addresses serve as five different session keys. The
    // session references below are held while further sessions are added, which relies on the
    // container not moving its elements.
    ENetPeer keys[5]{};
    Server::PlayerSession& downed = f.target(&keys[0]);
    // Each of the four players differs from an eligible one in a single point: life state 1,
    // quitting, no snapshot, or dimension 2. A refusal can thus be traced to that point.
    downed.state_images.life_state.set(Net::PlayerLifeStatePacket::state, 1);
    Server::PlayerSession& leaving = f.target(&keys[1]);
    leaving.quitting = true;
    Server::PlayerSession& unseen = f.target(&keys[2]);
    unseen.has_snapshot = false;
    Server::PlayerSession& away = f.target(&keys[3]);
    away.dimension = 2;
    Server::PlayerSession& fine = f.target(&keys[4]);
    for (const Server::PlayerSession* player : {&downed, &leaving, &unseen, &away}) {
        EXPECT_FALSE(f.callbacks->control_npc("demo", id, control(7, 0, player->player_id))) << player->player_id;
    }
    EXPECT_EQ(f.npcs.find(id)->combatTarget, 0u);
    // The player is eligible here, so the refusal comes from the wrong resource name.
    EXPECT_FALSE(f.callbacks->control_npc("other", id, control(7, 0, fine.player_id)));
    EXPECT_TRUE(f.received().empty());
    EXPECT_TRUE(f.callbacks->control_npc("demo", id, control(7, 0, fine.player_id)));
    EXPECT_EQ(f.npcs.find(id)->combatTarget, fine.player_id);
    EXPECT_EQ(f.received(), std::vector<std::uint8_t>{3});
    EXPECT_TRUE(f.callbacks->control_npc("demo", id, control(7)));  // clearing needs no player
    f.received();

    // The revision is compared as well as the packets, since a request that changes nothing must
    // leave the NPC's state untouched, not merely go unsent.
    const std::uint32_t revision = f.npcs.find(id)->revision;
    EXPECT_TRUE(f.callbacks->control_npc("demo", id, control(4, 100)));  // already at 100
    EXPECT_EQ(f.npcs.find(id)->revision, revision);
    EXPECT_TRUE(f.received().empty());
}

TEST(NpcCallbacks, ADeathIsToldOnceWithItsLifeState) {
    Fixture f;
    const std::uint32_t id = *f.callbacks->spawn_npc("demo", "Guard", "default", 300, 0, 0, 0, "combined", 0);
    f.received();
    f.events.clear();
    EXPECT_TRUE(f.callbacks->control_npc("demo", id, control(4, 0)));
    const std::vector<std::uint8_t> sent = f.received();
    // The life state, type 36, comes last, after the movement image and the action.
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{3, 63, 36}));
    // Requests on an NPC that is already dead are still answered with true, but add neither an
    // event nor a packet.
    EXPECT_TRUE(f.callbacks->control_npc("demo", id, control(4, 0)));
    EXPECT_TRUE(f.callbacks->control_npc("demo", id, control(3)));
    EXPECT_EQ(f.events, std::vector<std::string>{"onNpcDeath:2"});
    EXPECT_TRUE(f.received().empty());
}

// Streaming in and out use different distances, so a viewer moving about near the edge does not
// make the NPC flicker. With a range of 15000, an NPC 16500 away is not streamed in, yet one
// already shown stays at 16500 and is dropped at 18000.
TEST(NpcCallbacks, ViewersOfAnotherDimensionOrOutOfRangeGetNothingFromTheStreamingPass) {
    Fixture f;
    const std::uint32_t id = *f.callbacks->spawn_npc("demo", "Guard", "default", 16500, 0, 0, 0, "combined", 0);
    EXPECT_TRUE(f.received().empty());  // 1.1 x the range: not streamed in
    const Server::NpcAudience audience{f.game.sessions, f.npcs, 15000.0};
    // The distance is now 16500 - 1500 = 15000, exactly the range, which still counts as inside.
    place(*f.viewer, 1500, 0, 0);
    Server::stream_npcs_to_players(audience, 5000);
    // Only the first type is compared, as a stream-in brings a whole series; the call also empties
    // the series before the next check.
    EXPECT_EQ(f.received().front(), 4);
    place(*f.viewer, 0, 0, 0);  // 1.1 x: kept
    Server::stream_npcs_to_players(audience, 5100);
    EXPECT_TRUE(f.received().empty());
    place(*f.viewer, -1500, 0, 0);  // 1.2 x: out
    Server::stream_npcs_to_players(audience, 5200);
    EXPECT_EQ(f.received(), std::vector<std::uint8_t>{5});
    // The viewer is now 500 units from the NPC, so only the differing dimension can keep it out.
    place(*f.viewer, 16000, 0, 0);
    f.viewer->dimension = 1;
    Server::stream_npcs_to_players(audience, 5300);
    EXPECT_TRUE(f.received().empty());
    EXPECT_FALSE(f.viewer->streamed_npc_ids.contains(id));
}

// Only x and y matter to these tests; the other fields stay zero or false.
Server::ScriptNpcRoutePoint route_point(double x, double y) { return {x, y, 0, 0, false, 0}; }

TEST(NpcCallbacks, NavigationWordsAreExactAndEachChangeIsToldAsMovement) {
    // A wall across x = 600..700 for the movement test.
    Fixture f({Server::NavigationBlocker{{{600, -500}, {700, -500}, {700, 500}, {600, 500}}, -1000, 1000}});
    const auto spawned = f.callbacks->spawn_npc("demo", "Guard", "default", 300, 0, 0, 0, "combined", 0);
    ASSERT_TRUE(spawned);
    const std::uint32_t id = *spawned;
    f.received();
    f.events.clear();
    f.raised.clear();
    const std::vector<Server::ScriptNpcRoutePoint> route{route_point(400, 0), route_point(400, 200)};

    // The refused calls cover a capital letter in a word, a foreign resource, an empty route and
    // one of 1025 points, which is too many. None may send a packet or raise an event.
    EXPECT_FALSE(f.callbacks->set_npc_route("demo", id, route, false, 100, "Wait"));
    EXPECT_FALSE(f.callbacks->set_npc_obstacle_behavior("demo", id, "Avoid"));
    EXPECT_FALSE(f.callbacks->set_npc_route("other", id, route, false, 100, "wait"));
    EXPECT_FALSE(f.callbacks->set_npc_route("demo", id, {}, false, 100, "wait"));
    EXPECT_FALSE(f.callbacks->set_npc_route("demo", id, std::vector<Server::ScriptNpcRoutePoint>(1025, route[0]), false,
                                            100, "wait"));
    // A change of collision mode is accepted without a packet. It is set back to "combined", the
    // mode in which the moves at the end are tested.
    EXPECT_TRUE(f.callbacks->set_npc_navigation_collision_mode("demo", id, "custom"));
    EXPECT_FALSE(f.callbacks->set_npc_navigation_collision_mode("demo", id, "Custom"));
    EXPECT_TRUE(f.callbacks->set_npc_navigation_collision_mode("demo", id, "combined"));
    EXPECT_TRUE(f.received().empty());
    EXPECT_TRUE(f.events.empty());

    EXPECT_TRUE(f.callbacks->set_npc_route("demo", id, route, true, 150, "wait"));
    // The route's last argument also sets the NPC's obstacle behavior.
    EXPECT_EQ(f.callbacks->get_npc(id)->obstacleBehavior, "wait");
    ASSERT_EQ(f.events, std::vector<std::string>{"onNpcRouteStart:5"});
    // Argument 1 is the number of route points; argument 3 gives the 150 passed in as 1.5.
    EXPECT_EQ(*f.raised[0][1].if_integer(), 2);
    EXPECT_DOUBLE_EQ(*f.raised[0][3].if_double(), 1.5);
    EXPECT_TRUE(f.callbacks->set_npc_obstacle_behavior("demo", id, "avoid"));
    EXPECT_TRUE(f.callbacks->set_npc_paused("demo", id, true));
    EXPECT_TRUE(f.callbacks->clear_npc_route("demo", id));
    EXPECT_FALSE(f.callbacks->set_npc_move_goal("demo", id, 400, 0, 0, 100, 20));  // builtin navigation
    // A move goal needs scripted navigation, so the same goal that was just refused is accepted
    // after this switch.
    EXPECT_TRUE(f.callbacks->set_npc_navigation_mode("demo", id, "scripted"));
    EXPECT_TRUE(f.callbacks->set_npc_move_goal("demo", id, 400, 0, 0, 100, 20));
    EXPECT_TRUE(f.callbacks->stop_npc_movement("demo", id));
    // Seven accepted changes since the route was set, one movement image for each; the refused
    // goal adds none.
    EXPECT_EQ(f.received(), (std::vector<std::uint8_t>{3, 3, 3, 3, 3, 3, 3}));

    // The NPC still stands at x = 300. Going to 500 ends before the wall at 600, going to 800
    // crosses it, and going to -100 passes x = 0, where the viewer stands.
    const struct {
        const char* name;
        double x;
        bool allowed;
        const char* reason;
        const char* blocker;
    } tests[] = {
        {"free", 500, true, "clear", "none"},
        {"into the wall", 800, false, "world-collision", "world"},
        {"through the viewer at the origin", -100, false, "dynamic-collision", "player"},
    };
    for (const auto& t : tests) {
        SCOPED_TRACE(t.name);
        const auto test = f.callbacks->test_npc_move("demo", id, t.x, 0, 0);
        // A blocked move still yields a result that says why; an empty one means the question
        // itself was refused, as for the other resource below.
        ASSERT_TRUE(test);
        EXPECT_EQ(test->allowed, t.allowed);
        EXPECT_EQ(test->reason, t.reason);
        EXPECT_EQ(test->blockerType, t.blocker);
    }
    EXPECT_EQ(f.callbacks->test_npc_move("demo", id, -100, 0, 0)->blockerId, f.viewer->player_id);
    EXPECT_FALSE(f.callbacks->test_npc_move("other", id, 500, 0, 0));
    // Testing a move is a pure question: the viewer is told nothing, whatever the answer.
    EXPECT_TRUE(f.received().empty());
}

}  // namespace
}  // namespace QELMP::Test
