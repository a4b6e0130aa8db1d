// Voice state changes from clients and scripts, and the byte layout of the game packets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "protocol/voice/VoiceRelay.h"

using namespace QELMP;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Calls the state functions of a relay that is never started, so no socket or ENet is involved.
// The sink keeps each announced state, which lets the tests compare what was returned, stored and
// announced.
class VoiceStateTest : public ::testing::Test {
protected:
    VoiceStateTest() : relay_(Server::VoiceConfig{}, 8) {
        relay_.set_voice_state_sink(
            [this](const Net::PlayerVoiceStatePacket& state) { sink_.push_back(Net::PlayerVoiceState::from(state)); });
    }

    // Goes through the packet form in both directions, so a field lost in packing or unpacking
    // would show up in the state tests too. The time is passed in, which makes changed_ms exact
    // without a clock.
    Net::PlayerVoiceState script(std::uint32_t player_id, const Net::PlayerVoiceState& request, std::uint64_t now) {
        return Net::PlayerVoiceState::from(relay_.apply_script_voice_state(player_id, request.packet(), now));
    }
    Net::PlayerVoiceState client(std::uint32_t player_id, const Net::PlayerVoiceState& packet, std::uint64_t now) {
        return Net::PlayerVoiceState::from(relay_.apply_client_voice_state(player_id, packet.packet(), now));
    }

    // Leaves the player id unset; the id given to the relay call decides whose state changes. By
    // default the player is enabled and on channel 0.
    static Net::PlayerVoiceState request(std::uint8_t mode, std::uint8_t preset, float range, float gain,
                                         std::uint16_t flags = Net::kVoiceFlagEnabled, std::uint32_t channel = 0) {
        Net::PlayerVoiceState r;
        r.mode = mode;
        r.preset = preset;
        r.range = range;
        r.gain = gain;
        r.flags = flags;
        r.channel = channel;
        return r;
    }

    // A second default configuration, equal to the one the relay was built with. Expected ranges
    // are read from it, so changing the relay's configuration means changing this one as well.
    Server::VoiceConfig config_;
    Server::VoiceRelay relay_;
    std::vector<Net::PlayerVoiceState> sink_;
};

TEST_F(VoiceStateTest, ScriptStateSanitisesModePresetRangeAndGain) {
    struct Row {
        const char* what;
        Net::PlayerVoiceState in;
        std::uint8_t mode, preset;
        float range, gain;
        std::uint16_t flags;
    };
    // The rows change one and the same state in turn, so their order matters: the NaN row expects
    // gain 0 because the negative gain before it stored 0. Gain is held between 0 and 2. Flags
    // 0xFFFF become 15, as a script may set all four known bits, unlike a client.
    const Row rows[] = {
        {"custom range 20 stores 50", request(1, 3, 20.0f, 1.0f), 1, 3, 50.0f, 1.0f, 1},
        {"whisper preset ignores the range", request(1, 0, 9000.0f, 1.0f), 1, 0, config_.whisperRange, 1.0f, 1},
        {"shout preset", request(2, 2, 1.0f, 0.5f, 1, 7), 2, 2, config_.shoutRange, 0.5f, 1},
        {"custom range above the maximum", request(3, 3, 50000.0f, 1.0f), 3, 3, config_.maxRange, 1.0f, 1},
        {"custom range NaN takes the default", request(1, 3, kNaN, 1.0f), 1, 3, config_.defaultRange, 1.0f, 1},
        {"mode and preset out of range become 1", request(9, 4, 1.0f, 1.0f), 1, 1, config_.defaultRange, 1.0f, 1},
        {"gain 5 stores 2, flags keep 4 bits", request(0, 1, 0.0f, 5.0f, 0xFFFF), 0, 1, config_.defaultRange, 2.0f, 15},
        {"negative gain stores 0", request(1, 1, 0.0f, -3.0f), 1, 1, config_.defaultRange, 0.0f, 1},
        {"NaN gain keeps the old gain", request(1, 1, 0.0f, kNaN), 1, 1, config_.defaultRange, 0.0f, 1},
    };
    std::uint32_t revision = 1;  // created at the first call, then +1 every call
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The time is tied to the revision before the call. For the first row that is 1001, and
        // the state must come back with revision 2 and changed_ms 1001, which is 1000 + 2 - 1
        // after the increment.
        const auto state = script(5, row.in, 1000 + revision);
        ++revision;
        EXPECT_EQ(state.player_id, 5u);
        EXPECT_EQ(state.mode, row.mode);
        EXPECT_EQ(state.preset, row.preset);
        EXPECT_FLOAT_EQ(state.range, row.range);
        EXPECT_FLOAT_EQ(state.gain, row.gain);
        EXPECT_EQ(state.flags, row.flags);
        EXPECT_EQ(state.channel, row.in.channel);
        EXPECT_EQ(state.revision, revision);
        EXPECT_EQ(state.changed_ms, 1000 + revision - 1);
        ASSERT_FALSE(sink_.empty());
        // The returned state, the one given to the sink and the stored one must be the same bytes,
        // so no reader sees a version that differs from the others.
        EXPECT_EQ(sink_.back().packet().bytes, state.packet().bytes);
        EXPECT_EQ(relay_.find_voice_state(5)->bytes, state.packet().bytes);
    }
    // One announcement per call: creating the state on the first call does not add one of its own.
    EXPECT_EQ(sink_.size(), std::size(rows));
}

TEST_F(VoiceStateTest, ClientStateTakesOnlyItsFlagsAndGain) {
    // No state yet: created with the defaults, revision 2 after the change.
    Net::PlayerVoiceState packet = request(3, 3, 9.0f, 5.0f, 0xFFFF, 44);
    packet.player_id = 6;
    auto state = client(6, packet, 500);
    EXPECT_EQ(state.revision, 2u);
    EXPECT_EQ(state.mode, Net::kVoiceModeProximity);
    EXPECT_EQ(state.preset, Net::kVoicePresetNormal);
    EXPECT_EQ(state.channel, 0u);
    EXPECT_FLOAT_EQ(state.range, config_.defaultRange);
    EXPECT_FLOAT_EQ(state.gain, 2.0f);
    EXPECT_EQ(state.flags, Net::kVoiceFlagEnabled | Net::kVoiceFlagPushToTalk);  // talking and muted stay the relay's
    EXPECT_EQ(state.changed_ms, 500u);

    // The server's mute survives a client update; a NaN gain keeps the old one.
    script(6, request(2, 1, 0.0f, 0.25f, Net::kVoiceFlagServerMuted, 3), 600);
    packet.flags = Net::kVoiceFlagPushToTalk;
    packet.gain = kNaN;
    state = client(6, packet, 700);
    EXPECT_EQ(state.revision, 4u);
    // The client sent push-to-talk without enabled, so enabled stays off, while the mute bit it
    // did not send is kept.
    EXPECT_EQ(state.flags, Net::kVoiceFlagServerMuted | Net::kVoiceFlagPushToTalk);
    EXPECT_FLOAT_EQ(state.gain, 0.25f);
    EXPECT_EQ(state.mode, Net::kVoiceModeChannel);
    EXPECT_EQ(state.channel, 3u);
    EXPECT_EQ(sink_.size(), 3u);

    ASSERT_EQ(relay_.voice_state_list().size(), 1u);
    relay_.remove_player(6, 800);
    EXPECT_FALSE(relay_.find_voice_state(6));
    EXPECT_TRUE(relay_.voice_state_list().empty());
}

TEST(VoicePackets, GamePacketsHaveTheirWireLayout) {
    // The numbers have different bytes in each place, so swapped fields or a wrong byte order
    // cannot go unnoticed. After the seven leading bytes come player (4), ticket id (8), expiry
    // (8), port (2) and format, all low byte first: port 7778 is 0x1E62 and is written as 62 1E.
    // The 32 bytes of the secret fill 31 to 62, ending with 0xC0 + 31 = 0xDF.
    Net::VoiceTicketFields ticket;
    ticket.player_id = 0x01020304;
    ticket.ticket_id = 0x1112131415161718ull;
    ticket.expiry_ms = 0x2122232425262728ull;
    ticket.relay_port = 7778;
    for (std::size_t i = 0; i < 32; ++i) ticket.secret[i] = static_cast<std::uint8_t>(0xC0 + i);
    const auto t = ticket.packet().bytes;
    ASSERT_EQ(t.size(), 63u);
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.begin() + 31),
              (std::vector<std::uint8_t>{'Q',  'L',  'M',  'P',  42,   0,    55,   0x04, 0x03, 0x02, 0x01,
                                         0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x28, 0x27, 0x26,
                                         0x25, 0x24, 0x23, 0x22, 0x21, 0x62, 0x1E, 1,    0}));
    EXPECT_EQ(t[31], 0xC0);
    EXPECT_EQ(t[62], 0xDF);
    // Reading the packet and writing it again must give the same bytes, so the reader is checked
    // against the layout just proved.
    EXPECT_EQ(Net::VoiceTicketFields::from(ticket.packet()).packet().bytes, t);

    Net::PlayerVoiceState state;
    state.player_id = 9;
    state.revision = 3;
    state.changed_ms = 0x0102030405060708ull;
    state.mode = 2;
    state.preset = 3;
    state.flags = 0x000B;
    state.channel = 0xA1B2C3D4;
    state.range = 1800.0f;  // 0x44E10000
    state.gain = 1.0f;      // 0x3F800000
    // The length adds up as 7 leading bytes, player 4, revision 4, time 8, mode 1, preset 1, flags
    // 2, channel 4, range 4 and gain 4, which is 39. Floats are stored as their 32-bit pattern,
    // low byte first, so 1800 ends in E1 44.
    const auto s = state.packet().bytes;
    ASSERT_EQ(s.size(), 39u);
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.end()),
              (std::vector<std::uint8_t>{'Q', 'L',  'M',  'P',  42,   0,    56,   9,    0,    0,    0,    3,    0,
                                         0,   0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 2,    3,    0x0B,
                                         0,   0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x00, 0xE1, 0x44, 0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(Net::PlayerVoiceState::from(state.packet()).packet().bytes, s);
}

}  // namespace
