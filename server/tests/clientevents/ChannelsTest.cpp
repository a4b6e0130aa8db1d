// The routing of a joined player's client events: the shared window, sequences and flags of the
// generic hand-over to the scripts, and every built-in channel's checks and counters, seen
// through recording receivers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientevents/EventBytes.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {
namespace {

using Net::ClientEvent;

// One generic event as it reached the scripts' receiver. The arguments are kept as values, so a
// test can compare them with the list it sent.
struct Dispatched {
    std::uint32_t player_id;
    std::string resource;
    std::string event;
    ScriptValueList arguments;
};

// Every receiver installed; each call is written down.
struct Recorder {
    // Only generic events land here. The lists below belong to the built-in channels, so a test
    // can tell by the list which way an event went.
    std::vector<Dispatched> dispatched;
    std::vector<std::string> presence;  // "status revision now"
    std::vector<std::string> trinkets, custom_keys, item_stats;
    std::vector<std::string> tts;               // "playback ready"
    std::vector<std::string> native;            // "channel/event@enet"
    std::vector<std::uint32_t> weapon_reports;  // sequences

    // The lambdas hold a pointer to this recorder, so it must stay in place and outlive the
    // channels that use them. With with_tts false the speech receiver stays empty, which stands
    // for a server without the speech service.
    ClientEventReceivers receivers(bool with_tts = true) {
        ClientEventReceivers r;
        r.dispatch_client_event = [this](std::uint32_t player, const std::string& resource, const std::string& event,
                                         ScriptValueList arguments) {
            dispatched.push_back({player, resource, event, std::move(arguments)});
            return true;
        };
        r.presence_report = [this](std::uint32_t, const std::string& status, std::int64_t revision, std::uint64_t now) {
            presence.push_back(status + " " + std::to_string(revision) + " " + std::to_string(now));
        };
        r.trinket_report = [this](PlayerSession&, const std::string& text, std::uint64_t) { trinkets.push_back(text); };
        r.custom_key_ack = [this](PlayerSession&, const std::string& text, std::uint64_t) {
            custom_keys.push_back(text);
        };
        r.item_stats_report = [this](PlayerSession&, const std::string& text, std::uint64_t) {
            item_stats.push_back(text);
        };
        if (with_tts) {
            r.tts_client_ready = [this](std::uint32_t, std::int64_t playback, bool ready) {
                tts.push_back(std::to_string(playback) + (ready ? " ready" : " not-ready"));
            };
        }
        // One lambda serves the four native features. The channel name in the recorded text tells
        // them apart, and the ENet channel after "@" shows on which one the event came in.
        const auto native_receiver = [this](const BuiltinClientEvent& e) {
            native.push_back(e.event.channel + "/" + e.event.event_name + "@" + std::to_string(e.enet_channel));
        };
        r.look = r.climb = r.acrobatics = r.mount = native_receiver;
        r.weapon_report = [this](const BuiltinClientEvent& e) { weapon_reports.push_back(e.event.sequence); };
        return r;
    }

    // Adds up the calls of the built-in receivers and leaves out dispatched, so zero means that no
    // built-in feature was given an event. A new receiver needs its list added here, or the checks
    // for zero would miss it.
    std::size_t builtin_calls() const {
        return presence.size() + trinkets.size() + custom_keys.size() + item_stats.size() + tts.size() + native.size() +
               weapon_reports.size();
    }
};

ScriptValue text(const std::string& value) { return ScriptValue::from_string(value); }
ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue boolean(bool value) { return ScriptValue::from_bool(value); }

// The defaults describe a plain client event: sequence, flags and reserved are 0. Tests set a
// single field to something else to see whether that alone gets an event refused.
ClientEvent event_on(std::string channel, std::string name, ScriptValueList arguments = {}, std::uint32_t sequence = 0,
                     std::uint16_t flags = 0, std::uint32_t reserved = 0) {
    ClientEvent event;
    event.channel = std::move(channel);
    event.event_name = std::move(name);
    event.arguments = std::move(arguments);
    event.sequence = sequence;
    event.flags = flags;
    event.reserved = reserved;
    return event;
}

// Plays the part of one joined player on a clock that moves only when a test changes it. The
// windows, budgets and sequences live in the session, so they carry over from one send() to the
// next within a test, and a test can read them directly.
class ClientEventChannelsTest : public testing::Test {
protected:
    ClientEventChannelsTest() : channels(recorder.receivers()) {
        session.player_id = 7;
        session.joined = true;
    }

    // Goes through the real encoding, so handle() has to decode the bytes as it would for a packet
    // from the network. A failed ASSERT leaves only this helper; the test itself goes on.
    void send(const ClientEvent& event, std::uint8_t enet_channel = 1) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
        channels.handle(session, enet_channel, now, bytes);
    }

    // A generic event with the next sequence.
    void send_generic(const std::string& name = "ping") {
        // The counter moves on even when the event is refused, so the sequences sent may run ahead
        // of the one stored in the session.
        send(event_on("race", name, {integer(next_sequence)}, next_sequence));
        ++next_sequence;
    }

    // Must stay above channels: the constructor takes the receivers from it, and members are
    // initialised in declaration order.
    Recorder recorder;
    ClientEventChannels channels;
    PlayerSession session;
    std::uint64_t now = 50000;
    std::uint32_t next_sequence = 1;
};

TEST_F(ClientEventChannelsTest, GenericEventGoesToTheResourceWithTheSenderAndItsArguments) {
    const ScriptValueList arguments = {text("go"), ScriptValue::nil(), ScriptValue::from_double(1.5), boolean(true)};
    // The list mixes text, nil, a double and a boolean, so a kind lost or converted on the way
    // would show in the comparison below.
    send(event_on("race", "start", arguments, 5));
    ASSERT_EQ(recorder.dispatched.size(), 1u);
    EXPECT_EQ(recorder.dispatched[0].player_id, 7u);
    EXPECT_EQ(recorder.dispatched[0].resource, "race");
    EXPECT_EQ(recorder.dispatched[0].event, "start");
    EXPECT_EQ(recorder.dispatched[0].arguments, arguments);
    EXPECT_EQ(session.client_event_sequence, 5u);
    EXPECT_EQ(session.client_event_window.count, 1u);
}

TEST_F(ClientEventChannelsTest, ScriptEventsFollowTheClientsPaceWithABurstThenTheRate) {
    // The loop runs to the burst inclusive and so sends one event more than the budget holds. The
    // clock stands still, so nothing is refilled and that last event is refused.
    for (std::uint32_t i = 0; i <= kScriptEventBurst; ++i) send_generic();
    EXPECT_EQ(recorder.dispatched.size(), kScriptEventBurst) << "a burst at one moment, then nothing";
    EXPECT_EQ(session.client_event_sequence, kScriptEventBurst) << "a refused event leaves the sequence";
    EXPECT_EQ(session.script_event_budget.refused, 1u);

    // An event costs 1000 milli-tokens, and 30 events a second refill 30 of them per millisecond.
    // 999 ms give 29970, enough for 29 events with 970 left over; one more millisecond brings that
    // to 1000, the price of one more event.
    now += 999;
    for (int i = 0; i < 30; ++i) send_generic();
    EXPECT_EQ(recorder.dispatched.size(), kScriptEventBurst + 29) << "999 ms refill 29 events";
    now += 1;
    // This is the number of the event refused just before. A refusal does not store its sequence,
    // so the number still counts as newer and can be used again.
    send(event_on("race", "ping", {}, next_sequence - 1));  // refused before, still newer
    EXPECT_EQ(recorder.dispatched.size(), kScriptEventBurst + 30);

    // The run of refusals is reported once it has been quiet for a window.
    report_refused_events(session, now);
    EXPECT_EQ(session.script_event_budget.refused, 2u) << "the run is still going";
    report_refused_events(session, now + kClientEventWindowMs);
    EXPECT_EQ(session.script_event_budget.refused, 0u);
}

// The budget must carry what piles up during a hold. An honest client that keeps to the rate may
// deliver many events at one moment, and none of them may be refused.
TEST_F(ClientEventChannelsTest, AClientAtTheRateLosesNothingWhenItsEventsAreHeldBackAndReleasedTogether) {
    // 30 a second for a minute; every few seconds a lost packet holds the next events back, up to
    // the longest hold a connected client can see, and they arrive together.
    const std::vector<std::uint64_t> holds_ms = {200, 1000, 4000, 500, kLongestHeldMs, 3000};
    std::size_t sent = 0;
    for (const std::uint64_t hold : holds_ms) {
        for (int i = 0; i < 90; ++i, ++sent) {  // three seconds at the rate
            // 1000 / 30 is cut to 33 ms, so every third step gets one more: 34 + 33 + 33 makes 100
            // ms for three events, and 90 events take exactly 3000 ms. Without the extra
            // millisecond the client would run slightly above the rate.
            now += 1000 / kScriptEventsPerWindow + (i % 3 == 0 ? 1 : 0);
            send_generic();
        }
        // The number of events a client at the rate produces during the hold: 200 ms give 6, 4000
        // ms give 120.
        const std::uint64_t held = hold * kScriptEventsPerWindow / kClientEventWindowMs;
        // The clock jumps over the hold first and then stands still, so the held events all arrive
        // at the same moment.
        now += hold;  // the events of the hold arrive at its end
        for (std::uint64_t i = 0; i < held; ++i, ++sent) send_generic();
    }
    EXPECT_EQ(recorder.dispatched.size(), sent);
    EXPECT_EQ(session.script_event_budget.refused, 0u);
}

// Of seven events, those with sequences 10 and 13 pass. Flags 0xFFFF include bit 0 and are
// refused, while flag 2 leaves that bit clear and is accepted. The refused events 11 and 12 do not
// move the stored sequence.
TEST_F(ClientEventChannelsTest, GenericEventNeedsANewerSequenceAndFlagBitZeroClear) {
    send(event_on("race", "a", {}, 10));
    send(event_on("race", "same", {}, 10));
    send(event_on("race", "older", {}, 9));
    send(event_on("race", "from-server", {}, 11, Net::kClientEventFlagFromServer));
    send(event_on("race", "all-flags", {}, 12, 0xFFFF));
    send(event_on("race", "other-flag", {}, 13, 2));
    send(event_on("race", "wraps", {}, 0));  // no wrap-around: 0 is older than 13
    ASSERT_EQ(recorder.dispatched.size(), 2u);
    EXPECT_EQ(recorder.dispatched[0].event, "a");
    EXPECT_EQ(recorder.dispatched[1].event, "other-flag");
    EXPECT_EQ(session.client_event_window.count, 2u) << "refused events are not counted";
}

TEST_F(ClientEventChannelsTest, UndecodablePacketRestartsTheWindowAndIsOtherwiseDropped) {
    for (int i = 0; i < 30; ++i) send_generic();
    // Moves past the end of the first window, so the next packet, whatever its content, is the one
    // that opens a new window.
    now += 1000;
    QELMP::Test::RawEvent broken;
    // A boolean argument with the value 2 makes the packet undecodable. Its sequence 500 must not
    // be stored, or the player's following events would count as old; the session stays at 30.
    broken.arguments = {QELMP::Test::arg_bool(2)};
    broken.sequence = 500;
    const std::vector<std::uint8_t> bytes = broken.bytes();
    channels.handle(session, 1, now, bytes);
    EXPECT_EQ(session.client_event_window.start_ms, now);
    EXPECT_EQ(session.client_event_window.count, 0u);
    EXPECT_EQ(session.client_event_sequence, 30u);
    EXPECT_EQ(recorder.dispatched.size(), 30u);
    // Nor does a packet cut in the middle of its fixed part reach anyone.
    channels.handle(session, 1, now, std::span<const std::uint8_t>(bytes.data(), 20));
    EXPECT_EQ(recorder.dispatched.size(), 30u);
    EXPECT_EQ(recorder.builtin_calls(), 0u);
}

TEST_F(ClientEventChannelsTest, NoEventOnABuiltInChannelReachesTheScripts) {
    // Each of these lacks something its channel demands: a known event name, the right kinds or
    // number of arguments, clear flags, or a matching state in the session. Such an event must be
    // dropped, not passed on as a generic one, even though its sequence would be new enough.
    const std::vector<ClientEvent> events = {
        event_on("qel_discord", "report:v1", {integer(1), text("idle")}, 100),
        event_on("qel_discord", "other", {}, 101),
        event_on("__qel_dimensions", "ack", {text("malformed")}, 102),
        event_on("__qel_dimensions", "ack", {integer(1), integer(2)}, 103),  // no transition pending
        event_on("__qel_dimensions", "barrier", {}, 104),
        event_on("qel_trinkets", "qel:trinkets:observe:v1", {text("{}")}, 105),  // trinkets not enabled
        event_on("qel_custom_keys", "qel:customKeys:ready:v1", {integer(3)}, 106),
        event_on("qel_item_stats", "qel:itemTypeStats:report:v1", {}, 107),
        event_on("__qelmp_tts", "qel:tts:ready:v1", {integer(0), boolean(true)}, 108),
        event_on("qel_look_native", "qel:look:ready:v1", {integer(1)}, 109),
        event_on("qel_climb_native", "qel:climb:jump:v1", {}, 110),
        event_on("qel_acrobatics_native", "qel:acrobatics:ready:v1", {}, 111, 1),
        event_on("qel_mount_native", "qel:mountSync:end:v2", {text("1")}, 112),
        event_on("__qelmp_internal", "weaponReport:v1", {integer(1)}, 113),
        event_on("__qelmp_internal", "anything", {}, 114),
    };
    for (const ClientEvent& event : events) send(event);
    EXPECT_TRUE(recorder.dispatched.empty());
    EXPECT_EQ(recorder.builtin_calls(), 0u);
    // Had one of these events moved the shared sequence, the player's next script events would be
    // taken for old ones.
    EXPECT_EQ(session.client_event_sequence, 0u);

    // Names that differ from a built-in channel by case or a byte are ordinary resources.
    send(event_on("QEL_DISCORD", "report:v1", {}, 200));
    send(event_on("qel_discord ", "report:v1", {}, 201));
    EXPECT_EQ(recorder.dispatched.size(), 2u);
}

TEST_F(ClientEventChannelsTest, PresenceReportsCountWhenTheyHaveTwoArgumentsAndShareTheWindow) {
    // The event carries sequence 0, which is not newer than the session's 0, and is still
    // accepted: presence reports are not checked for order.
    send(event_on("qel_discord", "report:v1", {text("applied"), integer(4)}));
    ASSERT_EQ(recorder.presence.size(), 1u);
    EXPECT_EQ(recorder.presence[0], "applied 4 50000");

    // Refused before counting: wrong flags, source, ENet channel, argument count; quitting.
    send(event_on("qel_discord", "report:v1", {text("idle"), integer(1)}, 0, 1));
    send(event_on("qel_discord", "report:v1", {text("idle"), integer(1)}, 0, 0, 7));
    send(event_on("qel_discord", "report:v1", {text("idle"), integer(1)}), 0);
    send(event_on("qel_discord", "report:v1", {text("idle")}));
    // A quitting player's report is refused before it is counted, so the window still shows one
    // event afterwards.
    session.quitting = true;
    send(event_on("qel_discord", "report:v1", {text("idle"), integer(1)}));
    session.quitting = false;
    EXPECT_EQ(session.client_event_window.count, 1u);

    // Two arguments of the wrong kinds still count.
    send(event_on("qel_discord", "report:v1", {integer(1), text("idle")}));
    send(event_on("qel_discord", "report:v1", {text("idle"), integer(-1)}));
    EXPECT_EQ(session.client_event_window.count, 3u);
    EXPECT_EQ(recorder.presence.size(), 1u);

    while (session.client_event_window.count < 128) send(event_on("qel_discord", "report:v1", {text("x"), text("y")}));
    // The loop above sends two texts, where the second argument should be an integer. Those
    // reports fill the window up to 128 without reaching the receiver, so this correct one is
    // refused for lack of room alone.
    send(event_on("qel_discord", "report:v1", {text("idle"), integer(5)}));
    EXPECT_EQ(recorder.presence.size(), 1u) << "the 129th report in the window is not used";
    // The reports drew on the scripts' budget as well.
    EXPECT_EQ(session.script_event_budget.milli_tokens,
              (kScriptEventBurst - session.client_event_window.count) * 1000ull);
}

// An acknowledgement carries the revision and a sequence. It counts only while a transition is
// pending and when its revision equals the session's, so a late answer to an earlier transition
// cannot end the present one.
TEST_F(ClientEventChannelsTest, DimensionAcknowledgementEndsThePendingTransition) {
    session.dimension = 4;
    session.dimension_revision = 3;
    session.dimension_transition_pending = true;
    // Each entry breaks one rule, and the transition must still be pending after it. The sequence
    // must be an integer that fits into 32 bits: 4294967296 is the first value too large, and
    // 4294967295 is accepted below.
    const std::vector<std::pair<const char*, std::pair<ClientEvent, std::uint8_t>>> refused = {
        {"wrong revision", {event_on("__qel_dimensions", "ack", {integer(2), integer(77)}), 1}},
        {"ENet channel 0", {event_on("__qel_dimensions", "ack", {integer(3), integer(77)}), 0}},
        {"flags 1", {event_on("__qel_dimensions", "ack", {integer(3), integer(77)}, 0, 1), 1}},
        {"sequence 2^32", {event_on("__qel_dimensions", "ack", {integer(3), integer(4294967296)}), 1}},
        {"negative sequence", {event_on("__qel_dimensions", "ack", {integer(3), integer(-1)}), 1}},
        {"a double", {event_on("__qel_dimensions", "ack", {integer(3), ScriptValue::from_double(77)}), 1}},
        {"three arguments", {event_on("__qel_dimensions", "ack", {integer(3), integer(77), integer(0)}), 1}},
    };
    for (const auto& [name, c] : refused) {
        SCOPED_TRACE(name);
        send(c.first, c.second);
        EXPECT_TRUE(session.dimension_transition_pending);
        EXPECT_EQ(session.dimension_ack_sequence, 0u);
    }

    // The log line is part of what is checked, so the standard output is captured around this one
    // event.
    testing::internal::CaptureStdout();
    send(event_on("__qel_dimensions", "ack", {integer(3), integer(4294967295)}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[dimensions] ready player=7 dimension=4 revision=3\n");
    EXPECT_FALSE(session.dimension_transition_pending);
    EXPECT_EQ(session.dimension_ack_sequence, 4294967295u);

    send(event_on("__qel_dimensions", "ack", {integer(3), integer(5)}));
    EXPECT_EQ(session.dimension_ack_sequence, 4294967295u) << "no transition is pending any more";
    EXPECT_EQ(session.client_event_window.count, 0u) << "acknowledgements are not counted";
}

TEST_F(ClientEventChannelsTest, TrinketAndItemStatsReportsHaveWindowsOfSixteen) {
    session.trinkets.enabled = true;
    // Sends the texts "0" to "16". The first sixteen are taken, so the last one recorded is "15".
    for (int i = 0; i < 17; ++i) send(event_on("qel_trinkets", "qel:trinkets:observe:v1", {text(std::to_string(i))}));
    EXPECT_EQ(recorder.trinkets.size(), 16u);
    EXPECT_EQ(recorder.trinkets.back(), "15");
    for (int i = 0; i < 20; ++i) {
        // The first two reports carry integers. They are counted but not passed on, which leaves
        // room for the fourteen texts "2" to "15"; the remaining four find the window full.
        send(event_on("qel_item_stats", "qel:itemTypeStats:report:v1", {i < 2 ? integer(i) : text(std::to_string(i))}));
    }
    EXPECT_EQ(recorder.item_stats.size(), 14u) << "two non-text reports used up two of the sixteen";
    EXPECT_EQ(session.client_event_window.count, 0u) << "these windows are their own";

    // One second later both windows start anew, and the next report of either kind is accepted.
    now += 1000;
    send(event_on("qel_trinkets", "qel:trinkets:observe:v1", {text("again")}));
    send(event_on("qel_item_stats", "qel:itemTypeStats:report:v1", {text("again")}));
    EXPECT_EQ(recorder.trinkets.back(), "again");
    EXPECT_EQ(recorder.item_stats.back(), "again");

    // A quitting player's item stats report is still taken, its trinket report is not.
    session.quitting = true;
    send(event_on("qel_trinkets", "qel:trinkets:observe:v1", {text("quitting")}));
    send(event_on("qel_item_stats", "qel:itemTypeStats:report:v1", {text("quitting")}));
    EXPECT_EQ(recorder.trinkets.back(), "again");
    EXPECT_EQ(recorder.item_stats.back(), "quitting");

    session.quitting = false;
    session.trinkets.enabled = false;
    send(event_on("qel_trinkets", "qel:trinkets:observe:v1", {text("disabled")}));
    EXPECT_EQ(recorder.trinkets.back(), "again");
    // Only "again" was counted in this window. The reports sent while quitting and while trinkets
    // were disabled were turned away before the counter.
    EXPECT_EQ(session.trinkets.report_window.count, 1u) << "a refused report is not counted";
}

// Of the four events, the first alone passes. The others have a second argument, a reserved field
// that is not 0, or the wrong ENet channel.
TEST_F(ClientEventChannelsTest, CustomKeyAcknowledgementNeedsOneTextFromAClient) {
    send(event_on("qel_custom_keys", "qel:customKeys:ready:v1", {text("{\"ok\":true}")}));
    send(event_on("qel_custom_keys", "qel:customKeys:ready:v1", {text("a"), text("b")}));
    send(event_on("qel_custom_keys", "qel:customKeys:ready:v1", {text("reserved")}, 0, 0, 1));
    send(event_on("qel_custom_keys", "qel:customKeys:ready:v1", {text("channel 0")}), 0);
    ASSERT_EQ(recorder.custom_keys.size(), 1u);
    EXPECT_EQ(recorder.custom_keys[0], "{\"ok\":true}");
}

TEST_F(ClientEventChannelsTest, SpeechReadinessNeedsTheServiceANewerSequenceAndSharesTheCounter) {
    // The arguments are the playback number and whether the client is ready. A playback number
    // must be above 0, and readiness must be a real boolean; false is a valid answer and is handed
    // on.
    send(event_on("__qelmp_tts", "qel:tts:ready:v1", {integer(2), boolean(true)}, 4));
    send(event_on("__qelmp_tts", "qel:tts:ready:v1", {integer(3), boolean(true)}, 4));  // same sequence
    send(event_on("__qelmp_tts", "qel:tts:ready:v1", {integer(0), boolean(true)}, 5));  // playback 0
    send(event_on("__qelmp_tts", "qel:tts:ready:v1", {integer(1), integer(1)}, 6));     // not a boolean
    send(event_on("__qelmp_tts", "qel:tts:ready:v1", {integer(1), boolean(false)}, 7));
    ASSERT_EQ(recorder.tts, (std::vector<std::string>{"2 ready", "1 not-ready"}));
    // Only the accepted events, 4 and 7, store their sequence and are counted, which gives a
    // window count of 2.
    EXPECT_EQ(session.client_event_sequence, 7u);
    EXPECT_EQ(session.client_event_window.count, 2u);
    send(event_on("race", "ping", {}, 7));
    EXPECT_TRUE(recorder.dispatched.empty()) << "speech readiness shares the scripts' sequence";

    Recorder without;
    // Uses the same session with other receivers, so the checks below can show that an event for
    // the missing service leaves the sequence at 7 and the count at 2, although its own sequence
    // is 50.
    ClientEventChannels no_service(without.receivers(false));
    // The lambda is called on the spot. The bytes it returns are a temporary that lives until
    // handle() has returned.
    no_service.handle(session, 1, now, [] {
        std::vector<std::uint8_t> bytes;
        Net::encode_event_arguments(event_on("__qelmp_tts", "qel:tts:ready:v1", {integer(1), boolean(true)}, 50),
                                    bytes);
        return bytes;
    }());
    EXPECT_TRUE(without.dispatched.empty()) << "without the service the channel still never reaches the scripts";
    EXPECT_EQ(session.client_event_sequence, 7u);
    EXPECT_EQ(session.client_event_window.count, 2u);
}

TEST_F(ClientEventChannelsTest, WeaponReportsNeedSixArgumentsANewerSequenceAndRoomInTheWindow) {
    const ScriptValueList six = {integer(1), boolean(true), text(""), boolean(true), text(""), text("")};
    // Sequence 10 is then not newer, and the first 11 has flags set. That refusal does not store
    // the sequence, so the second 11 is still accepted.
    session.weapon_report_sequence = 10;
    send(event_on("__qelmp_internal", "weaponReport:v1", six, 10));
    send(event_on("__qelmp_internal", "weaponReport:v1", six, 11, 1));
    send(event_on("__qelmp_internal", "weaponReport:v1", six, 11));
    EXPECT_EQ(recorder.weapon_reports, std::vector<std::uint32_t>{11});
    EXPECT_EQ(session.client_event_window.count, 1u);
    EXPECT_EQ(session.client_event_sequence, 0u) << "weapon reports keep their own sequence";

    // Starts at 1 because the accepted weapon report has already taken one event from the budget.
    // The generic events use up the rest at the same moment, so report 12 is refused although its
    // sequence is newer.
    for (std::uint32_t i = 1; i < kScriptEventBurst; ++i) send_generic();
    send(event_on("__qelmp_internal", "weaponReport:v1", six, 12));
    EXPECT_EQ(recorder.weapon_reports.size(), 1u) << "the script events' budget is used up";
}

TEST_F(ClientEventChannelsTest, NativeFeatureEventsGoToTheirFeatureOnTheirChannels) {
    // Valid and invalid events alternate, and the nine valid ones must come out in the order they
    // were sent. Here the flags must be entirely 0, unlike those of generic events, where just bit
    // 0 matters. The version in the name counts too: climb observe passes as v2, acrobatics
    // observe as v1.
    const std::vector<std::pair<ClientEvent, std::uint8_t>> sent = {
        {event_on("qel_look_native", "qel:look:ready:v1"), 1},
        {event_on("qel_look_native", "qel:look:ready:v1"), 0},  // ready only on channel 1
        {event_on("qel_look_native", "qel:look:observe:v1", {integer(1)}), 0},
        {event_on("qel_look_native", "qel:look:observe:v1", {integer(1)}), 1},  // observe only on channel 0
        {event_on("qel_look_native", "qel:look:ready:v1", {}, 0, 0, 9), 1},     // source must be 0
        {event_on("qel_climb_native", "qel:climb:ready:v1"), 1},
        {event_on("qel_climb_native", "qel:climb:ready:v2", {integer(1)}), 1},  // ready takes no arguments
        {event_on("qel_climb_native", "qel:climb:observe:v2", {integer(1), integer(2)}), 1},
        {event_on("qel_climb_native", "qel:climb:observe:v1"), 0},
        {event_on("qel_acrobatics_native", "qel:acrobatics:ready:v1"), 1},
        {event_on("qel_acrobatics_native", "qel:acrobatics:observe:v1", {text("s")}), 1},
        {event_on("qel_acrobatics_native", "qel:acrobatics:observe:v2"), 1},
        {event_on("qel_mount_native", "qel:mountSync:ready:v2"), 1},
        {event_on("qel_mount_native", "qel:mountSync:end:v2", {integer(6)}), 1},
        {event_on("qel_mount_native", "qel:mountSync:end:v2"), 1},                // end takes one integer
        {event_on("qel_mount_native", "qel:mountSync:observe:v2", {}, 0, 2), 1},  // flags must be 0
        {event_on("qel_mount_native", "qel:mountSync:observe:v2", {text("o")}), 1},
    };
    for (const auto& [event, enet_channel] : sent) send(event, enet_channel);
    const std::vector<std::string> expected = {
        "qel_look_native/qel:look:ready:v1@1",
        "qel_look_native/qel:look:observe:v1@0",
        "qel_climb_native/qel:climb:ready:v1@1",
        "qel_climb_native/qel:climb:observe:v2@1",
        "qel_acrobatics_native/qel:acrobatics:ready:v1@1",
        "qel_acrobatics_native/qel:acrobatics:observe:v1@1",
        "qel_mount_native/qel:mountSync:ready:v2@1",
        "qel_mount_native/qel:mountSync:end:v2@1",
        "qel_mount_native/qel:mountSync:observe:v2@1",
    };
    EXPECT_EQ(recorder.native, expected);
    EXPECT_TRUE(recorder.dispatched.empty());
}

TEST_F(ClientEventChannelsTest, AbsentFeaturesDropTheirEventsAndKeepCounting) {
    // A channels object without receivers must drop events without calling an empty function. The
    // session is still updated: both events are counted, and the generic one stores its sequence
    // 3.
    ClientEventChannels bare;  // no receiver at all: no resources, no features
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(Net::encode_event_arguments(event_on("qel_discord", "report:v1", {text("idle"), integer(1)}), bytes));
    bare.handle(session, 1, now, bytes);
    ASSERT_TRUE(Net::encode_event_arguments(event_on("race", "ping", {}, 3), bytes));
    bare.handle(session, 1, now, bytes);
    EXPECT_EQ(session.client_event_window.count, 2u);
    EXPECT_EQ(session.client_event_sequence, 3u);
}

}  // namespace
}  // namespace QELMP::Server
