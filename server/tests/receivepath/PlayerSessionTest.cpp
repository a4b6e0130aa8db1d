/*
 * Checks the server's record of a player, the map that finds it by ENet peer, and the small
 * helpers around them: the id set with its revision, the rate window and the broadcast check. The
 * peers are plain zeroed ENetPeer structs without a host; the map tells them apart by address, and
 * the helpers read their state and user data. Each test builds its own objects, so nothing carries
 * over from one to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {
namespace {

// Some kept images must not start as plain zeros: play rates and the damage factor begin at 1.0,
// and a new player counts as alive.
TEST(PlayerSession, CreationDefaultsOfTheKeptImages) {
    const PlayerSession session;
    const StateImages& images = session.state_images;
    // Bytes 23 and 27 frame the run of 0xFF in 24 to 26, so the preset is neither wider nor
    // shifted.
    EXPECT_EQ(images.customization.bytes[23], 0);
    EXPECT_EQ(images.customization.bytes[24], 0xFF);
    EXPECT_EQ(images.customization.bytes[25], 0xFF);
    EXPECT_EQ(images.customization.bytes[26], 0xFF);
    EXPECT_EQ(images.customization.bytes[27], 0);
    EXPECT_EQ(images.life_state.get(Net::PlayerLifeStatePacket::cause), 4);
    EXPECT_EQ(session.life_state(), kLifeAlive);
    EXPECT_EQ(images.action_state.get(Net::ActionStatePacket::action_kind), 1);
    EXPECT_EQ(images.interaction.get(Net::InteractionStatePacket::play_rate), 1.0f);
    EXPECT_EQ(images.attack_interaction.get(Net::InteractionStatePacket::play_rate), 1.0f);
    EXPECT_EQ(images.sequence_report.get(Net::ClientSequenceReportPacket::damage_factor), 1.0f);
    EXPECT_EQ(images.progression.bytes[284], 6);
    // Byte 6 of a packet is its type, so the images have their headers set from the start: 16 here
    // and 3 for the snapshot below.
    EXPECT_EQ(images.progression.bytes[6], 16);
    EXPECT_EQ(session.snapshot.bytes[6], 3);
    EXPECT_EQ(session.trinkets.revision, 1u);
    EXPECT_EQ(session.appearance_revision, 1u);
    EXPECT_FALSE(images.has_equipment || images.has_interaction || images.has_progression);
}

// The map promises three things here: a walk in insertion order, lookup by peer or by player id,
// and sessions that keep their address while others come and go.
TEST(PlayerSessionMap, NodeOrderLookupAndErase) {
    PlayerSessionMap map;
    ENetPeer peers[4] = {};
    // The ids are 10 to 13 at first; the line below turns 13 into a second 11.
    for (int i = 0; i < 4; ++i) map.find_or_create(&peers[i]).player_id = 10 + i;
    map.find_or_create(&peers[3]).player_id = 11;  // same peer: the same session, a duplicate id

    // This reference is held across the erase and compared with a new lookup afterwards. Code that
    // keeps a session pointer relies on the same stability.
    PlayerSession& second = *map.find(&peers[1]);
    EXPECT_EQ(&map.find_or_create(&peers[1]), &second);
    EXPECT_EQ(map.find_by_player_id(11), &second) << "the first node with the id wins";
    EXPECT_EQ(map.find_by_player_id(99), nullptr);
    EXPECT_EQ(second.peer, &peers[1]);

    EXPECT_TRUE(map.erase(&peers[0]));
    // A second erase finds nothing and says so by returning false.
    EXPECT_FALSE(map.erase(&peers[0]));
    EXPECT_EQ(map.find(&peers[0]), nullptr);
    EXPECT_EQ(map.find(&peers[1]), &second) << "other sessions stay where they are";

    // Many inserts (rehashes) keep the walk in insertion order.
    std::vector<ENetPeer> more(200);
    // The vector already has its full size, so the peer addresses used as keys do not move during
    // the loop.
    for (std::size_t i = 0; i < more.size(); ++i) map.find_or_create(&more[i]).player_id = 1000 + std::uint32_t(i);
    std::vector<std::uint32_t> walked;
    for (const PlayerSession& session : map) walked.push_back(session.player_id);
    // Four sessions less the erased one, plus 200. The walk starts with 11, 12 and the duplicate
    // 11, then goes from 1000 to 1199.
    ASSERT_EQ(walked.size(), 203u);
    EXPECT_EQ(walked[0], 11u);
    EXPECT_EQ(walked[1], 12u);
    EXPECT_EQ(walked[2], 11u);
    for (std::size_t i = 0; i < more.size(); ++i) ASSERT_EQ(walked[3 + i], 1000 + i);
}

// Sessions are kept by the peer's index in its host as well: peers of two hosts share indexes,
// and a peer past the protocol's largest index has none, yet each finds its own session, and a
// peer whose session ended finds none until it is given a new one.
TEST(PlayerSessionMap, PeersSharingAnIndexOrBeyondItFindTheirOwnSessions) {
    PlayerSessionMap map;
    ENetPeer first_host[3] = {};
    ENetPeer second_host[3] = {};
    ENetPeer beyond{};
    beyond.incomingPeerID = ENET_PROTOCOL_MAXIMUM_PEER_ID + 1;
    std::vector<std::pair<ENetPeer*, std::uint32_t>> filed;
    // Files the two hosts alternately, which gives the order 10, 20, 11, 21, 12, 22 and then 30
    // for the peer beyond the range. Both peers of an index are present before the first lookup.
    for (std::uint16_t i = 0; i < 3; ++i) {
        first_host[i].incomingPeerID = second_host[i].incomingPeerID = i;
        filed.emplace_back(&first_host[i], 10 + i);
        filed.emplace_back(&second_host[i], 20 + i);
    }
    filed.emplace_back(&beyond, 30);
    for (const auto& [peer, id] : filed) map.find_or_create(peer).player_id = id;
    // Returns 0 for a peer without a session; no id in this test is 0, so the answer is
    // unambiguous.
    const auto id_of = [&](const ENetPeer* peer) {
        const PlayerSession* session = map.find(peer);
        return session == nullptr ? 0u : session->player_id;
    };
    for (const auto& [peer, id] : filed) EXPECT_EQ(id_of(peer), id);

    // Peers 11 and 21 share index 1. Removing the first must leave the second reachable, and must
    // not let the removed peer find its neighbour's session.
    ASSERT_TRUE(map.erase(&first_host[1]));
    EXPECT_EQ(id_of(&first_host[1]), 0u);
    EXPECT_EQ(id_of(&second_host[1]), 21u) << "the other peer of the index";
    map.find_or_create(&first_host[1]).player_id = 40;  // the peer reused by a new connection
    EXPECT_EQ(id_of(&first_host[1]), 40u);
    // This time the other peer of the index goes first, so both orders of removal are covered.
    ASSERT_TRUE(map.erase(&second_host[1]));
    ASSERT_TRUE(map.erase(&first_host[1]));
    EXPECT_EQ(id_of(&first_host[1]), 0u);
    EXPECT_EQ(id_of(&second_host[1]), 0u);
    ASSERT_TRUE(map.erase(&beyond));
    EXPECT_EQ(id_of(&beyond), 0u);
    EXPECT_EQ(map.find(nullptr), nullptr);

    std::vector<std::uint32_t> walked;
    for (const PlayerSession& session : map) walked.push_back(session.player_id);
    // Ids 11, 21, 40 and 30 were erased; the rest keep their original order.
    EXPECT_EQ(walked, (std::vector<std::uint32_t>{10, 20, 12, 22}));
}

// move_assign does more than an ordinary move, which would leave plain numbers and packet bytes in
// the source as they were. Here the source goes back to the state of a new session.
TEST(PlayerSession, MoveAssignTakesEverythingAndLeavesTheSourceEmpty) {
    PlayerSession source;
    source.player_id = 7;
    source.name = "Player7";
    source.inventory["itmw_sword"] = 2;
    source.position_commands.push_back(PositionCommand{"core", "spawn", 3});
    source.streamed_ids.insert(4);
    source.state_images.life_state.set(Net::PlayerLifeStatePacket::state, kLifeDead);

    PlayerSession target;
    target.move_assign(std::move(source));
    EXPECT_EQ(target.player_id, 7u);
    EXPECT_EQ(target.name, "Player7");
    EXPECT_EQ(target.inventory.at("itmw_sword"), 2);
    ASSERT_EQ(target.position_commands.size(), 1u);
    EXPECT_EQ(target.position_commands.front().action, "spawn");
    EXPECT_EQ(target.streamed_ids.count(4), 1u);
    EXPECT_EQ(target.life_state(), kLifeDead);

    // The source is read after the move on purpose, since its reset is part of what move_assign
    // promises.
    EXPECT_EQ(source.player_id, 0u);
    EXPECT_TRUE(source.name.empty());
    EXPECT_TRUE(source.inventory.empty());
    EXPECT_TRUE(source.position_commands.empty());
    EXPECT_TRUE(source.streamed_ids.empty());
    // Dead before the move and alive again now, so the packet images are reset along with the
    // containers.
    EXPECT_EQ(source.life_state(), kLifeAlive);
}

// A kept revision stands for the contents: every change gives a new one, a copy shares it, and
// no two different contents ever carry the same one (the moved-from set included).
TEST(PlayerIdSet, ARevisionChangesWithEveryChangeOfTheContentsAndOnlyThen) {
    PlayerIdSet set;
    EXPECT_EQ(set.revision(), 0u);
    // Clearing an empty set changes nothing and so must not use up a revision.
    set.clear();
    EXPECT_EQ(set.revision(), 0u);

    std::vector<std::uint64_t> seen{0};
    // Compares with every revision seen so far and not just the last one, so going back to an old
    // number fails too. After insert and erase of 5 the set is empty again, yet it needs a third
    // number, different from the initial 0.
    const auto changed = [&](bool expected, const char* step) {
        const bool is_new = std::find(seen.begin(), seen.end(), set.revision()) == seen.end();
        EXPECT_EQ(is_new, expected) << step;
        if (is_new) seen.push_back(set.revision());
    };
    set.insert(5);
    changed(true, "insert");
    set.insert(5);
    changed(false, "insert of a held id");
    set.erase(9);
    changed(false, "erase of a missing id");
    set.erase(5);
    changed(true, "erase");
    std::vector<std::uint32_t> merged{1, 2};
    set.swap_sorted(merged);
    changed(true, "swap");

    const PlayerIdSet copy = set;
    EXPECT_EQ(copy.revision(), set.revision());
    PlayerIdSet moved = std::move(set);
    // The revision travels with the contents. The emptied source needs a new one, or the ids {1,
    // 2} and the empty set would both answer to the same number.
    EXPECT_EQ(moved.revision(), copy.revision());
    EXPECT_TRUE(set.empty());
    changed(true, "moved from");
    // Starts with a different id so that the assignment has contents and a revision of its own to
    // replace.
    PlayerIdSet target{7};
    target = std::move(moved);
    EXPECT_EQ(target.revision(), copy.revision());
    EXPECT_EQ(target, copy);
    EXPECT_NE(moved.revision(), copy.revision());
    EXPECT_TRUE(moved.empty());
    target.clear();
    EXPECT_NE(target.revision(), copy.revision());
    EXPECT_EQ(target, PlayerIdSet{});  // equality looks at the ids only
}

// A start of 0 means no window is open. For a window opened at 100 with length 1000, time 1099 is
// still inside (999) and time 1100 opens a new one with a count of 1. A refused take changes
// neither start nor count.
TEST(RateWindow, RestartsWhenUnsetOrElapsed) {
    struct Case {
        std::uint64_t start;
        std::uint32_t count;
        std::uint64_t now;
        bool taken;
        std::uint64_t start_after;
        std::uint32_t count_after;
    };
    const Case cases[] = {
        {0, 5, 100, true, 100, 1},      // never started
        {100, 2, 500, true, 100, 3},    // inside the window
        {100, 3, 1099, false, 100, 3},  // spent
        {100, 3, 1100, true, 1100, 1},  // exactly one length later: a new window
        {100, 3, 5000, true, 5000, 1},
    };
    for (const Case& c : cases) {
        // In the first row the count of 5 is already above the limit of 3, but it is ignored
        // because the window was never started.
        RateWindow window{c.start, c.count};
        EXPECT_EQ(window.take(c.now, 1000, 3), c.taken) << c.now;
        EXPECT_EQ(window.start_ms, c.start_after) << c.now;
        EXPECT_EQ(window.count, c.count_after) << c.now;
    }
}

// The conditions are a connected peer, a nonzero id in its user data and a joined session. The
// test removes them one at a time and each removal alone must be enough to refuse.
TEST(BroadcastEligibility, NeedsConnectedPeerWithPlayerIdAndJoinedSession) {
    ENetPeer peer{};
    PlayerSession session;
    session.peer = &peer;
    session.joined = true;
    peer.state = ENET_PEER_STATE_CONNECTED;
    EXPECT_FALSE(is_broadcast_eligible(session)) << "user data 0: no broadcasts even while joined";
    set_peer_player_id(&peer, 5);
    EXPECT_EQ(peer_player_id(&peer), 5u);
    EXPECT_TRUE(is_broadcast_eligible(session));
    EXPECT_TRUE(is_broadcast_eligible(&peer));
    // In this state ENet still delivers what is already queued before it disconnects, but no new
    // broadcasts are wanted.
    peer.state = ENET_PEER_STATE_DISCONNECT_LATER;
    EXPECT_FALSE(is_broadcast_eligible(session));
    // Restored so that the missing join is the only reason left for the next refusal.
    peer.state = ENET_PEER_STATE_CONNECTED;
    session.joined = false;
    EXPECT_FALSE(is_broadcast_eligible(session));
    // The cast selects the overload for peers, which has to accept null and answer false.
    EXPECT_FALSE(is_broadcast_eligible(static_cast<const ENetPeer*>(nullptr)));
}

// The return value is the id of a player who had joined, or 0 when nobody did. The user data is
// cleared in either case, even for a peer the map does not know.
TEST(PlayerSessionMap, ErasingThePeersSessionClearsItsUserData) {
    PlayerSessionMap map;
    ENetPeer pending{};
    ENetPeer joined{};
    ENetPeer unknown{};
    // This session has an id but is not marked as joined, so its erasure reports 0 and not 3.
    map.find_or_create(&pending).player_id = 3;
    PlayerSession& player = map.find_or_create(&joined);
    player.player_id = 4;
    player.joined = true;
    set_peer_player_id(&joined, 4);
    set_peer_player_id(&unknown, 9);

    EXPECT_EQ(erase_session_of_peer(map, &pending), 0u);
    EXPECT_EQ(erase_session_of_peer(map, &joined), 4u);
    EXPECT_EQ(joined.data, nullptr);
    EXPECT_EQ(erase_session_of_peer(map, &unknown), 0u);
    EXPECT_EQ(unknown.data, nullptr);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(peer_address_text(nullptr), "unknown");
}

}  // namespace
}  // namespace QELMP::Server
