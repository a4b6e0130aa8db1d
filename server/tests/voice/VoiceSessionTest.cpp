// Voice clients against the real relay over loopback: tickets, authentication, heartbeats,
// forwarding by the hearing rule, talking state, refusals and time-outs.
#include <cstring>
#include <string>

#include "VoiceRelayFixture.h"

using namespace QELMP;
using namespace voice_test;

namespace {

class VoiceSessionTest : public VoiceRelayFixture {};

TEST_F(VoiceSessionTest, TicketAuthenticationAndHeartbeat) {
    start_relay();
    // Taken before the ticket is issued, so the expiry can be bracketed: it must be at least this
    // time plus the ticket lifetime, and at most the time after issuing plus the same lifetime. An
    // exact comparison would fail whenever the clock ticks in between.
    const std::uint64_t before = steady_ms();
    const Net::VoiceTicketFields ticket = ticket_for(7);
    EXPECT_EQ(ticket.player_id, 7u);
    EXPECT_NE(ticket.ticket_id, 0u);
    EXPECT_EQ(ticket.relay_port, relay_->port());
    EXPECT_EQ(ticket.ticket_format, 1);
    EXPECT_GE(ticket.expiry_ms, before + config_.ticketTtlMs);
    EXPECT_LE(ticket.expiry_ms, steady_ms() + config_.ticketTtlMs);
    // Issuing creates the default state, without telling the sink.
    const auto state = state_of(7);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->revision, 1u);
    EXPECT_EQ(state->mode, Net::kVoiceModeProximity);
    EXPECT_EQ(state->flags, Net::kVoiceFlagEnabled | Net::kVoiceFlagPushToTalk);
    EXPECT_FLOAT_EQ(state->range, config_.defaultRange);
    EXPECT_TRUE(sink_.empty());

    VoiceClient& client = add_client();
    ASSERT_TRUE(connect(client));
    // The capture spans just the authentication, and it is closed before the first assertion on
    // the result. A failing ASSERT leaves the test at once, so one placed earlier would leave
    // stdout captured.
    testing::internal::CaptureStdout();
    const int result = authenticate(client, auth_from(ticket));
    const std::string out = testing::internal::GetCapturedStdout();
    // This has to be an ASSERT: the answer read below is an optional that is dereferenced without
    // a check of its own.
    ASSERT_EQ(result, Net::kVoiceAuthAccepted);
    EXPECT_NE(out.find("VOICE_AUTH player=7 result=0\n"), std::string::npos) << out;
    const auto answer = client.auth_result();
    EXPECT_EQ(answer->player_id, 7u);
    EXPECT_EQ(answer->heartbeat_interval_ms, config_.heartbeatIntervalMs);
    EXPECT_GE(answer->server_time_ms, before);

    Net::VoiceHeartbeatPacket heartbeat;
    // The echo bytes run 0xA0, 0xA1 and so on, all different at neighbouring places, so a reply
    // that shifted, reordered or zeroed them would not compare equal.
    for (std::size_t i = 0; i < heartbeat.echo.size(); ++i) heartbeat.echo[i] = static_cast<std::uint8_t>(0xA0 + i);
    client.send(Net::kVoiceAudioChannel, heartbeat.encode());  // any channel will do
    ASSERT_TRUE(pump_until([&] { return !client.of_kind(Net::VoicePacketKind::HeartbeatReply).empty(); }));
    const auto raw = client.of_kind(Net::VoicePacketKind::HeartbeatReply).front();
    EXPECT_EQ(raw.channel, Net::kVoiceControlChannel);
    const auto reply = Net::VoiceHeartbeatReplyPacket::decode(raw.bytes.data(), raw.bytes.size());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->echo, heartbeat.echo);
    EXPECT_GE(reply->server_time_ms, answer->server_time_ms);
    EXPECT_TRUE(client.connected());

    // The ticket was used up: a second connection with it is refused.
    VoiceClient& again = add_client();
    ASSERT_TRUE(connect(again));
    EXPECT_EQ(authenticate(again, auth_from(ticket)), Net::kVoiceAuthRejected);
}

TEST_F(VoiceSessionTest, TalkerIsHeardInRangeOnlyAndTalkingEndsAfterSilence) {
    start_relay();
    positions_[1] = {0, 0, 0, 0};
    // The distance is sqrt(1000² + 200²), about 1020. The fourth number of a position is the
    // dimension, the same for all three players here.
    positions_[2] = {1000, 200, 0, 0};  // within the default 1800
    positions_[3] = {5000, 0, 0, 0};    // out of range
    VoiceClient& speaker = join(1);
    VoiceClient& near = join(2);
    VoiceClient& far = join(3);

    // Push-to-talk is on by default, so audio sent before this message would be dropped. ENet
    // keeps order within a channel but not between channels, and audio travels on another one; the
    // short pause lets the relay handle the talk state first.
    speaker.send_talk_state(1, 1, 1);
    pump_for(20);
    testing::internal::CaptureStdout();
    const std::vector<std::uint8_t> sent = speaker.send_audio(1, 60);
    const bool heard = pump_until([&] { return near.audio_count() > 0; });
    // The extra wait comes after the near player has the frame. It gives a wrongly forwarded copy
    // time to reach the far player or the speaker, otherwise the zero counts below would prove
    // little.
    pump_for(100);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(heard);
    EXPECT_EQ(far.audio_count(), 0u);
    EXPECT_EQ(speaker.audio_count(), 0u);

    const Received frame = near.of_kind(Net::VoicePacketKind::Audio).front();
    EXPECT_EQ(frame.channel, Net::kVoiceAudioChannel);
    std::vector<std::uint8_t> expected = sent;
    const std::uint32_t speaker_id = 1;
    // The speaker id starts at byte 7, after four letters, a two-byte version and the kind. The
    // client sent 0xDEADBEEF there and the relay must put in the authenticated player. The rest of
    // the frame has to arrive byte for byte as it was sent.
    std::memcpy(expected.data() + 7, &speaker_id, 4);  // little-endian host
    EXPECT_EQ(frame.bytes, expected);
    // The logged size is the whole packet: a 25-byte header and 60 bytes of payload make 85.
    EXPECT_NE(out.find("VOICE_AUDIO_START player=1 bytes=85 sequence=1\n"), std::string::npos) << out;

    // Everyone with voice learns that player 1 started talking; the sink saw the talking bit.
    for (VoiceClient* client : {&speaker, &near, &far}) {
        const auto talking = client->talking_packets();
        ASSERT_EQ(talking.size(), 1u);
        EXPECT_EQ(talking[0].player_id, 1u);
        EXPECT_EQ(talking[0].talking, 1);
        EXPECT_EQ(talking[0].sequence, 1u);
    }
    ASSERT_FALSE(sink_.empty());
    EXPECT_EQ(sink_.back().player_id, 1u);
    EXPECT_NE(sink_.back().flags & Net::kVoiceFlagTalking, 0);

    // 240 ms without frames ends talking, announced once.
    ASSERT_TRUE(pump_until([&] { return near.talking_packets().size() == 2; }, 1000));
    // Waiting longer than the 240 ms silence limit gives a second "stopped" announcement time to
    // appear, which the count of two would then catch.
    pump_for(300);
    const auto talking = near.talking_packets();
    ASSERT_EQ(talking.size(), 2u);
    EXPECT_EQ(talking[1].talking, 0);
    EXPECT_EQ(talking[1].sequence, 2u);
    EXPECT_EQ(state_of(1)->flags & Net::kVoiceFlagTalking, 0);
}

// One speaker and one listener; each row sets both states and positions, sends a frame and
// says whether the listener gets it.
TEST_F(VoiceSessionTest, HearingRuleByModeRangeChannelAndFlags) {
    start_relay();
    positions_[1] = {0, 0, 0, 0};
    positions_[2] = {0, 0, 0, 0};
    VoiceClient& speaker = join(1);
    VoiceClient& listener = join(2);
    speaker.send_talk_state(1, 1, 1);
    pump_for(20);

    // Neither constant has the push-to-talk bit, so applying a row also switches both players away
    // from the default push-to-talk state.
    constexpr std::uint16_t kOn = Net::kVoiceFlagEnabled;
    constexpr std::uint16_t kMuted = Net::kVoiceFlagEnabled | Net::kVoiceFlagServerMuted;
    struct Row {
        const char* what;
        std::uint8_t speaker_mode, speaker_preset;
        float speaker_range;
        std::uint32_t speaker_channel;
        std::uint16_t speaker_flags;
        std::uint8_t listener_mode;
        std::uint32_t listener_channel;
        std::uint16_t listener_flags;
        Server::VoicePosition listener_at;
        bool heard;
    };
    // Preset 3 is the one that uses the given range; the others bring their own. In the first row
    // the distance is sqrt(900 + 900 + 529), about 48.3, which is inside 50 only if the range was
    // raised from 20, and which needs all three axes to be counted. The channel 5 and global rows
    // place the listener far away in another dimension to show that neither matters in those
    // modes.
    const Row rows[] = {
        {"range 20 counts as 50: at 49", 1, 3, 20.0f, 0, kOn, 1, 0, kOn, {30, 30, 23, 0}, true},
        {"range 20 counts as 50: at 60", 1, 3, 20.0f, 0, kOn, 1, 0, kOn, {60, 0, 0, 0}, false},
        {"range 50000 capped at 10000: at 9999", 1, 3, 50000.0f, 0, kOn, 1, 0, kOn, {9999, 0, 0, 0}, true},
        {"range 50000 capped at 10000: at 10001", 1, 3, 50000.0f, 0, kOn, 1, 0, kOn, {0, 10001, 0, 0}, false},
        {"whisper range", 1, 0, 0.0f, 0, kOn, 1, 0, kOn, {0, 0, 501, 0}, false},
        {"other dimension", 1, 1, 0.0f, 0, kOn, 1, 0, kOn, {10, 0, 0, 4}, false},
        {"channel 0 reaches nobody", 2, 1, 0.0f, 0, kOn, 2, 0, kOn, {0, 0, 0, 0}, false},
        {"same channel 5", 2, 1, 0.0f, 5, kOn, 2, 5, kOn, {1e6, 0, 0, 9}, true},
        {"channel 5, listener in proximity mode", 2, 1, 0.0f, 5, kOn, 1, 5, kOn, {0, 0, 0, 0}, false},
        {"channel 5, listener on channel 6", 2, 1, 0.0f, 5, kOn, 2, 6, kOn, {0, 0, 0, 0}, false},
        {"global reaches everyone", 3, 1, 0.0f, 0, kOn, 0, 0, kOn, {1e7, 0, 0, 3}, true},
        {"listener server muted", 3, 1, 0.0f, 0, kOn, 1, 0, kMuted, {0, 0, 0, 0}, false},
        {"listener disabled", 3, 1, 0.0f, 0, kOn, 1, 0, 0, {0, 0, 0, 0}, false},
        {"speaker server muted", 3, 1, 0.0f, 0, kMuted, 1, 0, kOn, {0, 0, 0, 0}, false},
        {"speaker disabled", 3, 1, 0.0f, 0, 0, 1, 0, kOn, {0, 0, 0, 0}, false},
        {"speaker in mode 0", 0, 1, 0.0f, 0, kOn, 1, 0, kOn, {0, 0, 0, 0}, false},
    };
    // The sequence keeps rising over all rows. The relay drops a frame whose sequence is not new,
    // so restarting it per row would make the silent rows pass for the wrong reason and the
    // audible ones fail.
    std::uint32_t sequence = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        script_state(1, row.speaker_mode, row.speaker_channel, row.speaker_flags, row.speaker_preset,
                     row.speaker_range);
        script_state(2, row.listener_mode, row.listener_channel, row.listener_flags);
        positions_[2] = row.listener_at;
        // Frames kept from an earlier row would satisfy the wait below at once, so the list is
        // emptied before this row's frame is sent.
        listener.clear_received();
        speaker.send_audio(sequence++);
        // An audible row ends as soon as the frame arrives, so its limit can be generous. A silent
        // row uses up its whole wait, which is why it gets 150 ms instead of 2000.
        const bool heard = pump_until([&] { return listener.audio_count() > 0; }, row.heard ? 2000 : 150);
        EXPECT_EQ(heard, row.heard);
    }
    EXPECT_TRUE(speaker.connected());
}

TEST_F(VoiceSessionTest, TicketFromAnotherSourceAddressIsRefused) {
    start_relay();
    VoiceClient& elsewhere = add_client("127.0.0.2");
    // Not every system lets a socket bind to 127.0.0.2. Creating the host then fails and the test
    // is skipped rather than reported as a relay error.
    if (!elsewhere.valid()) GTEST_SKIP() << "127.0.0.2 is not usable here";
    const Net::VoiceTicketFields ticket = ticket_for(5, ipv4_host("127.0.0.1"));
    ASSERT_TRUE(connect(elsewhere));
    EXPECT_EQ(authenticate(elsewhere, auth_from(ticket)), Net::kVoiceAuthRejected);
    EXPECT_TRUE(pump_until([&] { return elsewhere.disconnected(); }));

    // The refused attempt did not use the ticket up: the player's own address still can.
    VoiceClient& own = add_client("127.0.0.1");
    ASSERT_TRUE(connect(own));
    EXPECT_EQ(authenticate(own, auth_from(ticket)), Net::kVoiceAuthAccepted);
}

TEST_F(VoiceSessionTest, AuthenticationResults) {
    start_relay();
    // Needed by the last row: a valid new ticket for player 40 must get result 3 while this
    // connection lives.
    join(40);  // player 40 already has voice
    struct Row {
        const char* what;
        // A function and not a finished packet, so each ticket is issued when its row runs. An
        // expired ticket prepared in advance could be removed by a relay pass before it was used,
        // and the answer would be 1 instead of 2.
        std::function<Net::VoiceAuthPacket()> make;
        int result;
    };
    // Each row uses its own player number, so a ticket left by one row cannot affect the next.
    // Wrong id, wrong secret and wrong player all give the same result 1, while 2 is kept for a
    // ticket the relay still holds but whose time is over.
    const std::vector<Row> rows = {
        {"unknown ticket",
         [&] {
             auto a = auth_from(ticket_for(41));
             a.ticket_id ^= 0x55;
             return a;
         },
         1},
        {"wrong secret",
         [&] {
             auto a = auth_from(ticket_for(42));
             // Changing one bit in the last byte of the secret shows that the comparison reaches
             // its end and does not stop at a matching beginning.
             a.secret[31] ^= 1;
             return a;
         },
         1},
        {"ticket of another player",
         [&] {
             auto a = auth_from(ticket_for(43));
             a.player_id = 44;
             return a;
         },
         1},
        {"not a game player",
         [&] {
             auto a = auth_from(ticket_for(45));
             // The player is removed from the game after the ticket was issued, so the relay has
             // to ask again at authentication and cannot rely on the check made when issuing.
             known_.erase(45);
             return a;
         },
         1},
        {"replaced by a newer ticket",
         [&] {
             auto a = auth_from(ticket_for(46));
             // Issuing again for the same player cancels the ticket packed into the packet above,
             // so a player has one usable ticket at a time.
             ticket_for(46);
             return a;
         },
         1},
        {"expired after the last pass",
         [&] { return auth_from(ticket_for(47, ipv4_host("127.0.0.1"), steady_ms() - config_.ticketTtlMs - 5)); }, 2},
        {"expired and removed by a pass",
         [&] {
             // Issued in the past at now - lifetime - 5, the ticket has an expiry of now - 5 and
             // is over from the start, without any waiting.
             const auto t = ticket_for(48, ipv4_host("127.0.0.1"), steady_ms() - config_.ticketTtlMs - 5);
             // This pass clears the expired ticket away, after which its id is simply unknown.
             // That is why the result is 1 here and 2 in the row before.
             service_voice_relay(*relay_, steady_ms());
             return auth_from(t);
         },
         1},
        {"player already connected", [&] { return auth_from(ticket_for(40)); }, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VoiceClient& client = add_client();
        ASSERT_TRUE(connect(client));
        // The packet is made after the connection is up, so no pass spent on connecting lies
        // between issuing the ticket and sending it.
        EXPECT_EQ(authenticate(client, row.make()), row.result);
        EXPECT_TRUE(pump_until([&] { return client.disconnected(); }));
    }
}

// Each row authenticates a fresh client and sends one wrong packet: the relay drops only it.
TEST_F(VoiceSessionTest, ProtocolViolationsDisconnectTheSender) {
    start_relay();
    // A correct client that must survive all rows. Its number 99 is also the one the "another
    // player" row claims, so that row names a player who really has voice.
    VoiceClient& bystander = join(99);
    using Sender = std::function<void(VoiceClient&, std::uint32_t player)>;
    // Wraps fixed bytes as a row's sender. They are captured by value because the sender is stored
    // in the table and runs long after this call has returned.
    auto raw = [](std::vector<std::uint8_t> bytes, std::uint8_t channel) {
        return Sender([bytes, channel](VoiceClient& c, std::uint32_t) { c.send(channel, bytes.data(), bytes.size()); });
    };
    // Builds a valid frame with 100 bytes of payload and lets the caller spoil it. The encoder
    // returns a larger buffer and reports the used length, so the copy is cut to that: 25 + 100 =
    // 125 bytes. Resizing it to 124 therefore leaves the frame one byte short of what its header
    // says.
    auto audio_bytes = [](auto&& edit) {
        Net::VoiceAudioPacket head;
        head.sequence = 1;
        std::vector<std::uint8_t> payload(100, 7);
        std::size_t total = 0;
        auto bytes = head.encode(payload.data(), payload.size(), &total);
        std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total));
        edit(out);
        return out;
    };
    auto talk_bytes = [](std::uint8_t transmitting, std::uint8_t pad) {
        Net::VoiceTalkStatePacket state;
        state.sequence = 1;
        state.transmitting = transmitting;
        state.padding[1] = pad;
        return state;
    };
    struct Row {
        const char* what;
        Sender send;
        // False for rows about packets sent before authentication; the others join first, so that
        // the packet itself is the reason for the disconnect and not the missing authentication.
        bool authenticate_first;
    };
    const std::vector<Row> rows = {
        {"heartbeat before authentication",
         [&](VoiceClient& c, std::uint32_t) { c.send(0, Net::VoiceHeartbeatPacket{}.encode()); }, false},
        {"authentication on channel 1",
         [&](VoiceClient& c, std::uint32_t) { c.send(1, auth_from(ticket_for(60)).encode()); }, false},
        {"audio says 100 bytes but is 124 long", raw(audio_bytes([](auto& b) { b.resize(124); }), 1), true},
        {"audio of 480 samples",
         raw(audio_bytes([](auto& b) {
                 // The sample count is at bytes 19 and 20, low byte first: 480 is 0x01E0, so 0xE0
                 // and then 0x01 are written.
                 b[19] = 480 & 0xFF;
                 b[20] = 480 >> 8;
             }),
             1),
         true},
        {"audio on channel 0", raw(audio_bytes([](auto&) {}), 0), true},
        {"talk state transmitting 2",
         [&](VoiceClient& c, std::uint32_t p) {
             auto s = talk_bytes(2, 0);
             // The player number is chosen when the row runs, so it is filled in here. With the
             // right id in place, the transmitting value of 2 is the only fault left in the
             // packet.
             s.player_id = p;
             c.send(0, s.encode());
         },
         true},
        {"talk state with padding",
         [&](VoiceClient& c, std::uint32_t p) {
             auto s = talk_bytes(1, 1);
             s.player_id = p;
             c.send(0, s.encode());
         },
         true},
        {"talk state of another player",
         [&](VoiceClient& c, std::uint32_t) {
             auto s = talk_bytes(1, 0);
             s.player_id = 99;
             c.send(0, s.encode());
         },
         true},
        {"talk state on channel 1",
         [&](VoiceClient& c, std::uint32_t p) {
             auto s = talk_bytes(1, 0);
             s.player_id = p;
             c.send(1, s.encode());
         },
         true},
        {"heartbeat of 22 bytes",
         [&](VoiceClient& c, std::uint32_t) {
             auto h = Net::VoiceHeartbeatPacket{}.encode();
             c.send(0, h.data(), 22);
         },
         true},
        {"kind 9", raw({'Q', 'L', 'M', 'V', 2, 0, 9, 0, 0, 0, 0}, 0), true},
        {"version 1", raw({'Q', 'L', 'M', 'V', 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0), true},
        {"shorter than a header", raw({'Q', 'L', 'M'}, 0), true},
    };
    // Counts up for every row, also for those that do not join. The thirteen rows use 61 to 73,
    // clear of 60, which a row issues a ticket for, and of 99. New rows must not let it reach the
    // bystander.
    std::uint32_t player = 61;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VoiceClient* client = nullptr;
        if (row.authenticate_first) {
            client = &join(player);
        } else {
            client = &add_client();
            ASSERT_TRUE(connect(*client));
        }
        row.send(*client, player);
        EXPECT_TRUE(pump_until([&] { return client->disconnected(); }));
        ++player;
    }
    pump_for(20);
    EXPECT_TRUE(bystander.connected());
}

TEST_F(VoiceSessionTest, StaleSilentAndThrottledAudioIsDroppedWithoutDisconnect) {
    start_relay();
    positions_[1] = {0, 0, 0, 0};
    positions_[2] = {10, 0, 0, 0};
    VoiceClient& speaker = join(1);
    VoiceClient& listener = join(2);

    speaker.send_audio(1);  // push-to-talk has not been pressed
    pump_for(100);
    EXPECT_EQ(listener.audio_count(), 0u);

    speaker.send_talk_state(1, 5, 1);
    // It repeats sequence 5, so the relay must ignore it. Had it been applied, frame 2 would be
    // dropped as silent and the wait below would run out.
    speaker.send_talk_state(1, 5, 0);  // stale sequence: still transmitting
    speaker.send_audio(2);
    speaker.send_audio(2);  // same sequence again
    ASSERT_TRUE(pump_until([&] { return listener.audio_count() == 1; }));
    pump_for(100);
    EXPECT_EQ(listener.audio_count(), 1u);

    // The same request with a newer sequence is obeyed, so frame 3 is dropped although its own
    // sequence is new.
    speaker.send_talk_state(1, 6, 0);
    speaker.send_audio(3);
    pump_for(100);
    EXPECT_EQ(listener.audio_count(), 1u);

    // A fresh window: 55 frames pass, the rest are throttled with one log line.
    speaker.send_talk_state(1, 7, 1);
    // Waits until the earlier frames no longer count against the rate limit, so that the burst has
    // the full 55 to itself.
    pump_for(1050);
    listener.clear_received();
    testing::internal::CaptureStdout();
    // Sequences 10 to 69 make 60 frames, all newer than what was sent before. With 55 allowed,
    // five are throttled, and rate is the sole reason to drop them.
    for (std::uint32_t sequence = 10; sequence < 70; ++sequence) speaker.send_audio(sequence, 20);
    pump_until([&] { return listener.audio_count() >= 55; });
    // The wait above stops at 55 frames; this one gives a wrongly passed 56th time to arrive
    // before the exact count is checked.
    pump_for(100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(listener.audio_count(), 55u);
    // Each frame is 25 bytes of header and 20 of payload, and 55 × 45 = 2475. The totals in the
    // log are those of the frames that passed.
    const std::size_t first = out.find("VOICE_THROTTLED player=1 frames=55 bytes=2475\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("VOICE_THROTTLED", first + 1), std::string::npos) << out;
    EXPECT_TRUE(speaker.connected());
}

TEST_F(VoiceSessionTest, IdleClientsAreDropped) {
    Server::VoiceConfig config = test_config();
    // The two limits act on different clients: the ticket lifetime bounds the one that never
    // authenticates, the idle time-out the one that joined and then stays silent.
    config.ticketTtlMs = 300;
    config.idleTimeoutMs = 400;
    config.heartbeatIntervalMs = 100;
    const std::uint64_t start = steady_ms();
    start_relay(config);
    VoiceClient& silent = join(1);
    VoiceClient& talker = join(2);
    VoiceClient& unauthenticated = add_client();
    ASSERT_TRUE(connect(unauthenticated));

    // The heartbeating client stays; the silent ones go.
    std::uint64_t next_beat = 0;
    const bool dropped = pump_until(
        [&] {
            // The heartbeat is sent from inside the wait condition because the test runs on one
            // thread and the condition is what gets called repeatedly. Starting from 0, the first
            // beat goes out at once, then one about every 100 ms, well inside the 400 ms limit.
            if (steady_ms() >= next_beat) {
                talker.send(Net::kVoiceControlChannel, Net::VoiceHeartbeatPacket{}.encode());
                next_beat = steady_ms() + 100;
            }
            return silent.disconnected() && unauthenticated.disconnected();
        },
        3000);
    ASSERT_TRUE(dropped);
    // The start was taken before the relay was running, so this is a lower bound: it fails if the
    // silent player was dropped before the 400 ms were over.
    EXPECT_GE(steady_ms() - start, config.idleTimeoutMs);
    EXPECT_TRUE(talker.connected());

    // The dropped player's slot is free again.
    VoiceClient& back = add_client();
    ASSERT_TRUE(connect(back));
    // If the dropped connection still counted, player 1 would be refused as already connected.
    EXPECT_EQ(authenticate(back, auth_from(ticket_for(1))), Net::kVoiceAuthAccepted);
}

// A client alone on the relay, after passes that had no connection to look at, is dropped at its
// own limit all the same: the ticket's time while it has not authenticated, the idle time-out
// (here the far shorter one) once it has.
TEST_F(VoiceSessionTest, AClientAloneIsDroppedAtItsOwnLimit) {
    struct Case {
        const char* what;
        bool authenticates;
        std::uint32_t ticket_ttl_ms;
        std::uint32_t idle_timeout_ms;
    };
    // The limit that must not act is set to 60000 ms, far beyond the 5000 ms wait below. A
    // disconnect within that wait can therefore only come from the 300 ms limit the case is about.
    const Case cases[] = {{"never authenticated", false, 300, 60000}, {"authenticated", true, 60000, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server::VoiceConfig config = test_config();
        config.ticketTtlMs = c.ticket_ttl_ms;
        config.idleTimeoutMs = c.idle_timeout_ms;
        start_relay(config);
        // Lets the relay run some passes with no client at all, so that the connection arrives
        // after idle passes.
        pump_for(20);
        VoiceClient& client = c.authenticates ? join(1) : add_client();
        if (!c.authenticates) {
            ASSERT_TRUE(connect(client));
        }
        EXPECT_TRUE(pump_until([&] { return client.disconnected(); }, 5000));
    }
}

TEST_F(VoiceSessionTest, RemovedAndUnknownPlayersLoseTheirVoice) {
    start_relay();
    positions_[1] = {0, 0, 0, 0};
    positions_[2] = {10, 0, 0, 0};
    positions_[3] = {20, 0, 0, 0};
    VoiceClient& speaker = join(1);
    VoiceClient& listener = join(2);
    VoiceClient& leaver = join(3);
    // Player 1 has to be talking before the removal, otherwise there would be no stop to announce.
    // The listener then holds two talking packets: the start and the stop.
    speaker.send_talk_state(1, 1, 1);
    speaker.send_audio(1);
    ASSERT_TRUE(pump_until([&] { return listener.audio_count() == 1; }));

    // Quit: the listeners hear that 1 stopped, its peer goes, its state is gone.
    relay_->remove_player(1, steady_ms());
    EXPECT_FALSE(state_of(1));
    ASSERT_TRUE(pump_until([&] { return speaker.disconnected(); }));
    ASSERT_TRUE(pump_until([&] { return listener.talking_packets().size() == 2; }));
    EXPECT_EQ(listener.talking_packets()[1].talking, 0);

    // A player the game no longer knows is removed by the periodic check.
    known_.erase(3);
    ASSERT_TRUE(pump_until([&] { return leaver.disconnected(); }, 2000));
    EXPECT_FALSE(state_of(3));
    EXPECT_TRUE(listener.connected());

    // A removed player's ticket goes with it.
    const Net::VoiceTicketFields ticket = ticket_for(4);
    relay_->remove_player(4, steady_ms());
    VoiceClient& late = add_client();
    ASSERT_TRUE(connect(late));
    EXPECT_EQ(authenticate(late, auth_from(ticket)), Net::kVoiceAuthRejected);
}

TEST_F(VoiceSessionTest, StopDisconnectsEveryoneAndClearsTables) {
    start_relay();
    VoiceClient& client = join(1);
    // Leaves an unused ticket and the default state of a player who never connects, so stop() has
    // more to clear than the connected client.
    ticket_for(2);
    relay_->stop();
    EXPECT_FALSE(relay_->started());
    EXPECT_TRUE(relay_->voice_state_list().empty());
    EXPECT_FALSE(Server::issue_voice_ticket(*relay_, 3, ipv4_host("127.0.0.1"), steady_ms()));
    relay_->stop();  // again: nothing
    // Just the client is polled here, since the relay no longer runs. The disconnect must
    // therefore have been sent by stop() itself and not left for a later pass.
    const std::uint64_t until = steady_ms() + 2000;
    while (!client.disconnected() && steady_ms() < until) {
        client.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(client.disconnected());
}

TEST(VoiceRelayStart, DisabledRelayOpensNothingAndIssuesNoTickets) {
    Server::VoiceConfig config;
    config.enabled = false;
    Server::VoiceRelay relay(config, 8);
    testing::internal::CaptureStdout();
    // A relay that is switched off counts as a successful start; callers must look at started() to
    // know whether it is listening.
    EXPECT_TRUE(Server::start_voice_relay(relay));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Voice relay: disabled\n");
    EXPECT_FALSE(relay.started());
    EXPECT_FALSE(Server::issue_voice_ticket(relay, 1, ipv4_host("127.0.0.1"), steady_ms()));
    // There is nothing to check afterwards: servicing a relay that never opened must simply
    // return.
    Server::service_voice_relay(relay, steady_ms());
}

TEST(VoiceRelayStart, BusyPortFailsWithTheBindLine) {
    // These tests do not use the relay fixture, so ENet is initialised here before any host is
    // created.
    ASSERT_EQ(enet_initialize(), 0);
    Server::VoiceConfig config;
    config.bind = "127.0.0.1";
    // Port 0 lets the system choose a free port, which port() then reports. A fixed number could
    // already be taken on the test machine.
    config.port = 0;
    Server::VoiceRelay first(config, 8);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Server::start_voice_relay(first));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Voice relay: listening on 127.0.0.1:" + std::to_string(first.port()) +
                       " codec=Opus transport=zpl-c/enet\n");
    EXPECT_TRUE(Server::start_voice_relay(first));  // already started

    // The first relay is still alive and holds this port, which is what makes the second bind
    // fail.
    config.port = first.port();
    Server::VoiceRelay second(config, 8);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Server::start_voice_relay(second));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Voice relay failed to bind 127.0.0.1:" + std::to_string(first.port()) + ": port " +
                  std::to_string(first.port()) + " is already in use by another process\n");
}

}  // namespace
