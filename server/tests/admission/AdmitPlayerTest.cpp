// admit_player through real ENet clients against a host that runs the real handshake and
// admission: what a fresh player holds and receives, the capability and capacity refusals, the
// bootstrap queues, and the catalog announcement.
#include <gtest/gtest.h>

#include <set>

#include "AdmissionHost.h"
#include "listing/OutputCapture.h"
#include "protocol/players/Progression.h"

namespace QELMP::Test {
namespace {

// Joins one client and checks the same admission from three sides: the session the host keeps, the
// packets the client received, and the script events raised. The packet rows are compared as a
// whole first, so the later checks can pick packets by position.
TEST(AdmitPlayer, FreshPlayerStateAndWhatTheClientIsSent) {
    AdmissionHost host;
    auto alice = host.join("Alice");
    const Server::PlayerSession* session = host.session_of("Alice");
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->joined);
    EXPECT_EQ(session->client_serial, alice->device().serial());
    // The handshake's working state is gone once the player is admitted: no name left from the
    // hello, no outstanding challenge and a zero nonce.
    EXPECT_TRUE(session->hello_name.empty());
    EXPECT_FALSE(session->challenge_outstanding);
    EXPECT_EQ(session->challenge_nonce, 0u);
    // Peer and player id must lead to each other in both directions: the peer yields the id, and
    // the host's peer table yields the same peer for that id.
    EXPECT_EQ(Server::peer_player_id(session->peer), session->player_id);
    EXPECT_EQ(host.peers.at(session->player_id), session->peer);
    EXPECT_EQ(session->health, 100.0f);
    EXPECT_EQ(session->nameplate_generation.player_id, session->player_id);
    EXPECT_NE(session->nameplate_generation.generation, 0u);
    const Server::StateImages& images = session->state_images;
    EXPECT_TRUE(images.has_appearance && images.has_skin && images.has_body && images.body_metrics_valid &&
                images.has_progression);
    EXPECT_FALSE(images.has_action_state);
    EXPECT_EQ(images.life_state.get(Net::PlayerLifeStatePacket::player_id), session->player_id);
    EXPECT_EQ(images.sequence_report.get(Net::ClientSequenceReportPacket::health), 100.0f);
    EXPECT_EQ(images.body.get(Net::PlayerBodyPacket::format), 5);
    // The four bytes at 23 are two little-endian 16-bit fields read at once: 0x10000 is 0 in the
    // lower half and 1 in the upper.
    EXPECT_EQ(Net::load_le<std::uint32_t>(images.skin.data() + 23), 0x10000u);    // index 0, format 1
    // Reading eight bytes at once checks the kind in byte 23 and the seven zero bytes after it in
    // a single comparison.
    EXPECT_EQ(Net::load_le<std::uint64_t>(images.action_state.data() + 23), 1u);  // kind 1, the rest 0

    // Without voice the ticket and voice states are left out.
    std::vector<PacketRow> expected = admission_sequence(0, false);
    // The tail is built for one joined player because Alice's own name is among the names she is
    // sent.
    for (const PacketRow& row : admission_tail(1)) expected.push_back(row);
    const std::vector<ReceivedPacket> packets = admission_packets(*alice);
    // This has to be an assertion that stops the test: the indices below rely on the exact order,
    // 8 opening rows and 6 tail rows, with progression second to last and appearance third to
    // last.
    ASSERT_EQ(rows_of(packets), expected);

    // The progression: health, max health and damage multiplier, the seven resistances at 0 and
    // max mana 100, no mana; the base values repeated after the effective ones.
    const ReceivedPacket& progression = packets[packets.size() - 2];
    // 0x700000 sets bits 20, 21 and 22, for health, max health and damage multiplier; the loop
    // adds 5 to 11 and 36. A resistance of 0 still has its bit set, whereas mana, which is absent,
    // has none.
    std::uint64_t presence = 0x700000;
    for (int stat : {5, 6, 7, 8, 9, 10, 11, 36}) presence |= std::uint64_t{1} << stat;
    EXPECT_EQ(field<std::uint64_t>(progression, 23), presence);
    for (const auto& [stat, value] :
         std::vector<std::pair<int, float>>{{20, 100}, {21, 100}, {22, 1}, {36, 100}, {6, 0}}) {
        // Values are four bytes each, indexed by stat number, and begin at byte 31, directly after
        // the eight-byte presence mask at 23. Max mana, stat 36, is therefore at 31 + 144 = 175,
        // and its base value at 285 + 144 = 429.
        EXPECT_EQ(field<float>(progression, 31 + 4 * stat), value) << stat;
        EXPECT_EQ(field<float>(progression, 285 + 4 * stat), value) << stat;
    }
    EXPECT_EQ(field<std::uint8_t>(progression, 284), 6);
    const ReceivedPacket& appearance = packets[packets.size() - 3];
    EXPECT_EQ(field<std::uint16_t>(appearance, 25), 2);
    EXPECT_EQ(field<std::uint32_t>(appearance, 27), 1u);
    const ReceivedPacket& customization = packets.back();
    EXPECT_EQ(customization.bytes[24], 0xFF);
    EXPECT_EQ(customization.bytes[29], 1);
    // The offers number each feature's messages separately; "inventory_reset" comes from "core".
    for (std::size_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(field<std::uint16_t>(packets[i], 21), Net::kClientEventFlagFromServer);
    }
    // Packets 3 and 4 are the two climb offers, which share a channel, so their sequence numbers
    // run 1 then 2 although other offers were sent before them.
    EXPECT_EQ(field<std::uint32_t>(packets[3], 11), 1u);  // climb v1
    EXPECT_EQ(field<std::uint32_t>(packets[4], 11), 2u);  // climb v2

    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].name, "onPlayerJoin");
    EXPECT_EQ(host.events[0].player_id, session->player_id);
}

// The feature level is checked in two stages: a level 8 client still gets its challenge and is
// turned away only afterwards, while an unedited client joins the same host and has trinkets
// enabled.
TEST(AdmitPlayer, ChangedItemStatsRefuseOldClientsAfterTheHelloAndEnableTrinkets) {
    AdmissionHost host;
    host.item_stat_profiles = true;
    auto old_client = host.client("Oldie");
    const TestClient::Outcome outcome =
        old_client->run_handshake(TestClient::Edits{[](HelloFields& hello) { hello.feature_level = 8; }, {}});
    ASSERT_TRUE(outcome.challenge.has_value());  // the hello itself was accepted
    ASSERT_TRUE(outcome.reject.has_value());
    EXPECT_EQ(outcome.reject->reason, 1);
    EXPECT_EQ(outcome.reject->message, "This server uses item-stat profiles. Please update your client.");
    // The refused client's session is found as "Player1", not under the "Oldie" it asked for, and
    // it never reached the joined state.
    EXPECT_FALSE(host.session_of("Player1")->joined);

    auto current = host.join("Current");  // feature level 9
    const Server::PlayerSession* session = host.session_of("Current");
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->joined);
    EXPECT_TRUE(session->trinkets.enabled);
}

// The 1024 players of the mechanism store bound the joined players: one more is refused like a
// full server before it joins, so no quit event follows a join that never happened.
TEST(AdmitPlayer, AFullMechanismStoreRefusesThePlayerBeforeItJoins) {
    AdmissionHost host;
    // Fills the store to its limit with ids from 100000 up, well away from the newcomer's
    // provisional id 1. A zero result would mean a registration failed and the store was not full.
    for (std::uint32_t other = 0; other < Server::kMaxMechanismPlayers; ++other) {
        ASSERT_NE(host.mechanisms.register_player(100000 + other), 0u);
    }
    auto client = host.client("Late");
    OutputCapture capture(host.dir.path().string());
    const TestClient::Outcome outcome = client->run_handshake();
    ASSERT_TRUE(outcome.reject.has_value());
    EXPECT_EQ(outcome.reject->reason, 5);
    EXPECT_EQ(outcome.reject->message, "The server is full.");
    ASSERT_TRUE(client->wait_for_disconnect());
    // The client seeing its disconnection does not mean the host has handled it, so the host is
    // serviced until the session is gone. Only then can the captured output hold the disconnect
    // line.
    TestNet::pump_until([&] { host.game.service(); }, [&] { return host.game.sessions.empty(); }, 3000);
    capture.restore();
    EXPECT_TRUE(host.events.empty());
    EXPECT_NE(capture.out().find("DISCONNECT_PENDING provisional=1 "), std::string::npos) << capture.out();
    EXPECT_EQ(capture.out().find("AUTH "), std::string::npos);
    EXPECT_EQ(host.custom_keys.player_count(), 0u);
}

// Seeds the world before the join, because the queues are filled from it during admission. Object
// 99 is marked changed but has no state, so it must not be queued; drop 5 has a pending
// transaction, so only 3 and 7 remain.
TEST(AdmitPlayer, BootstrapQueuesHoldEveryObjectChangedFirstAndLiveDropsWithoutOpenTransactions) {
    AdmissionHost host;
    for (std::uint64_t object : {10, 11, 12}) host.world_objects.states[object] = Net::WorldObjectStatePacket{};
    host.world_objects.changed_ids = {11, 12, 99};
    host.live_drops = {7, 3, 5};
    host.pending_drops[5] = Server::PendingDropTransaction{.drop_id = 5, .item_code = {}, .owner = {}};
    auto alice = host.join("Alice");
    const Server::Bootstrap& bootstrap = host.session_of("Alice")->bootstrap;
    ASSERT_EQ(bootstrap.world_object_ids.size(), 3u);
    // The first two ids are compared as a set because the order among changed objects is not
    // fixed; only their place ahead of the unchanged object 10 is.
    EXPECT_EQ(std::set<std::uint64_t>(bootstrap.world_object_ids.begin(), bootstrap.world_object_ids.begin() + 2),
              (std::set<std::uint64_t>{11, 12}));
    EXPECT_EQ(bootstrap.world_object_ids[2], 10u);
    EXPECT_EQ(bootstrap.prioritised, 2u);
    EXPECT_EQ(bootstrap.drop_ids, (std::vector<std::uint64_t>{3, 7}));
    // Both positions are still at the start, so the lists checked above are complete queues rather
    // than what is left of them.
    EXPECT_EQ(bootstrap.next_world_object, 0u);
    EXPECT_EQ(bootstrap.next_drop, 0u);
    EXPECT_NE(bootstrap.started_ms, 0u);
}

// Calls the packet builder directly, without a host or client. Each case fixes the mode number for
// one pairing of mode text and address; "auto" without an address and "internal" both give 0.
TEST(AnnounceResourceCatalog, ModeRevisionAndAddressFields) {
    struct Case {
        std::string url;
        std::string mode;
        std::uint8_t expected;
    };
    const Case cases[] = {{"", "auto", 0},
                          {"http://cdn.example", "external", 1},
                          {"", "disabled", 2},
                          {"http://cdn.example", "off", 3},
                          {"", "internal", 0}};
    for (const Case& c : cases) {
        const auto packet = Server::build_resource_catalog_announcement("rev", 77, c.url, 7780, c.mode);
        EXPECT_EQ(packet.get(Net::ResourceCatalogAnnouncePacket::mode), c.expected) << c.mode << " " << c.url;
        EXPECT_EQ(packet.get(Net::ResourceCatalogAnnouncePacket::format), 1u);
        EXPECT_EQ(packet.get(Net::ResourceCatalogAnnouncePacket::http_port), 7780);
        EXPECT_EQ(packet.get(Net::ResourceCatalogAnnouncePacket::catalog_size), 77u);
    }
    // Over-long texts are cut so that each field still ends with a zero byte.
    const auto packet =
        Server::build_resource_catalog_announcement(std::string(80, 'r'), 1, std::string(300, 'u'), 1, "auto");
    // Building a string from the pointer stops at the first zero byte, so these comparisons also
    // prove the terminators. The revision takes 64 characters and a zero from byte 23, which puts
    // the address at 88; 255 characters and a zero then end the packet at 344.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data() + 23)), std::string(64, 'r'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data() + 88)), std::string(255, 'u'));
    EXPECT_EQ(packet.size(), 344u);
}

}  // namespace
}  // namespace QELMP::Test
