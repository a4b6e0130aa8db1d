// The mechanism store over injected placements and an explicit clock: the silent drops, the rate
// window, the refusals that roll a client back, claims and their release, the 150 ms between
// changes, and the states queued for a new player.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "protocol/worldobjects/MechanismStore.h"

namespace QELMP::Server {
namespace {

using MechanismReplication::kOldCampGate;
using MechanismReplication::kOldCampGateWinch;
using MechanismReplication::Placement;

constexpr std::uint64_t kDoor = 100;
constexpr std::uint64_t kLever = 200;
constexpr std::uint64_t kFarLever = 201;

// The last four numbers are x, y, z and the stepped flag. The doors and the gate have the flag
// set, the levers and the winch don't. The far lever stands 3000 units from the door so that a
// link between the two can be refused for distance.
const std::map<std::uint64_t, Placement> kPlacements = {
    {kDoor, {kDoor, U"", U"/game/interactiveobjects/doors/io_prison_door.io_prison_door_c", 0, 0, 0, 1}},
    {kLever,
     {kLever, U"", U"/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c", 0, 0, 0, 0}},
    {kFarLever, {kFarLever, U"", U"/game/interactiveobjects/interactive_lever_orclever.x_c", 3000, 0, 0, 0}},
    {kOldCampGate, {kOldCampGate, U"", U"/game/gate_c", 0, 0, 0, 1}},
    {kOldCampGateWinch, {kOldCampGateWinch, U"", U"/game/winch_c", 0, 0, 0, 0}},
};

// An id outside the table gives an empty result, which is what the "unknown placement" case of the
// silent drops relies on.
void use_test_placements(MechanismStore& store) {
    store.set_mechanism_placement_lookup([](std::uint64_t id) -> std::optional<Placement> {
        const auto found = kPlacements.find(id);
        if (found == kPlacements.end()) return std::nullopt;
        return found->second;
    });
}

// Player id 0 is only a filler: ask_store() overwrites it with the player who asks. The defaults
// put the requester at the door and allow it to operate.
MechanismRequester at(double x, double y = 0.0, double z = 0.0, bool may_operate = true) {
    return MechanismRequester{0, may_operate, x, y, z};
}

// One packet handed to the sender, with the player it was meant for. The tests read it by raw
// offset: 7 tag, 15 echoed sequence, 23 object, 31 revision, 47 acting player, 51 claim holder, 55
// state, 57 claim flag, 58 accepted, 75 server time. Values are decoded as little-endian whatever
// the host's byte order.
struct Sent {
    std::uint32_t player;
    Net::MechanismStatePacket packet;
    std::uint64_t u64(std::size_t offset) const { return Net::load_le<std::uint64_t>(packet.data() + offset); }
    std::uint32_t u32(std::size_t offset) const { return Net::load_le<std::uint32_t>(packet.data() + offset); }
    std::uint8_t u8(std::size_t offset) const { return packet.data()[offset]; }
};

// By default a valid first opening of the door, 0 to 1 of two states at revision 0. A test names
// just the fields in which its request differs.
struct Ask {
    std::uint64_t object = kDoor;
    std::uint64_t revision = 0;
    std::uint64_t linked = 0;
    std::uint8_t from = 0, to = 1, states = 2, operation = 0, mode = 0;
};

// Works against one shared store, but start() can prepare a second one whose callbacks and replies
// land in the same lists. Tests that do so clear sent first.
class MechanismStoreTest : public ::testing::Test {
protected:
    void SetUp() override { start(store); }

    // Tags belong to the store that issued them, so preparing another store overwrites both
    // entries in tags. The request numbers are not reset. They go on rising, which a new store
    // accepts because it has no earlier number to compare with.
    void start(MechanismStore& s) {
        use_test_placements(s);
        s.set_mechanism_event_callbacks(
            [this](std::uint32_t player, std::uint64_t object, std::uint8_t to, std::uint8_t from, std::uint64_t rev) {
                changes.push_back({player, object, to, from, rev});
            },
            [this](std::uint32_t player, std::uint64_t) { denied.push_back(player); });
        tags[1] = s.register_player(1);
        tags[2] = s.register_player(2);
    }

    // Each call uses up a sequence number, even if the packet is altered or never sent. The map
    // starts a new player at 0, so the first packet carries 1. A player who was never registered
    // gets tag 0.
    Net::MechanismRequestPacket packet(std::uint32_t player, const Ask& ask) {
        Net::MechanismRequestPacket p;
        p.set(Net::MechanismRequestPacket::mechanism_tag, tags[player]);
        p.set(Net::MechanismRequestPacket::sequence, ++sequences[player]);
        p.set(Net::MechanismRequestPacket::object_id, ask.object);
        p.set(Net::MechanismRequestPacket::seen_revision, ask.revision);
        p.set(Net::MechanismRequestPacket::linked_object_id, ask.linked);
        p.set(Net::MechanismRequestPacket::from_state, ask.from);
        p.set(Net::MechanismRequestPacket::to_state, ask.to);
        p.set(Net::MechanismRequestPacket::state_count, ask.states);
        p.set(Net::MechanismRequestPacket::operation, ask.operation);
        p.set(Net::MechanismRequestPacket::mode, ask.mode);
        return p;
    }

    bool ask(std::uint32_t player, const Ask& a, std::uint64_t now, MechanismRequester who = at(0.0)) {
        return ask_store(store, player, a, now, who);
    }
    // The requester is taken by value, so setting its id here does not alter the caller's table of
    // cases.
    bool ask_store(MechanismStore& s, std::uint32_t player, const Ask& a, std::uint64_t now,
                   MechanismRequester who = at(0.0)) {
        who.player_id = player;
        return s.handle_request(packet(player, a), now, sender, who);
    }

    MechanismStore store;
    std::map<std::uint32_t, std::uint64_t> tags, sequences;
    std::vector<Sent> sent;
    struct Change {
        std::uint32_t player;
        std::uint64_t object;
        std::uint8_t to, from;
        std::uint64_t revision;
    };
    std::vector<Change> changes;
    std::vector<std::uint32_t> denied;
    // Copies each packet into sent, because the reference belongs to the store and need not
    // outlast the call.
    MechanismStateSender sender = [this](std::uint32_t player, const Net::MechanismStatePacket& p) {
        sent.push_back({player, p});
    };
};

// Each case spoils one thing in an otherwise valid request, so that a drop can be put down to that
// thing. Nothing may be sent, unlike a refusal, which answers with the held state.
TEST_F(MechanismStoreTest, SilentDropsSendNothing) {
    struct Case {
        const char* name;
        std::function<void(Net::MechanismRequestPacket&, MechanismRequester&)> edit;
    };
    const Case cases[] = {
        {"unknown sender", [](auto&, auto& who) { who.player_id = 9; }},
        {"version",
         [](auto& p, auto&) {
             // Rewrites the header with another version number and keeps the right packet type, so
             // that the version alone is wrong.
             Net::PacketHeader{Net::kPacketMagic, 41, Net::MechanismRequestPacket::kType}.write(p.data());
         }},
        {"tag", [](auto& p, auto&) { p.set(Net::MechanismRequestPacket::mechanism_tag, 99); }},
        {"sequence 0", [](auto& p, auto&) { p.set(Net::MechanismRequestPacket::sequence, 0); }},
        {"unknown placement", [](auto& p, auto&) { p.set(Net::MechanismRequestPacket::object_id, 555); }},
    };
    for (const Case& c : cases) {
        Net::MechanismRequestPacket p = packet(1, {});
        MechanismRequester who{1, true, 0, 0, 0};
        c.edit(p, who);
        EXPECT_FALSE(store.handle_request(p, 1000, sender, who)) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name;
    }
    // A sequence not above the last accepted one.
    ASSERT_TRUE(ask(1, {}, 1000));
    sent.clear();
    Net::MechanismRequestPacket again = packet(1, {.revision = 1, .from = 1, .to = 1});
    // The five cases used up numbers 1 to 5 and the accepted request had 6. This packet was built
    // with 7 and is set back to 6, which equals the last accepted number and must be dropped.
    again.set(Net::MechanismRequestPacket::sequence, sequences[1] - 1);
    EXPECT_FALSE(store.handle_request(again, 2000, sender, {1, true, 0, 0, 0}));
    EXPECT_TRUE(sent.empty());
}

TEST_F(MechanismStoreTest, TheTwentyFifthRequestOfAWindowIsDroppedWithoutAReply) {
    // Mode 1 on a lever is refused with a single reply, so sent.size() counts the requests that
    // were answered. It also shows that refused requests use up the window: those at 5000 to 5023
    // are answered, and the one at 5024 is not.
    for (int i = 0; i < 25; ++i) ask(1, {.object = kLever, .mode = 1}, 5000 + i);
    EXPECT_EQ(sent.size(), 24u);
    // 6000 is 1000 ms after the first request, so a new window has begun.
    ask(1, {.object = kLever, .mode = 1}, 6000);
    EXPECT_EQ(sent.size(), 25u);
}

TEST_F(MechanismStoreTest, RefusalsAnswerTheRequesterWithTheHeldStateAndAcceptancesBroadcast) {
    // Comparisons with NaN are false, so a plain "distance greater than the limit" test would let
    // such a position through. The case makes sure that it is refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Ask ask;
        MechanismRequester who;
        bool accepted;
    };
    // The distance rows come in pairs around the limit: a door is refused at 601 and accepted at
    // 600, a lever refused at 501 and accepted at 500. In the far lever row the player stands next
    // to the lever, and the door it is linked to is 3000 units away.
    const Case cases[] = {
        {"prison door with 3 states", {.states = 3}, at(0), false},
        {"mode 1 on a lever", {.object = kLever, .mode = 1}, at(0), false},
        {"mode 3 on a door", {.mode = 3}, at(0), false},
        {"gate 0 to 2", {.object = kOldCampGate, .linked = kOldCampGateWinch, .to = 2, .states = 5}, at(0), false},
        {"gate without its winch", {.object = kOldCampGate, .states = 5}, at(0), false},
        {"gate through a lever", {.object = kOldCampGate, .linked = kLever, .states = 5}, at(0), false},
        {"linked lever too far from the door", {.linked = kFarLever}, at(3000), false},
        {"door 601 away", {}, at(601), false},
        {"lever 501 away", {.object = kLever}, at(0, 501), false},
        {"position not finite", {}, at(nan), false},
        {"may not operate", {}, at(0, 0, 0, false), false},
        {"stepped door asked to stay", {.to = 0}, at(0), false},
        {"revision the client cannot know", {.revision = 4}, at(0), false},
        {"gate 0 to 1 through the winch",
         {.object = kOldCampGate, .linked = kOldCampGateWinch, .states = 5},
         at(0),
         true},
        {"door mode 2 at 600", {.mode = 2}, at(600), true},
        {"lever mode 0 at 500", {.object = kLever}, at(0, 0, 500), true},
    };
    for (const Case& c : cases) {
        // A new store for each row keeps the revision at 0 and starts without an earlier change or
        // rate window, so one row can't influence the next.
        MechanismStore fresh;
        start(fresh);
        sent.clear();
        EXPECT_EQ(ask_store(fresh, 1, c.ask, 10000, c.who), c.accepted) << c.name;
        // An accepted change goes to both registered players, a refusal to the requester alone.
        ASSERT_EQ(sent.size(), c.accepted ? 2u : 1u) << c.name;
        // The order of a broadcast is left open, so this picks player 1's copy wherever it is. For
        // a refusal, front() and back() are the same packet.
        const Sent& reply = sent.front().player == 1 ? sent.front() : sent.back();
        EXPECT_EQ(reply.u64(7), tags[1]) << c.name;
        EXPECT_EQ(reply.u64(15), sequences[1]) << c.name;
        EXPECT_EQ(reply.u64(23), c.ask.object) << c.name;
        EXPECT_EQ(reply.u8(58), c.accepted ? 1 : 0) << c.name;
        // After a refusal the object is still at revision 0; an accepted change brings it to 1.
        EXPECT_EQ(reply.u64(31), c.accepted ? 1u : 0u) << c.name;
        EXPECT_EQ(reply.u64(75), 10000u) << c.name;
    }
}

TEST_F(MechanismStoreTest, OfTwoOpenersAtRevisionZeroTheSecondIsRefusedWithRevisionOne) {
    ASSERT_TRUE(ask(1, {}, 1000));
    ASSERT_EQ(sent.size(), 2u);
    for (const Sent& s : sent) {
        EXPECT_EQ(s.u64(7), tags[s.player]);
        EXPECT_EQ(s.u64(15), s.player == 1 ? sequences[1] : 0u);
        EXPECT_EQ(s.u64(31), 1u);
        EXPECT_EQ(s.u32(47), 1u);
        EXPECT_EQ(s.u8(55), 1);
        EXPECT_EQ(s.u8(58), 1);
        EXPECT_EQ(s.u64(59), 1u);  // a door's transition
        EXPECT_EQ(s.u64(67), 1000u);
        EXPECT_EQ(s.u8(85), 1);
    }
    sent.clear();
    // Player 2 still names revision 0 while the store holds 1. The reply carries state 1 and
    // revision 1, which is what the client needs to correct itself.
    EXPECT_FALSE(ask(2, {}, 1010));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].player, 2u);
    EXPECT_EQ(sent[0].u64(31), 1u);
    EXPECT_EQ(sent[0].u8(55), 1);
    EXPECT_EQ(sent[0].u8(58), 0);
    // Byte 85 was 1 on the broadcast of the change. It is 0 here, and also on states that are
    // queued for a new player.
    EXPECT_EQ(sent[0].u8(85), 0);
    // The callback ran for the accepted opening only, so a refusal tells the scripts nothing about
    // a change.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].revision, 1u);
    EXPECT_EQ(changes[0].from, 0);
    EXPECT_EQ(changes[0].to, 1);
}

TEST_F(MechanismStoreTest, AClaimedWinchIsHeldUntilItsHolderEndsItQuitsOrFortySecondsPass) {
    enum class End { Expiry, Quit, Holder };
    // The same claim is ended in three ways, each in its own store, and the checks after the
    // branch are shared because the resulting packet must be the same.
    for (const End end : {End::Expiry, End::Quit, End::Holder}) {
        SCOPED_TRACE(static_cast<int>(end));
        MechanismStore s;
        start(s);
        sent.clear();
        const std::uint64_t t = 100000;
        // Operation 1 moves the lever from 0 to 1 and claims it at once, which brings it to
        // revision 1 with player 1 as the holder.
        ASSERT_TRUE(ask_store(s, 1, {.object = kLever, .operation = 1}, t));
        EXPECT_EQ(sent.back().u32(51), 1u);
        EXPECT_EQ(sent.back().u8(57), 1);

        // Another player cannot move it meanwhile.
        sent.clear();
        // The request names the current revision and comes 200 ms after the change, past the 150
        // ms limit. That leaves the claim as the reason for refusing it.
        EXPECT_FALSE(ask_store(s, 2, {.object = kLever, .revision = 1, .from = 1, .to = 0}, t + 200));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].u32(51), 1u);

        sent.clear();
        if (end == End::Expiry) {
            // Player 0 here means no particular player: only claims that have run out are
            // released. At t + 39999 the claim still stands, at t + 40000 it is gone.
            s.release_player_claims(t + 39999, sender, 0);
            EXPECT_TRUE(sent.empty());
            s.release_player_claims(t + 40000, sender, 0);
        } else if (end == End::Quit) {
            // With a player's id, that player's claim is released at once, however young it is.
            s.release_player_claims(t + 300, sender, 1);
        } else {
            // The holder asks for the state the lever already has, with operation 0. That leaves
            // the position alone and ends the claim.
            ASSERT_TRUE(ask_store(s, 1, {.object = kLever, .revision = 1, .from = 1, .to = 1}, t + 300));
        }
        // Ending a claim is itself a new revision and is broadcast, so both players learn that the
        // lever is free.
        ASSERT_EQ(sent.size(), 2u);
        for (const Sent& r : sent) {
            EXPECT_EQ(r.u64(31), 2u);
            EXPECT_EQ(r.u32(51), 0u);
            EXPECT_EQ(r.u8(57), 0);
            EXPECT_EQ(r.u8(58), 1);
            // Only the holder's own request has a number to echo. Expiry and quitting are not
            // answers to a request, so both players get 0.
            EXPECT_EQ(r.u64(15), end == End::Holder && r.player == 1 ? sequences[1] : 0u);
        }
        s.release_player_claims(t + 90000, sender, 0);
        EXPECT_EQ(sent.size(), 2u);  // nothing left to release

        // Released, the other player moves it.
        EXPECT_TRUE(ask_store(s, 2, {.object = kLever, .revision = 2, .from = 1, .to = 0}, t + 90000));
    }
}

TEST_F(MechanismStoreTest, ASecondChangeWithin150MsIsRefusedButRepeatingTheStateIsAccepted) {
    ASSERT_TRUE(ask(1, {}, 1000));
    // 1149 is 149 ms after the change at 1000, one short of the limit. The refusal leaves revision
    // 1 in place, so the next request can name it again.
    EXPECT_FALSE(ask(1, {.revision = 1, .from = 1, .to = 0}, 1149));
    EXPECT_TRUE(ask(1, {.revision = 1, .from = 1, .to = 1}, 1149));
    EXPECT_EQ(sent.back().u64(31), 2u);
    // Accepted although revision 2 came just 1 ms earlier: the interval runs from the last real
    // change at 1000, not from the repeated state at 1149.
    EXPECT_TRUE(ask(1, {.revision = 2, .from = 1, .to = 0}, 1150));
    // The repeat raised the revision to 2 but did not reach the callback, so the second recorded
    // change has revision 3.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].revision, 3u);
    EXPECT_EQ(changes[1].to, 0);
}

TEST_F(MechanismStoreTest, ARefusedAccessNotifiesOncePerSecond) {
    store.set_mechanism_access_check([](std::uint32_t player, std::uint64_t) { return player == 2; });
    EXPECT_FALSE(ask(1, {}, 1000));
    EXPECT_FALSE(ask(1, {}, 1999));
    EXPECT_FALSE(ask(1, {}, 2000));
    // The first refusal notifies, the one 999 ms later does not, and the one at 2000, a full
    // second after the first, does again. The limit concerns the notice alone: all three requests
    // are still answered.
    EXPECT_EQ(denied, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(ask(2, {}, 2000));
}

TEST_F(MechanismStoreTest, ANewPlayerIsSentEveryKnownStateInIdOrderEightAtATime) {
    std::vector<std::uint64_t> ids;
    std::map<std::uint64_t, Placement> many;
    // Ids are created from 20 down to 11, so the ascending order checked below can't come from the
    // order of creation.
    for (std::uint64_t id = 20; id > 10; --id) {
        many[id] = {id, U"", U"/game/lever_c", 0, 0, 0, 0};
        ids.push_back(id);
    }
    // The lookup holds a reference to the local map, so the store must not call it after this test
    // returns. It throws for an id that is not in the map, which is fine as long as the test asks
    // for listed ids.
    store.set_mechanism_placement_lookup([&many](std::uint64_t id) -> std::optional<Placement> { return many.at(id); });
    std::uint64_t now = 1000;
    // Steps of 1000 ms keep the ten requests clear of the limit on requests per window.
    for (const std::uint64_t id : ids) ASSERT_TRUE(ask(1, {.object = id}, now += 1000));
    // Must come after the changes: the states are queued when a player registers, so one who
    // registered earlier would have none waiting.
    const std::uint64_t tag = store.register_player(3);
    ASSERT_NE(tag, 0u);
    sent.clear();
    store.send_queued_states(3, sender);
    // Ten states go out as 8, then 2, then none, so a third call must not begin again from the
    // start.
    ASSERT_EQ(sent.size(), 8u);
    store.send_queued_states(3, sender);
    ASSERT_EQ(sent.size(), 10u);
    store.send_queued_states(3, sender);
    EXPECT_EQ(sent.size(), 10u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].player, 3u);
        EXPECT_EQ(sent[i].u64(7), tag);
        EXPECT_EQ(sent[i].u64(23), 11 + i);
        EXPECT_EQ(sent[i].u64(15), 0u);
        EXPECT_EQ(sent[i].u8(58), 1);
        EXPECT_EQ(sent[i].u8(85), 0);
    }
}

// The per-pass send asks no player while none has queued states: a player who registers once
// states exist has some until they are all sent or the player leaves.
TEST_F(MechanismStoreTest, QueuedStatesAreKnownUntilSentOrTheirPlayerLeaves) {
    EXPECT_FALSE(store.has_queued_states());  // 1 and 2 came before any state
    ASSERT_TRUE(ask(1, {}, 1000));
    ASSERT_TRUE(ask(1, {.object = kLever}, 2000));
    EXPECT_FALSE(store.has_queued_states());  // a change is broadcast, not queued

    store.register_player(3);
    store.register_player(4);
    EXPECT_TRUE(store.has_queued_states());
    sent.clear();
    store.send_queued_states(3, sender);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(store.has_queued_states());  // player 4's
    // Leaving discards what was queued for player 4, who was the last with anything waiting.
    store.remove_player(4);
    EXPECT_FALSE(store.has_queued_states());
    // Player 3's queue is already empty. Removing it must not be counted a second time, or the
    // queue of the next player to register could go unnoticed.
    store.remove_player(3);  // sent everything already
    store.register_player(5);
    EXPECT_TRUE(store.has_queued_states());
    sent.clear();
    store.send_queued_states(5, sender);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_FALSE(store.has_queued_states());
}

TEST(MechanismRegistration, RefusesPlayerZeroARepeatAndThe1025thPlayer) {
    MechanismStore store;
    EXPECT_EQ(store.register_player(0), 0u);
    EXPECT_EQ(store.register_player(1), 1u);
    EXPECT_EQ(store.register_player(1), 0u);
    // Player 1 is already in, so ids 2 up to the maximum fill the remaining places, and the next
    // registration finds the store full.
    for (std::uint32_t id = 2; id <= kMaxMechanismPlayers; ++id) ASSERT_NE(store.register_player(id), 0u);
    EXPECT_EQ(store.register_player(5000), 0u);
    store.remove_player(7);
    // Player 7 frees a place, but its tag is not given out again. Tags 1 to the maximum have been
    // issued and the refused attempts used none, so the next is the maximum plus one.
    EXPECT_EQ(store.register_player(5000), kMaxMechanismPlayers + 1);
}

TEST(MechanismPlacements, TheBuiltInGateAndWinchStandTogether) {
    const auto gate = MechanismReplication::find_builtin_placement(kOldCampGate);
    const auto winch = MechanismReplication::find_builtin_placement(kOldCampGateWinch);
    ASSERT_TRUE(gate && winch);
    EXPECT_EQ(gate->stepped, 1);
    EXPECT_EQ(winch->stepped, 0);
    EXPECT_EQ(gate->x, winch->x);
    EXPECT_FALSE(MechanismReplication::find_builtin_placement(1));
    // The class path is compared with regard to case: the same path with its file name in capitals
    // is not recognised as a door.
    EXPECT_TRUE(
        MechanismReplication::is_two_state_door_class(U"/game/interactiveobjects/doors/io_xt_door.io_xt_door_c"));
    EXPECT_FALSE(
        MechanismReplication::is_two_state_door_class(U"/game/interactiveobjects/doors/IO_XT_DOOR.io_xt_door_c"));
}

}  // namespace
}  // namespace QELMP::Server
