/*
 * Runs a voice relay and its clients against each other over real connections, with the test
 * deciding when either side moves. Nothing is serviced between calls: the pump functions service
 * the relay and then poll each client, and every wait is built on them. A test calls start_relay
 * first, then usually join, which connects a client, issues a ticket and authenticates with it.
 * The relay asks known_ and positions_ through its callbacks and reports voice states into sink_,
 * so a test steers it by editing the first two and reads the third.
 */
#pragma once
// A started relay on 127.0.0.1 (port chosen by the system), real clients, and the three
// callbacks backed by plain tables the tests change.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "VoiceTestClient.h"
#include "protocol/voice/VoiceRelay.h"

namespace voice_test {

class VoiceRelayFixture : public ::testing::Test {
protected:
    // ENet has to be initialised before any host is created; gtest calls this once per test suite,
    // ahead of its first test.
    static void SetUpTestSuite() { ASSERT_EQ(enet_initialize(), 0); }

    static QELMP::Server::VoiceConfig test_config() {
        QELMP::Server::VoiceConfig config;
        config.bind = "127.0.0.1";
        config.port = 0;
        return config;
    }

    // The callbacks are installed before the relay starts, so it never runs without them. A failed
    // ASSERT leaves only this function, not the calling test.
    void start_relay(const QELMP::Server::VoiceConfig& config = test_config()) {
        config_ = config;
        relay_ = std::make_unique<QELMP::Server::VoiceRelay>(config, 16);
        relay_->set_player_known_check([this](std::uint32_t id) { return known_.count(id) != 0; });
        // A player missing from positions_ has no position at all, which is different from
        // standing at the origin.
        relay_->set_position_provider([this](std::uint32_t id) -> std::optional<QELMP::Server::VoicePosition> {
            const auto found = positions_.find(id);
            if (found == positions_.end()) return std::nullopt;
            return found->second;
        });
        relay_->set_voice_state_sink([this](const QELMP::Net::PlayerVoiceStatePacket& state) {
            sink_.push_back(QELMP::Net::PlayerVoiceState::from(state));
        });
        ASSERT_TRUE(QELMP::Server::start_voice_relay(*relay_));
        ASSERT_NE(relay_->port(), 0);
    }

    // The relay must go while the tables still exist, because its callbacks point into this
    // fixture. Left to the destructor, known_, positions_ and sink_ would be destroyed before
    // relay_, as members go in reverse order of declaration.
    void TearDown() override {
        clients_.clear();
        relay_.reset();
    }

    // The clients are held by pointer, so a returned reference stays valid when the vector grows.
    VoiceClient& add_client(const char* bind_ip = nullptr) {
        clients_.push_back(std::make_unique<VoiceClient>(bind_ip));
        return *clients_.back();
    }

    void pump_once() {
        // The relay gets the same clock that ticket_for and script_state use by default, so their
        // times can be compared.
        QELMP::Server::service_voice_relay(*relay_, steady_ms());
        for (auto& client : clients_) client->poll();
    }

    // Services relay and clients until `done` holds or `timeout_ms` has passed.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 3000) {
        const std::uint64_t until = steady_ms() + static_cast<std::uint64_t>(timeout_ms);
        while (true) {
            // Pumping comes before both checks, so even a timeout of 0 gives one full pass, and a
            // condition met in the last pass still counts.
            pump_once();
            if (done()) return true;
            if (steady_ms() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The condition never holds, so the full time is spent; useful for showing that something does
    // not arrive.
    void pump_for(int ms) {
        pump_until([] { return false; }, ms);
    }

    bool connect(VoiceClient& client) {
        client.connect(relay_->port());
        // Waits for either outcome, so a refused client ends the wait at once instead of using up
        // the timeout.
        return pump_until([&] { return client.connected() || client.disconnected(); }) && client.connected();
    }

    // Marks the player as known before the ticket is issued, and the player stays known
    // afterwards. The default time is read anew at each call; a test can pass another one to shift
    // the moment of issue. If no ticket comes, the failure is recorded and the fields of a blank
    // packet are returned, so the empty optional is never dereferenced.
    QELMP::Net::VoiceTicketFields ticket_for(std::uint32_t player_id, std::uint32_t game_host = ipv4_host("127.0.0.1"),
                                             std::uint64_t now = steady_ms()) {
        known_.insert(player_id);
        auto ticket = QELMP::Server::issue_voice_ticket(*relay_, player_id, game_host, now);
        EXPECT_TRUE(ticket.has_value());
        return QELMP::Net::VoiceTicketFields::from(ticket.value_or(QELMP::Net::VoiceTicketPacket{}));
    }

    std::optional<QELMP::Net::PlayerVoiceState> state_of(std::uint32_t player_id) const {
        const auto image = relay_->find_voice_state(player_id);
        if (!image) return std::nullopt;
        return QELMP::Net::PlayerVoiceState::from(*image);
    }

    // Returns a separate packet, so a test can alter one field before sending it and leave the
    // ticket as it was.
    static QELMP::Net::VoiceAuthPacket auth_from(const QELMP::Net::VoiceTicketFields& ticket) {
        QELMP::Net::VoiceAuthPacket auth;
        auth.player_id = ticket.player_id;
        auth.ticket_id = ticket.ticket_id;
        auth.secret = ticket.secret;
        return auth;
    }

    // Sends `auth` and answers the relay's result code, or -1 when none came.
    int authenticate(VoiceClient& client, const QELMP::Net::VoiceAuthPacket& auth) {
        client.send(QELMP::Net::kVoiceControlChannel, auth.encode());
        if (!pump_until([&] { return client.auth_result().has_value(); })) return -1;
        return client.auth_result()->result;
    }

    // Connects a new client and authenticates it with a fresh ticket for `player_id`.
    VoiceClient& join(std::uint32_t player_id) {
        // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a
        // failure the client is still returned. No position is set here: a test that needs one
        // adds it to positions_.
        VoiceClient& client = add_client();
        EXPECT_TRUE(connect(client));
        EXPECT_EQ(authenticate(client, auth_from(ticket_for(player_id))), QELMP::Net::kVoiceAuthAccepted);
        return client;
    }

    // Returns the state the relay answers with, not the request, so a test sees what the relay
    // made of the values.
    QELMP::Net::PlayerVoiceState script_state(std::uint32_t player_id, std::uint8_t mode, std::uint32_t channel = 0,
                                              std::uint16_t flags = QELMP::Net::kVoiceFlagEnabled,
                                              std::uint8_t preset = QELMP::Net::kVoicePresetNormal,
                                              float range = 0.0f) {
        QELMP::Net::PlayerVoiceState request;
        request.player_id = player_id;
        request.mode = mode;
        request.preset = preset;
        request.flags = flags;
        request.channel = channel;
        request.range = range;
        request.gain = 1.0f;
        return QELMP::Net::PlayerVoiceState::from(
            relay_->apply_script_voice_state(player_id, request.packet(), steady_ms()));
    }

    QELMP::Server::VoiceConfig config_;
    std::unique_ptr<QELMP::Server::VoiceRelay> relay_;
    std::vector<std::unique_ptr<VoiceClient>> clients_;
    std::set<std::uint32_t> known_;
    std::map<std::uint32_t, QELMP::Server::VoicePosition> positions_;
    // States in the order the relay reported them, for all players together.
    std::vector<QELMP::Net::PlayerVoiceState> sink_;
};

}  // namespace voice_test
