// Disconnections, kicks and the player quit through real ENet clients against a host that runs
// the real handshake, admission and session end.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "AdmissionHost.h"
#include "core/foundation/SteadyClock.h"
#include "listing/OutputCapture.h"

namespace QELMP::Test {
namespace {

// Each test joins real clients to an in-process host, asks `session_end` to disconnect a player,
// and then checks what the clients received and what the host still holds. `disconnect_player`
// only queues a reason and a message; `flush_pending_disconnects` turns the queue into a reject
// and an ENet disconnect, and the session itself ends later, when the host services that
// disconnect. `pump` does all three in a loop, so tests that look at a state in between call the
// flush or the host's service themselves. Clients are serviced only when a test does it, because
// everything runs on one thread.
constexpr std::uint8_t kKicked = 4;
constexpr std::uint8_t kBanned = 3;

// Reads the four bytes at offset 7 of the first admission packet. With no such packet the result
// is 0, so a caller can check for a failed join by comparing with 0.
std::uint32_t joined_id(const TestClient& client) {
    const auto packets = admission_packets(client);
    return packets.empty() ? 0 : field<std::uint32_t>(packets.front(), 7);
}

// Services the host and the clients until `done` holds.
bool pump(AdmissionHost& host, std::initializer_list<TestClient*> clients, const std::function<bool()>& done) {
    // The result is that of `pump_until`, bounded by 3000 ms. A client left out of `clients` is
    // not serviced here, so what the host sends it stays uncollected until the test services it.
    return TestNet::pump_until(
        [&] {
            for (TestClient* client : clients) client->service(1);
            host.game.service();
            // Flushing in every round lets a test queue a disconnect and simply pump until its
            // effect shows.
            host.session_end->flush_pending_disconnects();
        },
        done, 3000);
}

TEST(SessionEnd, KickRejectsThePlayerAndItsQuitReleasesEverythingAndStreamsItOut) {
    AdmissionHost host;
    auto alice = host.join("Alice");
    auto bob = host.join("Bob");
    auto carol = host.join("Carol");
    const std::uint32_t id = joined_id(*alice);
    ASSERT_NE(id, 0u);
    // These entries must exist before the kick; otherwise the checks for their absence at the end
    // would prove nothing.
    ASSERT_TRUE(host.magic.has_actor(id));
    ASSERT_EQ(host.mechanisms.player_count(), 3u);
    ASSERT_NE(host.custom_keys.find_player(id), nullptr);
    ASSERT_NE(host.nameplate_states.find(id), nullptr);
    ASSERT_TRUE(host.nameplate_overrides.find_player(id).has_value());

    // What movement intake and streaming would have set: a snapshot, and Bob seeing Alice.
    Server::PlayerSession& session = *host.session_of("Alice");
    // The quit log prints this state, so the values are chosen to show its format: 1.5 must come
    // out as 1.500 and -2.25 as -2.250, with sequence 7.
    session.has_snapshot = true;
    session.movement_sequence = 7;
    session.snapshot.set(Net::PlayerMovementPacket::x, 1.5f);
    session.snapshot.set(Net::PlayerMovementPacket::y, -2.25f);
    session.snapshot.set(Net::PlayerMovementPacket::z, 300.0f);
    session.snapshot.set(Net::PlayerMovementPacket::yaw, 90.0f);
    session.snapshot_ms = Server::steady_now_ms();
    // Only Bob is given Alice's id, which makes him the one player that should get a stream-out;
    // Carol is the counterexample.
    host.session_of("Bob")->streamed_ids = {id};

    OutputCapture capture(host.dir.path().string());
    ASSERT_TRUE(host.session_end->disconnect_player(id, kKicked, "Kicked: spamming"));
    // The player counts as disconnecting as soon as it is queued, before any flush.
    EXPECT_TRUE(host.session_end->is_disconnecting(id));
    // Waits for both sides, since the client can see its disconnect before the host has removed
    // the session.
    ASSERT_TRUE(pump(host, {alice.get(), bob.get(), carol.get()},
                     [&] { return alice->disconnected && host.session_of("Alice") == nullptr; }));
    // The pump stops once Alice is gone, when a packet to the others may still be on its way; one
    // more service each collects it.
    bob->service(20);
    carol->service(20);
    capture.restore();

    ASSERT_TRUE(alice->first_reject().has_value());
    EXPECT_EQ(alice->first_reject()->reason, kKicked);
    EXPECT_EQ(alice->first_reject()->message, "Kicked: spamming");
    // The reason travels twice, in the reject packet and as the data of the ENet disconnect.
    EXPECT_EQ(alice->disconnect_data, kKicked);

    const std::string out = capture.out();
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\\[lifecycle\\] onPlayerQuit final state player=" + std::to_string(id) +
                                          " sequence=7 position=\\(1\\.500,-2\\.250,300\\.000\\) "
                                          "yaw=90\\.000 snapshotAgeMs=[0-9]+\n")))
        << out;
    EXPECT_NE(out.find("DISCONNECT player=" + std::to_string(id) + " peer="), std::string::npos) << out;

    ASSERT_EQ(host.events.size(), 4u);
    EXPECT_EQ(host.events.back().name, "onPlayerQuit");
    EXPECT_EQ(host.events.back().player_id, id);
    // The 4 equals the number of events above, so the quit event was already recorded when the
    // player was forgotten.
    EXPECT_EQ(host.forgotten, (std::vector<std::pair<std::size_t, std::uint32_t>>{{4, id}}))
        << "the runtimes forget the player after its quit event";

    // Exactly one stream-out, to the player that had Alice in view, which no longer has her.
    EXPECT_EQ(bob->count_type(5), 1u);
    const ReceivedPacket* out_packet = find_for_player(*bob, 5, id);
    ASSERT_NE(out_packet, nullptr);
    // The packet ends with the eight-byte value read at offset 11: 11 + 8 = 19.
    EXPECT_EQ(out_packet->bytes.size(), 19u);
    EXPECT_EQ(out_packet->channel, 1);
    EXPECT_NE(field<std::uint64_t>(*out_packet, 11), 0u);
    EXPECT_TRUE(host.session_of("Bob")->streamed_ids.empty());
    EXPECT_EQ(carol->count_type(5), 0u);

    // The mark set by `disconnect_player` must go with the session.
    EXPECT_FALSE(host.session_end->is_disconnecting(id));
    EXPECT_EQ(host.peers.count(id), 0u);
    EXPECT_FALSE(host.magic.has_actor(id));
    EXPECT_FALSE(host.ranged.has_actor(id));
    EXPECT_EQ(host.mechanisms.player_count(), 2u);
    EXPECT_EQ(host.custom_keys.find_player(id), nullptr);
    EXPECT_EQ(host.door_delivery.find_placement_queue(id), nullptr);
    EXPECT_EQ(host.nameplate_states.find(id), nullptr);
    EXPECT_FALSE(host.nameplate_overrides.find_player(id).has_value());
    EXPECT_EQ(host.game.sessions.count_joined(), 2u);
}

// Two disconnects queued back to back for one player, and the reason and message that the client
// should finally receive.
struct QueueCase {
    const char* what;
    std::uint8_t first_reason;
    std::string first_message;
    std::uint8_t second_reason;
    std::string second_message;
    std::uint8_t expected_reason;
    std::string expected_message;
};

TEST(SessionEnd, TheFirstQueuedReasonWinsExceptThatABanOverridesAKick) {
    const QueueCase cases[] = {
        {"kick then ban", kKicked, "Kicked.", kBanned, "Banned: cheating", kBanned, "Banned: cheating"},
        {"ban then kick", kBanned, "Banned: cheating", kKicked, "Kicked.", kBanned, "Banned: cheating"},
        {"kick then kick", kKicked, "First kick.", kKicked, "Second kick.", kKicked, "First kick."},
        {"ban then ban", kBanned, "Banned: first", kBanned, "Banned: second", kBanned, "Banned: first"},
    };
    AdmissionHost host;
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = host.join("Target");
        const std::uint32_t id = joined_id(*client);
        EXPECT_TRUE(host.session_end->disconnect_player(id, c.first_reason, c.first_message));
        // The second call also returns true when its reason loses, as in "ban then kick"; true
        // does not mean that this reason will be sent.
        EXPECT_TRUE(host.session_end->disconnect_player(id, c.second_reason, c.second_message));
        // A player has at most one entry: the second call replaces its reason or leaves it, but
        // adds nothing.
        EXPECT_EQ(host.session_end->pending_disconnects().size(), 1u);
        ASSERT_TRUE(pump(host, {client.get()}, [&] { return client->disconnected; }));
        ASSERT_TRUE(client->first_reject().has_value());
        EXPECT_EQ(client->first_reject()->reason, c.expected_reason);
        EXPECT_EQ(client->first_reject()->message, c.expected_message);
        EXPECT_EQ(client->count_type(kTypeReject), 1u);
        // Lets the host finish its side, so that the next case joins "Target" without the previous
        // session in the way.
        pump(host, {}, [&] { return host.session_of("Target") == nullptr; });
    }
}

TEST(SessionEnd, DisconnectIsRefusedForPlayersThatCannotTakeIt) {
    AdmissionHost host;
    auto alice = host.join("Alice");
    const std::uint32_t id = joined_id(*alice);
    EXPECT_FALSE(host.session_end->disconnect_player(9999, kKicked, "Kicked."));

    // A session still in the handshake.
    auto pending = host.client("Pending");
    ASSERT_TRUE(pending->connect());
    // The client has connected but sent no hello, so its session is still found under "Player" and
    // its id, which is the one after Alice's.
    const Server::PlayerSession* waiting = host.session_of("Player" + std::to_string(id + 1));
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(host.session_end->disconnect_player(waiting->player_id, kKicked, "Kicked."));

    // Once the reject is on its way the peer is no longer connected: nothing more is queued.
    ASSERT_TRUE(host.session_end->disconnect_player(id, kKicked, "Kicked."));
    host.session_end->flush_pending_disconnects();
    // A ban overrides a kick only while the kick is still queued; after the flush it is refused.
    EXPECT_FALSE(host.session_end->disconnect_player(id, kBanned, "Banned: late"));
    EXPECT_TRUE(host.session_end->pending_disconnects().empty());
    // An empty queue does not end the disconnecting state, which lasts until the session is over.
    EXPECT_TRUE(host.session_end->is_disconnecting(id));
    ASSERT_TRUE(pump(host, {alice.get(), pending.get()}, [&] { return alice->disconnected; }));
    EXPECT_EQ(alice->first_reject()->reason, kKicked);
}

TEST(SessionEnd, APlayerThatLeavesWhileQueuedIsDroppedByTheFlush) {
    AdmissionHost host;
    auto alice = host.join("Alice");
    const std::uint32_t id = joined_id(*alice);
    ASSERT_TRUE(host.session_end->disconnect_player(id, kKicked, "Kicked."));
    alice->disconnect();
    // Service without flushing until the client's own disconnect ended the session.
    ASSERT_TRUE(
        TestNet::pump_until([&] { host.game.service(); }, [&] { return host.session_of("Alice") == nullptr; }, 3000));
    // The end of the session clears the mark by itself, without a flush.
    EXPECT_FALSE(host.session_end->is_disconnecting(id));
    // The player is gone by now: the flush must leave the queue empty and must not mark the id
    // again.
    host.session_end->flush_pending_disconnects();
    EXPECT_TRUE(host.session_end->pending_disconnects().empty());
    EXPECT_FALSE(host.session_end->is_disconnecting(id));
    EXPECT_EQ(host.events.back().name, "onPlayerQuit");
}

TEST(SessionEnd, GlobalBanUpdateDisconnectsTheJoinedPlayersItNames) {
    AdmissionHost host;
    auto alice = host.join("Alice");
    auto bob = host.join("Bob");
    auto carol = host.join("Carol");
    const std::string key = Server::global_ban_snapshot_key(kAdmissionListingKey);
    const auto ban = [&](const TestClient& client, const std::string& reason) {
        // A ban names a device, not a player name: the entry holds a digest of the client's
        // serial, made with the key derived from the listing key.
        nlohmann::json entry = {{"id", "aaaaaaaaaaaaaaaaaaaaaaaa"},
                                {"identityDigest", Server::global_ban_serial_digest(key, client.device().serial())}};
        // Bob's entry has no reason field, which leads to the general message checked below.
        if (!reason.empty()) entry["reason"] = reason;
        return entry;
    };
    // A copy with its own cache file, so the ban list the host was started with stays as it is.
    Server::ServerConfig config = host.config;
    config.security.globalPlayerBanCacheFile = host.dir.file("updated-bans.cache.json");
    seed_current_global_bans(config.security.globalPlayerBanCacheFile, kAdmissionListingKey,
                             nlohmann::json::array({ban(*alice, "cheating"), ban(*bob, "")}));
    auto updated = Server::make_official_listing_service(config, host.identity, 0, 500, "", "");
    ASSERT_TRUE(updated->start());

    // Returns how many players were queued, here Alice and Bob. The time is passed in seconds,
    // hence the division by 1000.
    EXPECT_EQ(host.session_end->disconnect_globally_banned(*updated, Server::unix_time_ms() / 1000), 2u);
    ASSERT_TRUE(
        pump(host, {alice.get(), bob.get(), carol.get()}, [&] { return alice->disconnected && bob->disconnected; }));
    EXPECT_EQ(alice->first_reject()->reason, kBanned);
    EXPECT_EQ(alice->first_reject()->message, "Globally banned: cheating");
    EXPECT_EQ(bob->first_reject()->reason, kBanned);
    EXPECT_EQ(bob->first_reject()->message, "This player is globally banned from QEL:MP.");
    EXPECT_FALSE(carol->first_reject().has_value());
    // The service is made and deleted through this pair of functions, so it has to be handed back
    // here.
    Server::delete_official_listing_service(updated);
}

}  // namespace
}  // namespace QELMP::Test
