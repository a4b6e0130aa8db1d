// Proximity voice in the real server process: admitted test clients report where they stand,
// take their voice tickets from the game connection to real voice connections, and one talks.
// The relay forwards the audio by the players' snapshot positions, every player learns the
// talking state on the game connection, the scripts get the talking and voice events, and a
// client's own voice state (type 56) reaches the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"
#include "voice/VoiceTestClient.h"

namespace QELMP::Test {
namespace {

using RelayTest::Walker;
using voice_test::VoiceClient;

constexpr std::uint8_t kTypeVoiceTicket = 55;
constexpr std::uint8_t kTypeVoiceState = 56;
constexpr std::uint64_t kFrameMs = 20;

void write_voice_watch(TestSupport::ServerFolder& folder) {
    TestSupport::write_file(folder.dir() / "resources/voicewatch/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/voicewatch/server.lua", R"(
        for _, name in ipairs({"onPlayerStartTalking", "onPlayerVoiceStart", "onPlayerStopTalking", "onPlayerVoiceStop"}) do
            addEventHandler(name, root, function(player) print(name .. " " .. player) end)
        end
        -- A script's voice write while the player talks.
        addEventHandler("onPlayerStartTalking", root, function(player)
            if getPlayerName(player) ~= "Writer" then return end
            print("write " .. tostring(setPlayerVoiceChannel(player, 9)) .. " " .. tostring(isPlayerTalking(player)))
        end)
        addEventHandler("onPlayerVoiceStateChange", root, function(player, mode, preset, flags, channel, range, gain)
            print(string.format("onPlayerVoiceStateChange %d mode=%d preset=%d flags=%d channel=%d range=%g gain=%g",
                player, mode, preset, flags, channel, range, gain))
        end)
    )");
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

std::optional<Net::VoiceTicketFields> ticket_of(const TestClient& client) {
    for (const ReceivedPacket& packet : client.packets) {
        if (packet.type() != kTypeVoiceTicket || packet.bytes.size() != Net::VoiceTicketPacket::kLength) continue;
        Net::VoiceTicketPacket record;
        std::memcpy(record.bytes.data(), packet.bytes.data(), record.bytes.size());
        return Net::VoiceTicketFields::from(record);
    }
    return std::nullopt;
}

// The voice states about `player` that the client received on the game connection.
std::vector<Net::PlayerVoiceState> voice_states_about(const TestClient& client, std::uint32_t player) {
    std::vector<Net::PlayerVoiceState> states;
    for (const ReceivedPacket& packet : client.packets) {
        if (!RelayTest::about(packet, kTypeVoiceState, player) || packet.bytes.size() != 39) continue;
        EXPECT_EQ(packet.channel, 1);
        Net::PlayerVoiceStatePacket record;
        std::memcpy(record.bytes.data(), packet.bytes.data(), record.bytes.size());
        states.push_back(Net::PlayerVoiceState::from(record));
    }
    return states;
}

bool has_talking_state(const TestClient& client, std::uint32_t player, bool talking) {
    for (const Net::PlayerVoiceState& state : voice_states_about(client, player)) {
        if (((state.flags & Net::kVoiceFlagTalking) != 0) == talking && state.revision > 1) return true;
    }
    return false;
}

class VoiceProcess : public ::testing::Test {
protected:
    VoiceProcess()
        // A long idle time-out: the voice clients send no heartbeats.
        : server(write_voice_watch, "[resources]\nautostart = voicewatch\n[voice]\nidleTimeoutMs = 60000\n") {}

    // Services every game and voice client until `done` holds or the time is up.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 3000) {
        return players.front()->wait_until(
            [&] {
                for (std::size_t i = 1; i < players.size(); ++i) players[i]->service(0);
                for (auto& voice : voices) voice->poll();
                return done();
            },
            timeout_ms);
    }
    void pump_for(int ms) {
        pump_until([] { return false; }, ms);
    }
    // Sends the talker's frames every 20 ms, as a voice client does, until `done` holds.
    bool talk_until(VoiceClient& talker, const std::function<bool()>& done) {
        std::uint64_t last = 0;
        return pump_until([&] {
            const std::uint64_t now = voice_test::steady_ms();
            if (now - last >= kFrameMs) {
                last = now;
                talker.send_audio(++audio_sequence);
            }
            return done();
        });
    }

    // Joins a player standing at x (engine units) and opens its authenticated voice connection.
    std::uint32_t join(const std::string& name, float x) {
        players.push_back(server.join(name));
        TestClient& client = *players.back();
        const std::uint32_t id = RunningServer::own_id(client);
        walkers.emplace_back();
        walkers.back().report(client, x, 0.0f, 0.0f);
        const auto ticket = ticket_of(client);
        EXPECT_TRUE(ticket) << name << " has no voice ticket\n" << server.child->output();
        voices.push_back(std::make_unique<VoiceClient>());
        VoiceClient& voice = *voices.back();
        voice.connect(ticket ? ticket->relay_port : 0);
        EXPECT_TRUE(pump_until([&] { return voice.connected(); })) << name;
        Net::VoiceAuthPacket auth;
        auth.player_id = id;
        auth.ticket_id = ticket ? ticket->ticket_id : 0;
        if (ticket) auth.secret = ticket->secret;
        voice.send(Net::kVoiceControlChannel, auth.encode());
        EXPECT_TRUE(pump_until([&] { return voice.auth_result().has_value(); })) << name;
        EXPECT_EQ(voice.auth_result().value_or(Net::VoiceAuthResultPacket{}).result, Net::kVoiceAuthAccepted) << name;
        return id;
    }

    RunningServer server;
    std::vector<std::unique_ptr<TestClient>> players;
    std::vector<Walker> walkers;
    std::vector<std::unique_ptr<VoiceClient>> voices;
    std::uint32_t audio_sequence = 0;
};

TEST_F(VoiceProcess, TalkerIsHeardInRangeAndEveryPlayerLearnsTheTalkingState) {
    ASSERT_TRUE(server.ready) << server.child->output();
    // The default range is 1800: Bob stands within it, Carol beyond it (but within the
    // synchronisation distance, so Alice seeing her move shows that her snapshot is stored).
    const std::uint32_t alice = join("Alice", 0.0f);
    const std::uint32_t bob = join("Bob", 1000.0f);
    const std::uint32_t carol = join("Carol", 4000.0f);
    ASSERT_TRUE(pump_until([&] {
        return !RelayTest::movement_about(*players[0], bob).empty() &&
               !RelayTest::movement_about(*players[0], carol).empty();
    })) << server.child->output();
    VoiceClient& alice_voice = *voices[0];
    VoiceClient& bob_voice = *voices[1];
    VoiceClient& carol_voice = *voices[2];

    alice_voice.send_talk_state(alice, 1, 1);
    pump_for(30);
    ASSERT_TRUE(talk_until(alice_voice, [&] { return bob_voice.audio_count() > 0; })) << server.child->output();
    const auto heard = bob_voice.of_kind(Net::VoicePacketKind::Audio).front();
    std::uint32_t speaker = 0;
    std::memcpy(&speaker, heard.bytes.data() + Net::VoiceAudioPacket::kSpeakerOffset, sizeof speaker);
    EXPECT_EQ(speaker, alice);
    EXPECT_EQ(heard.channel, Net::kVoiceAudioChannel);

    // The talking state goes to every joined player (the talker and the far one included), on
    // the game connection; the relay tells every voice client too.
    ASSERT_TRUE(pump_until([&] {
        return has_talking_state(*players[0], alice, true) && has_talking_state(*players[1], alice, true) &&
               has_talking_state(*players[2], alice, true);
    })) << server.child->output();
    ASSERT_FALSE(bob_voice.talking_packets().empty());
    EXPECT_EQ(bob_voice.talking_packets().front().player_id, alice);
    EXPECT_EQ(bob_voice.talking_packets().front().talking, 1);
    pump_for(150);
    EXPECT_EQ(carol_voice.audio_count(), 0u) << "Carol stands beyond the range";
    EXPECT_EQ(alice_voice.audio_count(), 0u) << "a talker does not hear itself";

    // Silence ends the talking state after 240 ms.
    ASSERT_TRUE(pump_until([&] { return has_talking_state(*players[1], alice, false); })) << server.child->output();
    const std::string a = std::to_string(alice);
    ASSERT_TRUE(server.child->wait_for_output("onPlayerVoiceStop " + a, std::chrono::seconds(3)))
        << server.child->output();
    const std::string output = server.child->output();
    const std::size_t start = output.find("onPlayerStartTalking " + a + "\n");
    ASSERT_NE(start, std::string::npos) << output;
    EXPECT_LT(start, output.find("onPlayerVoiceStart " + a + "\n"));
    EXPECT_LT(output.find("onPlayerVoiceStart " + a + "\n"), output.find("onPlayerStopTalking " + a + "\n"));
    EXPECT_NE(output.find("onPlayerVoiceStateChange " + a + " mode=1 preset=1 flags=11 channel=0 range=1800 gain=1"),
              std::string::npos)
        << output;

    // Bob switches his voice off and asks for gain 5 with his own type 56: the relay takes the
    // enabled bit and the clamped gain, and every player learns his new state.
    Net::PlayerVoiceState request;
    request.player_id = bob;
    request.mode = Net::kVoiceModeGlobal;  // ignored: a client sets only its flags and gain
    request.flags = Net::kVoiceFlagPushToTalk;
    request.gain = 5.0f;
    const Net::PlayerVoiceStatePacket image = request.packet();
    players[1]->send(std::vector<std::uint8_t>(image.bytes.begin(), image.bytes.end()));
    ASSERT_TRUE(pump_until([&] {
        const auto states = voice_states_about(*players[0], bob);
        return !states.empty() && (states.back().flags & Net::kVoiceFlagEnabled) == 0;
    })) << server.child->output();
    const Net::PlayerVoiceState bob_state = voice_states_about(*players[0], bob).back();
    EXPECT_EQ(bob_state.mode, Net::kVoiceModeProximity);
    EXPECT_EQ(bob_state.flags, Net::kVoiceFlagPushToTalk);
    EXPECT_FLOAT_EQ(bob_state.gain, 2.0f);
    EXPECT_TRUE(server.child->wait_for_output("onPlayerVoiceStateChange " + std::to_string(bob) +
                                                  " mode=1 preset=1 flags=8 channel=0 range=1800 gain=2",
                                              std::chrono::seconds(3)))
        << server.child->output();

    // Alice talks again: the relay takes her frames, but Bob no longer listens.
    const std::size_t bob_heard = bob_voice.audio_count();
    ASSERT_TRUE(talk_until(alice_voice, [&] {
        return count_of(server.child->output(), "onPlayerStartTalking " + a + "\n") == 2;
    })) << server.child->output();
    pump_for(100);
    EXPECT_EQ(bob_voice.audio_count(), bob_heard);
    EXPECT_EQ(carol_voice.audio_count(), 0u);

    EXPECT_EQ(server.quit(), 0) << server.child->output();
}

TEST_F(VoiceProcess, ScriptVoiceWriteKeepsTheTalkingBit) {
    ASSERT_TRUE(server.ready) << server.child->output();
    const std::uint32_t writer = join("Writer", 0.0f);
    join("Listener", 100.0f);
    ASSERT_TRUE(pump_until([&] { return !RelayTest::movement_about(*players[1], writer).empty(); }))
        << server.child->output();
    voices[0]->send_talk_state(writer, 1, 1);
    pump_for(30);
    ASSERT_TRUE(talk_until(*voices[0], [&] {
        return server.child->output().find("write true true") != std::string::npos;
    })) << server.child->output();
    ASSERT_TRUE(pump_until([&] {
        for (const Net::PlayerVoiceState& state : voice_states_about(*players[1], writer)) {
            if (state.channel == 9) return true;
        }
        return false;
    })) << server.child->output();
    for (const Net::PlayerVoiceState& state : voice_states_about(*players[1], writer)) {
        if (state.channel != 9) continue;
        EXPECT_NE(state.flags & Net::kVoiceFlagTalking, 0) << "the write keeps the talking bit";
        break;
    }
}

}  // namespace
}  // namespace QELMP::Test
