// Playbacks on the service itself, with recording sinks: the option and handle rules, the tick's
// starts, time-outs and endings, late joiners, attached emitters, profiles and owner release.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/SteadyClock.h"
#include "services/tts/TtsLabels.h"
#include "services/tts/TtsSigningKey.h"
#include "tts/TtsFixture.h"

namespace {

using namespace QELMP::Server;
using namespace QELMP::Server::Testing;
using nlohmann::json;

// Drives a real speech service by hand and compares what it sends, queues and refuses with exact
// expectations. The fixture registers an owner, makes one finished speech job and installs sinks
// that record each message with its signature check, so the tests can play that job at once.
// Requests go in through `execute`, readiness through `report_client_ready`, and time passes
// through `tick` with a chosen service time. Messages and state notifications pile up until
// `take_sent` and `states` empty them, so a check sees what happened since the last take, and
// leftovers from an earlier step would spoil it.
struct Sent {
    std::uint32_t player;
    json message;
    bool verified;
};

class TtsPlaybackTest : public TtsServiceTest {
protected:
    // The job is finished before the sinks go in, so each test starts with playable audio and an
    // empty `sent`.
    void SetUp() override {
        owner = service.register_owner("demo");
        job = run(service, owner, say("hello"))["id"];
        install_sinks();
    }

    void install_sinks() {
        service.set_client_sinks(TtsClientSinks{
            [this](std::uint32_t player, const std::string& text, const std::string& signature) {
                // Throwing before the push means that a failed send leaves no record in `sent`.
                if (throw_on_send) throw std::runtime_error("send failed");
                // The signature covers the prefix followed by the exact text received. Checking
                // the raw text rather than a dump of the parsed JSON matters, because writing it
                // out again could change the bytes.
                sent.push_back(
                    {player, json::parse(text),
                     verify_tts_signature(service.public_key_hex(), std::string(kTtsSigningPrefix) + text, signature)});
                return true;
            },
            [this] { return present; },
            [this](const std::string& kind, std::uint32_t id) -> std::optional<std::array<double, 3>> {
                // The key is the kind followed directly by the id, so an attachment of type "npc"
                // with id 9 looks up "npc9". A missing entry stands for an emitter that does not
                // exist.
                const auto found = positions.find(kind + std::to_string(id));
                if (found == positions.end()) return std::nullopt;
                return found->second;
            },
        });
    }

    // Goes straight to the service, so a refusal leaves here as an exception; the option table
    // catches it with `code_of`.
    std::uint64_t play(const json& options, const std::string& operation = "playTts") {
        return service.execute(owner, operation, {{"id", job}, {"options", options}}).get<std::uint64_t>();
    }

    std::string refusal(const std::string& operation, const json& request) {
        return code_of([&] { service.execute(owner, operation, request); });
    }

    // Job notifications share the queue with playback ones. They are dropped here, not kept for
    // later, so a test that needs them must read the queue itself.
    std::vector<std::string> states() {
        std::vector<std::string> seen;
        for (const json& n : service.take_notifications(owner))
            if (n.value("playback", false)) seen.push_back(n.at("state"));
        return seen;
    }

    std::vector<Sent> take_sent() { return std::exchange(sent, {}); }

    // Service time `ms` after now.
    static std::uint64_t later(std::uint64_t ms) { return steady_now_ms() + ms; }

    TtsService service{config()};
    std::uint64_t owner = 0;
    std::uint64_t job = 0;
    // Players the service sees as online. Changing the list between ticks makes players join or
    // leave.
    std::vector<std::uint32_t> present{5, 7};
    std::map<std::string, std::array<double, 3>> positions{{"player5", {1, 2, 3}}, {"npc9", {4, 5, 6}}};
    std::vector<Sent> sent;
    bool throw_on_send = false;
};

TEST_F(TtsPlaybackTest, CreationNormalizesOptionsAndRefusesEachBadOne) {
    const std::uint64_t id = play(json::object());
    service.tick(later(0));
    const std::vector<Sent> first = take_sent();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].player, 5u);
    EXPECT_EQ(first[1].player, 7u);
    const json& message = first[0].message;
    EXPECT_TRUE(first[0].verified);
    EXPECT_EQ(message.at("id"), id);
    // A playback record starts at revision 1, and the first message already carries 2.
    EXPECT_EQ(message.at("revision"), 2);
    EXPECT_EQ(message.at("op"), "prepare");
    // An empty request yields a complete set of options, with a position even though the sound is
    // not spatial.
    EXPECT_EQ(message.at("options"), json::parse(R"({"lateJoin":false,"looped":false,"maxDistance":30.0,
        "minDistance":1.0,"position":[0.0,0.0,0.0],"readyTimeoutMs":10000.0,"spatial":false,"volume":1.0})"));
    // The JSON library writes object keys in sorted order, so "bytes" comes first whatever order
    // the service filled them in. The signed text therefore has a predictable layout.
    EXPECT_EQ(message.dump().substr(0, 9), R"({"bytes":)");

    struct Row {
        json options;
        const char* operation;
        const char* code;
    };
    // Rows with "none" mark the accepted side of a limit. A lone minDistance of 40 fails against
    // the default maxDistance of 30, yet 40 with 40 passes, so equal distances are allowed. The id
    // 4294967296 is one more than 32 bits can hold. Player 6 is refused because the position sink
    // has no entry for it. The empty players list is spelled `json::array()` because plain braces
    // would give null.
    const Row rows[] = {
        {{{"spatial", true}}, "playTts", "unsupported-playback-option"},
        {{{"minDistance", 40}}, "playTts", "invalid-playback-number"},
        {{{"minDistance", 40}, {"maxDistance", 40}}, "playTts", "none"},
        {{{"volume", 0}}, "playTts", "none"},
        {{{"volume", 1.5}}, "playTts", "invalid-playback-number"},
        {{{"volume", "1"}}, "playTts", "invalid-playback-number"},
        {{{"readyTimeoutMs", 499}}, "playTts", "invalid-playback-number"},
        {{{"looped", 1}}, "playTts", "invalid-playback-flag"},
        {{{"position", {1, 2}}}, "playTts3D", "invalid-position"},
        {{{"position", {1, 2, 1000001}}}, "playTts3D", "invalid-position"},
        {{{"players", {5, 5, 7}}}, "playTts", "none"},
        {{{"players", {5, 9}}}, "playTts", "recipient-offline"},
        {{{"players", json::array()}}, "playTts", "no-recipients"},
        {{{"players", {-1}}}, "playTts", "invalid-recipient"},
        {{{"players", 5}}, "playTts", "invalid-recipients"},
        {{{"attachment", {{"type", "player"}, {"id", 5}}}}, "playTts", "unexpected-attachment"},
        {{{"attachment", {{"type", "object"}, {"id", 1}}}},
         "playTtsAttached",
         "invalid-attachment-use-position-for-map-objects"},
        {{{"attachment", {{"type", "npc"}, {"id", 4294967296ull}}}}, "playTtsAttached", "invalid-attachment"},
        {{{"attachment", {{"type", "player"}, {"id", 6}}}}, "playTtsAttached", "attachment-unavailable"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(code_of([&] { play(row.options, row.operation); }), row.code) << row.options.dump();
    EXPECT_NE(code_of([&] { play(json::object(), "playTtsAttached"); }), "none") << "attached to nothing";
    EXPECT_EQ(refusal("playTts", {{"id", job}, {"options", 3}}), "invalid-options");
    // An unknown job and, below, another owner's job get the same code, so the answer does not
    // tell the two apart.
    EXPECT_EQ(refusal("playTts", {{"id", job + 100}}), "audio-not-ready");
    const std::uint64_t other = service.register_owner("other");
    EXPECT_EQ(code_of([&] { service.execute(other, "playTts", {{"id", job}}); }), "audio-not-ready");
    // Without a players option the recipients are whoever is online, and with nobody online the
    // playback is refused at creation.
    present.clear();
    EXPECT_EQ(refusal("playTts", {{"id", job}}), "no-recipients");
}

TEST_F(TtsPlaybackTest, TimeOutStartsForAllWhenSomeAreReadyAndStopsWhenNoneAre) {
    present = {5, 7, 8};
    const std::uint64_t some = play({{"readyTimeoutMs", 1000}});
    // Player 5 reports once and player 7 changes its mind twice, ending ready. Player 8 stays
    // silent, which keeps the playback waiting until its time-out. The reports from a stranger and
    // for an unknown id must be ignored without an error.
    service.report_client_ready(5, some, true);
    service.report_client_ready(7, some, true);
    service.report_client_ready(7, some, false);  // not ready again
    service.report_client_ready(7, some, true);
    service.report_client_ready(9, some, true);  // not a recipient
    service.report_client_ready(5, some + 50, true);
    service.tick(later(0));
    EXPECT_EQ(states(), std::vector<std::string>{});
    take_sent();
    // 1100 ms is past the 1000 ms time-out. The value is kept because the start and the end are
    // both counted from this tick.
    const std::uint64_t at = later(1100);
    service.tick(at);
    EXPECT_EQ(states(), std::vector<std::string>{"playing"});
    const std::vector<Sent> play_messages = take_sent();
    ASSERT_EQ(play_messages.size(), 3u);
    EXPECT_EQ(play_messages[2].player, 8u) << "the one who never reported plays too";
    EXPECT_EQ(play_messages[0].message.at("op"), "play");
    // The start lies 500 ms after the tick that decided it, and every recipient is told of it
    // ahead of time.
    EXPECT_EQ(play_messages[0].message.at("startAt"), at + 500);

    // Ends at the first tick after start + 1250 ms of audio + 1000 ms.
    service.tick(at + 500 + 2250);
    EXPECT_EQ(states(), std::vector<std::string>{});
    // One millisecond separates the two ticks: at start + 2250 the playback still runs, at start +
    // 2251 it is over. The comparison is strict.
    service.tick(at + 500 + 2251);
    EXPECT_EQ(states(), std::vector<std::string>{"finished"});
    EXPECT_EQ(take_sent().back().message.at("op"), "stop");

    const std::uint64_t none = play({{"readyTimeoutMs", 500}});
    // No tick ran before this one, so no prepare has gone out. The three messages are the stops
    // alone, one for each player.
    service.tick(later(600));
    EXPECT_EQ(states(), std::vector<std::string>{"no-listener-ready"});
    const std::vector<Sent> stops = take_sent();
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[0].message.at("op"), "stop");
    EXPECT_EQ(refusal("getTtsPlaybackState", {{"id", none}}), "unknown-playback");
}

TEST_F(TtsPlaybackTest, PreloadsLateJoinersLeaversAndAttachedEmitters) {
    const std::uint64_t preload = play({{"readyTimeoutMs", 500}}, "preloadTtsAudio");
    // Both players are ready before the first tick, so that tick ends the preload at once and has
    // no prepare to send.
    service.report_client_ready(5, preload, true);
    service.report_client_ready(7, preload, true);
    service.tick(later(0));
    EXPECT_EQ(states(), std::vector<std::string>{"preloaded"});
    EXPECT_TRUE(take_sent().empty()) << "a preload that ends sends nothing";
    play({{"readyTimeoutMs", 500}}, "preloadTtsAudio");
    service.tick(later(600));
    EXPECT_EQ(states(), std::vector<std::string>{"preload-timeout"});

    const std::uint64_t open = play({{"lateJoin", true}});
    // An explicit players list stays closed even with lateJoin: player 11 joins the open playback,
    // which grows from 2 to 3 recipients, while this one keeps its single listed player.
    const std::uint64_t listed = play({{"lateJoin", true}, {"players", {5}}});
    service.tick(later(0));
    take_sent();
    present = {5, 7, 11};
    // Well inside the default readiness time-out of 10000 ms, so neither playback starts or ends
    // here and only the recipient counts can change.
    service.tick(later(1001));
    EXPECT_EQ(service.execute(owner, "getTtsPlaybackState", {{"id", open}}).at("recipients"), 3);
    EXPECT_EQ(service.execute(owner, "getTtsPlaybackState", {{"id", listed}}).at("recipients"), 1);
    take_sent();
    // Once the last recipient has left, a playback ends as "finished" even though it never
    // started.
    present = {};
    service.tick(later(1002));
    EXPECT_EQ(states(), (std::vector<std::string>{"finished", "finished"}));
    EXPECT_TRUE(take_sent().empty()) << "nobody left to tell";

    present = {5, 7};
    const std::uint64_t attached = play({{"attachment", {{"type", "npc"}, {"id", 9}}}}, "playTtsAttached");
    service.tick(later(0));
    // Moved between two ticks 150 ms apart. The first two messages are the prepares with the old
    // position, so index 2 is the first one with the new coordinates. Nobody has reported ready,
    // which shows that the emitter is followed during preparation too.
    positions["npc9"] = {7, 8, 9};
    service.tick(later(150));
    const std::vector<Sent> follow = take_sent();
    ASSERT_EQ(follow.size(), 4u) << "every 100 ms while attached";
    EXPECT_EQ(follow[2].message.at("options").at("position"), json::parse("[7.0,8.0,9.0]"));
    EXPECT_EQ(refusal("setTtsPosition", {{"id", attached}, {"value", {1, 2, 3}}}), "position-not-independent");
    // The emitter vanishes about 50 ms after the last update. The next tick ends the playback
    // without waiting out the 100 ms interval.
    positions.erase("npc9");
    service.tick(later(200));
    EXPECT_EQ(states(), std::vector<std::string>{"finished"});
    EXPECT_EQ(take_sent().back().message.at("op"), "stop");
}

TEST_F(TtsPlaybackTest, HandlesChangeStopAndReportAPlayback) {
    const std::uint64_t id = play(json::object(), "playTts3D");
    // Pausing is accepted before the start but does not hold up preparation: the state stays
    // "preparing" until the recipients are ready, and only then reads "paused".
    EXPECT_EQ(service.execute(owner, "setTtsPaused", {{"id", id}, {"value", true}}), true);
    EXPECT_EQ(service.execute(owner, "getTtsPlaybackState", {{"id", id}}),
              json({{"id", id}, {"state", "preparing"}, {"recipients", 2}}));
    service.report_client_ready(5, id, true);
    service.report_client_ready(7, id, true);
    const std::uint64_t at = later(0);
    service.tick(at);
    // A copy, since the vector returned by `take_sent` dies at the end of the statement and a
    // reference into it would dangle.
    const json played = take_sent().back().message;
    EXPECT_EQ(played.at("pausedAt"), played.at("startAt")) << "paused before the start";
    EXPECT_EQ(service.execute(owner, "getTtsPlaybackState", {{"id", id}}).at("state"), "paused");

    struct Row {
        const char* operation;
        json request;
        const char* code;
    };
    // These rows act on the same live playback in order, so the accepted ones really change it.
    // Both distance limits are probed: 0.1 is allowed and 0.05 is not, 1000.5 is too far, and min
    // may equal max but not exceed it.
    const Row rows[] = {
        {"setTtsPaused", {{"value", 1}}, "invalid-pause"},
        {"setTtsVolume", {{"value", 1.01}}, "invalid-volume"},
        {"setTtsVolume", {{"value", 0}}, "none"},
        {"setTtsPosition", {{"value", {1, 2}}}, "invalid-position"},
        {"setTtsPosition", {{"value", {1, 2, 3}}}, "none"},
        {"setTtsDistance", {{"min", 0.1}, {"max", 0.1}}, "none"},
        {"setTtsDistance", {{"min", 0.05}, {"max", 1}}, "invalid-distance"},
        {"setTtsDistance", {{"min", 1}, {"max", 1000.5}}, "invalid-distance"},
        {"setTtsDistance", {{"min", 2}, {"max", 1}}, "invalid-distance"},
    };
    for (const Row& row : rows) {
        json request = row.request;
        request["id"] = id;
        EXPECT_EQ(refusal(row.operation, request), row.code) << row.operation << " " << row.request.dump();
    }
    const std::uint64_t flat = play(json::object());
    EXPECT_EQ(refusal("setTtsPosition", {{"id", flat}, {"value", {1, 2, 3}}}), "position-not-independent");
    EXPECT_EQ(code_of([&] {
                  service.execute(service.register_owner("other"), "stopTts", {{"id", id}});
              }),
              "unknown-playback");

    // Sends out the changes made by the accepted rows. The prepare of `flat` goes out as well,
    // which is why the loop filters by id before noting the latest revision.
    service.tick(at + 10);
    std::uint64_t revision = 0;
    for (const Sent& s : take_sent())
        if (s.message.at("id") == id) revision = s.message.at("revision");
    // The stop leaves within the call, with no tick in between, and takes the next revision
    // number.
    EXPECT_EQ(service.execute(owner, "stopTts", {{"id", id}}), true);
    const std::vector<Sent> stop = take_sent();
    ASSERT_EQ(stop.size(), 2u);
    EXPECT_EQ(stop[0].message.at("op"), "stop");
    EXPECT_EQ(stop[0].message.at("revision"), revision + 1);
    // The pause shows up in the queried state but queues no notification of its own.
    EXPECT_EQ(states(), (std::vector<std::string>{"playing", "stopped"}));
    EXPECT_EQ(refusal("getTtsPlaybackState", {{"id", id}}), "unknown-playback");
}

TEST_F(TtsPlaybackTest, CapacityIsSharedAndAStopMakesRoom) {
    std::uint64_t last = 0;
    // Nothing ticks here, so all 128 playbacks stay in preparation and hold their places. The
    // 129th is refused, and one stop frees a place immediately.
    for (int i = 0; i < 128; ++i) last = play(json::object());
    EXPECT_EQ(refusal("playTts", {{"id", job}}), "playback-capacity");
    service.execute(owner, "stopTts", {{"id", last}});
    EXPECT_NE(play(json::object()), 0u);
}

TEST_F(TtsPlaybackTest, AThrowingSinkInReleaseLeavesNothingBehind) {
    const std::uint64_t id = play(json::object());
    service.tick(later(0));
    // The hash and token in the prepare message are what `find_audio` looks audio up by, so they
    // are saved while the playback still exists.
    const json prepare = take_sent().front().message;
    throw_on_send = true;
    // The exception reaches the caller, yet the playback, the owner and the jobs must all be gone
    // afterwards.
    EXPECT_EQ(code_of([&] { service.release_owner(owner); }), "send failed");
    EXPECT_FALSE(service.find_audio(prepare.at("sha256"), prepare.at("token"))) << "the playback is gone";
    EXPECT_EQ(code_of([&] { service.execute(owner, "getTtsPlaybackState", {{"id", id}}); }), "invalid-owner");
    EXPECT_FALSE(service.job_audio(owner, job)) << "the jobs are gone";
    // Sending works again before the tick, so a playback left behind would show up in `sent`.
    throw_on_send = false;
    service.tick(later(10));
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(TtsPlaybackTest, ProfilesAreStoredValidatedAndImportedWhole) {
    const json voice = service.execute(owner, "createTtsVoice",
                                       {{"id", "narrator"},
                                        {"config", {{"engine", "chatterbox_v3"}, {"language", "en"}, {"text", "x"}}}});
    // The text is dropped from the stored profile, while a missing seed and reference are filled
    // in.
    EXPECT_FALSE(voice.contains("text"));
    EXPECT_EQ(voice.at("seed"), 0);
    EXPECT_EQ(voice.at("reference"), "");
    const json en = {{"engine", "chatterbox_v3"}, {"language", "en"}};
    struct Row {
        const char* operation;
        json request;
        const char* code;
    };
    // Order matters: the clones need "calm" from the row before them. "narrator" exists only as a
    // voice, so updating a preset of that name finds nothing. An id of 65 characters and one that
    // starts with an underscore are both refused.
    const Row rows[] = {
        {"createTtsVoice", {{"id", "narrator"}, {"config", en}}, "profile-already-exists"},
        {"updateTtsVoice", {{"id", "narrator"}, {"config", en}}, "none"},
        {"updateTtsPreset", {{"id", "narrator"}, {"config", en}}, "unknown-profile"},
        {"createTtsVoice", {{"id", std::string(65, 'a')}, {"config", en}}, "invalid-profile-id"},
        {"getTtsVoice", {{"id", "_x"}}, "invalid-profile-id"},
        {"createTtsPreset",
         {{"id", "p"}, {"config", {{"engine", "chatterbox_v3"}, {"language", "en"}, {"voice", "n"}}}},
         "unsupported-request-field"},
        {"createTtsPreset", {{"id", "calm"}, {"config", en}}, "none"},
        {"cloneTtsPreset", {{"id", "calm2"}, {"source", "calm"}}, "none"},
        {"cloneTtsPreset", {{"id", "calm3"}, {"source", "missing"}}, "unknown-profile"},
        {"cloneTtsPreset", {{"id", "calm"}, {"source", "calm"}}, "profile-already-exists"},
    };
    for (const Row& row : rows) EXPECT_EQ(refusal(row.operation, row.request), row.code) << row.operation;
    EXPECT_TRUE(service.execute(owner, "getTtsVoice", {{"id", "nobody"}}).is_null());
    EXPECT_EQ(service.execute(owner, "deleteTtsVoice", {{"id", "nobody"}}), false);

    const json exported = service.execute(owner, "exportTtsPresets", json::object());
    EXPECT_EQ(exported.at("presets").size(), 2u);
    json bad = exported;
    bad["presets"]["broken"] = {{"engine", "chatterbox_v3"}, {"language", "xx"}};
    EXPECT_NE(refusal("importTtsPresets", bad), "none");
    // Had this been accepted, its empty maps would have wiped the store, and the comparison below
    // would fail.
    EXPECT_EQ(refusal("importTtsPresets", {{"schema", 2}, {"voices", json::object()}, {"presets", json::object()}}),
              "invalid-profile-document");
    EXPECT_EQ(service.execute(owner, "exportTtsPresets", json::object()), exported) << "refusals change nothing";
    // An import replaces everything stored. An empty array passes for an empty map here, and the
    // voices are gone afterwards.
    EXPECT_EQ(service.execute(owner, "importTtsPresets",
                              {{"schema", 1}, {"voices", json::array()}, {"presets", json::object()}}),
              true);
    EXPECT_TRUE(service.execute(owner, "getTtsVoices", json::object()).empty());
    EXPECT_EQ(service.execute(owner, "importTtsPresets", exported), true);
    EXPECT_EQ(service.execute(owner, "exportTtsPresets", json::object()), exported);

    // A preset names the settings of a job.
    const std::uint64_t from_preset = generate(service, owner, {{"text", "hello"}, {"preset", "calm"}});
    EXPECT_EQ(finished(service, owner, from_preset).at("state"), "ready");
    // With "calm" and "calm2" this makes 256 presets, the limit. The stored voice does not count
    // towards it, and updating an existing preset still works when full.
    for (int i = 0; i < 254; ++i)
        service.execute(owner, "createTtsPreset", {{"id", "p" + std::to_string(i)}, {"config", en}});
    EXPECT_EQ(refusal("createTtsPreset", {{"id", "one-more"}, {"config", en}}), "profile-capacity");
    EXPECT_EQ(refusal("updateTtsPreset", {{"id", "calm"}, {"config", en}}), "none");
}

}  // namespace
