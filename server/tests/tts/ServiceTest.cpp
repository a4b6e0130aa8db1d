// The speech service against a stand-in worker on loopback: its configuration checks, the first
// job, the memory and disk caches, the job limits and handles, and owner release.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/Sha256.h"
#include "tts/TtsFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace QELMP::Server;
using namespace QELMP::Server::Testing;
using nlohmann::json;

TEST(TtsConfig, BoundsAndWorkerUrlsDecideWhetherAnEnabledServiceStarts) {
    struct Row {
        const char* what;
        std::function<void(TtsServiceConfig&)> change;
        bool starts;
    };
    // Most limits are tested on both sides of the edge: a timeout of 4 is refused and 5 accepted,
    // 1800 accepted and 1801 refused. The pending limit is tied to the queue's capacity, so its
    // row takes that value plus one and stays right if the default changes.
    const Row rows[] = {
        {"defaults", [](TtsServiceConfig&) {}, true},
        {"timeout 4", [](TtsServiceConfig& c) { c.timeoutSeconds = 4; }, false},
        {"timeout 5", [](TtsServiceConfig& c) { c.timeoutSeconds = 5; }, true},
        {"timeout 1800", [](TtsServiceConfig& c) { c.timeoutSeconds = 1800; }, true},
        {"timeout 1801", [](TtsServiceConfig& c) { c.timeoutSeconds = 1801; }, false},
        {"queue 0", [](TtsServiceConfig& c) { c.queueCapacity = 0; }, false},
        {"queue 1, pending 1", [](TtsServiceConfig& c) { c.queueCapacity = c.pendingPerResource = 1; }, true},
        {"queue 4096", [](TtsServiceConfig& c) { c.queueCapacity = 4096; }, true},
        {"queue 4097", [](TtsServiceConfig& c) { c.queueCapacity = 4097; }, false},
        {"pending 0", [](TtsServiceConfig& c) { c.pendingPerResource = 0; }, false},
        {"pending above queue", [](TtsServiceConfig& c) { c.pendingPerResource = c.queueCapacity + 1; }, false},
        {"cache 7", [](TtsServiceConfig& c) { c.cacheMiB = 7; }, false},
        {"cache 8", [](TtsServiceConfig& c) { c.cacheMiB = 8; }, true},
        {"cache 4097", [](TtsServiceConfig& c) { c.cacheMiB = 4097; }, false},
        {"disk 7", [](TtsServiceConfig& c) { c.diskCacheMiB = 7; }, false},
        {"disk 1048576", [](TtsServiceConfig& c) { c.diskCacheMiB = 1048576; }, true},
        {"disk 1048577", [](TtsServiceConfig& c) { c.diskCacheMiB = 1048577; }, false},
        {"chatterbox by name", [](TtsServiceConfig& c) { c.chatterboxUrl = "http://localhost:7792"; }, false},
        {"ukrainian with path", [](TtsServiceConfig& c) { c.ukrainianUrl = "http://127.0.0.1:7793/v1"; }, false},
    };
    for (const Row& row : rows) {
        TtsServiceConfig config;
        config.enabled = true;
        row.change(config);
        // The service checks its configuration while it is being constructed, so it is built
        // inside the call that catches the error code.
        EXPECT_EQ(code_of([&] { TtsService service(config); }), row.starts ? "none" : "invalid-tts-config") << row.what;
        config.enabled = false;
        TtsService disabled(config);  // never checked
        // The row's value is still in place, even a refused one, but a disabled service starts all
        // the same. It hands out 0 instead of an owner id (the first id of an enabled service is
        // 1) and has no key to publish.
        EXPECT_EQ(disabled.register_owner("any"), 0u) << row.what;
        EXPECT_EQ(disabled.public_key_hex(), "") << row.what;
    }
}

TEST(TtsConfig, WorkerUrlRule) {
    const std::pair<std::string, bool> rows[] = {
        {"http://127.0.0.1:7792", true},
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:07792", false},
        {"http://127.0.0.1:7792/", false},
        {"http://127.0.0.1:7792/v1", false},
        {"http://localhost:7792", false},
        {"http://10.0.0.1:7792", false},
        {"HTTP://127.0.0.1:7792", false},
        {"http://user@127.0.0.1:7792", false},
        {"https://SpeechHost", true},
        {"HTTPS://SpeechHost:8443", true},
        {"https://speech.example-host.net:443", true},
        {"https://-speech", false},
        {"https://speech:0443", false},
        {"https://speech/", false},
        {"https://speech?x=1", false},
        {"https://" + std::string(502, 'a') + ":1", true},   // 512 characters
        {"https://" + std::string(503, 'a') + ":1", false},  // 513
    };
    for (const auto& [url, accepted] : rows) EXPECT_EQ(check_tts_worker_url(url), accepted) << url;
}

TEST_F(TtsServiceTest, FirstJobSendsTheNormalFormAndEndsReadyOnDiskAndInMemory) {
    TtsService service(config());
    const std::uint64_t owner = service.register_owner("talker");
    EXPECT_EQ(owner, 1u);
    // No thread runs yet: registering an owner does not start any. After the first job the same
    // query reports two.
    EXPECT_EQ(service.execute(owner, "getTtsCapabilities", nullptr).at("workerThreads"), 0);

    json request = say("Hello there, ünïcode");
    request["parameters"] = {{"temperature", 1}};
    // An empty name counts as none, so the job is handled like one without saveAs.
    request["saveAs"] = "";
    EXPECT_EQ(generate(service, owner, request), 1u);
    const json done = finished(service, owner, 1);
    ASSERT_EQ(done.at("state"), "ready") << done.dump();
    EXPECT_EQ(done.at("source"), "generated");

    const auto seen = worker.seen();
    ASSERT_EQ(seen.size(), 1u);
    // saveAs concerns only the service's own store, so it is taken out before the comparison. What
    // the worker received must be, byte for byte, the validated form of the rest.
    request.erase("saveAs");
    EXPECT_EQ(seen[0].body, TtsService::validate_request(request).dump());
    EXPECT_EQ(seen[0].port, worker.chatterbox_port());
    const std::string file = ogg_file(4096);
    EXPECT_EQ(done.at("sha256"), sha256_hex(file));
    EXPECT_EQ(done.at("bytes"), file.size());
    EXPECT_EQ(done.at("codec"), "vorbis");
    EXPECT_EQ(done.at("sampleRate"), 24000);
    EXPECT_EQ(service.job_audio(owner, 1)->bytes, file);

    const json capabilities = service.execute(owner, "getTtsCapabilities", nullptr);
    EXPECT_EQ(capabilities.at("workerThreads"), 2);
    // The cache counts the bytes of the audio file itself, and this job's file is the only one in
    // it.
    EXPECT_EQ(capabilities.at("cachedBytes"), file.size());
    // The stored file is named after the hash of its content, so its path can be worked out from
    // the audio alone.
    const fs::path stored = fs::path(config().dataDirectory) / "audio" / (sha256_hex(file) + ".ogg");
    EXPECT_EQ(fs::file_size(stored), file.size());

    // The same request is answered from memory at once, and never reaches the worker.
    for (const char* operation : {"generateTts", "renderTts"}) {
        const std::uint64_t id = generate(service, owner, request, operation);
        // The state is read once, without waiting: a memory hit must already be ready when the
        // call that created the job returns.
        const json hit = state(service, owner, id);
        EXPECT_EQ(hit.at("state"), "ready") << operation;
        EXPECT_EQ(hit.at("source"), "memory") << operation;
        EXPECT_EQ(hit.at("sha256"), done.at("sha256"));
    }
    EXPECT_EQ(worker.seen().size(), 1u);
    const auto notes = service.take_notifications(owner);
    // One notification comes from the generated job and one from each memory hit. Taking them
    // empties the list, so the next call returns nothing, and an owner id that was never
    // registered gives an empty list instead of an error.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], done);
    EXPECT_FALSE(notes[0].contains("playback"));
    EXPECT_EQ(notes[2].at("source"), "memory");
    EXPECT_TRUE(service.take_notifications(owner).empty());
    EXPECT_TRUE(service.take_notifications(99).empty());
}

TEST_F(TtsServiceTest, SavedNamesAndANewServiceAnswerFromDisk) {
    json request = say("Keep this one");
    // Declared outside the block because the hash has to outlive the first service. The end of the
    // block destroys that service and its memory cache, so whatever the second one answers without
    // the worker comes from disk.
    std::string sha;
    {
        TtsService service(config());
        const std::uint64_t owner = service.register_owner("talker");
        ASSERT_EQ(run(service, owner, request).at("state"), "ready");
        // Cached, but a name must reach the worker so that it writes the alias.
        request["saveAs"] = "greeting";
        const json saved = run(service, owner, request);
        ASSERT_EQ(saved.at("state"), "ready") << saved.dump();
        // The audio is in memory at this point, yet the source is "disk": a request with a name
        // passes over the memory cache.
        EXPECT_EQ(saved.at("source"), "disk");
        EXPECT_EQ(saved.at("name"), "greeting");
        sha = saved.at("sha256");
    }
    ASSERT_EQ(worker.seen().size(), 1u);
    TtsService service(config());
    const std::uint64_t owner = service.register_owner("talker");
    request.erase("saveAs");
    const json again = run(service, owner, request);
    // The name was taken out again, so this is the plain request of the beginning. The new service
    // has an empty memory and finds it by its content on disk.
    EXPECT_EQ(again.at("source"), "disk");
    EXPECT_EQ(again.at("sha256"), sha);
    const json load = finished(service, owner, generate(service, owner, {{"name", "greeting"}}, "loadTtsAudio"));
    EXPECT_EQ(load.at("state"), "ready") << load.dump();
    EXPECT_EQ(load.at("source"), "disk");
    EXPECT_EQ(load.at("sha256"), sha);
    const json missing = finished(service, owner, generate(service, owner, {{"name", "nothing"}}, "loadTtsAudio"));
    EXPECT_EQ(missing.at("error"), "tts-audio-not-found");
    // Names are scoped by resource.
    const std::uint64_t other = service.register_owner("stranger");
    // The second owner asks for a name that does exist, but under the first, and gets the same
    // error as for a name that nobody saved.
    const json foreign = finished(service, other, generate(service, other, {{"name", "greeting"}}, "loadTtsAudio"));
    EXPECT_EQ(foreign.at("error"), "tts-audio-not-found");
    EXPECT_EQ(worker.seen().size(), 1u);
}

TEST_F(TtsServiceTest, AFullMemoryCacheExpiresTheOldestJob) {
    TtsService service(config());  // 8 MiB of memory cache
    const std::uint64_t owner = service.register_owner("talker");
    std::vector<std::uint64_t> ids;
    // The number in the text makes each request different; an equal one would be answered from
    // memory and add nothing. Waiting for each job before the next settles which one is the
    // oldest.
    for (int i = 0; i < 9; ++i) {
        ids.push_back(generate(service, owner, say("[size:1048576] part " + std::to_string(i))));
        ASSERT_EQ(finished(service, owner, ids.back()).at("state"), "ready");
    }
    // Eight files of 1 MiB fill the cache of 8 MiB, so the ninth can only be kept if one goes. The
    // first job gives way: it keeps its id but loses its hash and its audio, while the other eight
    // stay ready.
    const json oldest = state(service, owner, ids.front());
    EXPECT_EQ(oldest.at("state"), "expired");
    EXPECT_FALSE(oldest.contains("sha256"));
    EXPECT_FALSE(service.job_audio(owner, ids.front()));
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(state(service, owner, ids[i]).at("state"), "ready") << i;
    EXPECT_LE(service.execute(owner, "getTtsCapabilities", nullptr).at("cachedBytes").get<std::uint64_t>(),
              8u * 1048576u);
    // Expiry raises no notification: nine "ready" ones only.
    EXPECT_EQ(service.take_notifications(owner).size(), 9u);
}

TEST_F(TtsServiceTest, RefusalsNameTheirCauseAndChangeNothing) {
    TtsServiceConfig off = config();
    off.enabled = false;
    TtsService disabled(off);
    // Owner 0 was never registered, but the answer is "tts-disabled", so that check comes before
    // the one for the owner. The two queries after it still give an answer and do not raise an
    // error.
    EXPECT_EQ(code_of([&] { disabled.execute(0, "generateTts", say("x")); }), "tts-disabled");
    EXPECT_EQ(disabled.execute(0, "isTtsAvailable", nullptr), false);
    EXPECT_EQ(disabled.execute(0, "getTtsCapabilities", nullptr).at("enabled"), false);

    TtsService service(config());
    const std::uint64_t owner = service.register_owner("talker");
    json both = say("x");
    both["voice"] = "a";
    both["preset"] = "b";
    json withVoice = say("x");
    withVoice["voice"] = "nobody";
    const auto named = [](const std::string& name) {
        json r = say("x");
        r["saveAs"] = name;
        return r;
    };
    // Each row has one thing wrong, so the code it names can only come from that. The last one
    // asks for job 1 after all the refused requests, and "unknown-job" shows that none of them
    // left a job behind.
    const struct {
        std::uint64_t owner;
        const char* operation;
        json request;
        const char* code;
    } rows[] = {
        {owner, "getTtsLanguages", {{"engine", "espeak"}}, "unsupported-engine"},
        {99, "generateTts", say("x"), "invalid-owner"},
        {owner, "generateTts", json::array(), "invalid-arguments"},
        {owner, "generateTts", say(std::string(524288, 'a')), "invalid-arguments"},
        {owner, "speak", say("x"), "unknown-tts-operation"},
        {owner, "generateTts", both, "choose-voice-or-preset"},
        {owner, "generateTts", named("-lead"), "invalid-audio-name"},
        {owner, "generateTts", named(std::string(65, 'n')), "invalid-audio-name"},
        {owner, "loadTtsAudio", {{"name", "bad name"}}, "invalid-audio-name"},
        {owner, "generateTts", withVoice, "unknown-profile"},
        {owner,
         "generateTts",
         {{"text", "x"}, {"engine", "chatterbox_v3"}, {"language", "xx"}},
         "unsupported-language"},
        {owner, "getTtsJobState", {{"id", 1u}}, "unknown-job"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(code_of([&] { service.execute(row.owner, row.operation, row.request); }), row.code) << row.code;
    // Wrong JSON types and missing members are the JSON library's own errors.
    json numericName = say("x");
    numericName["saveAs"] = 5;
    // These two pass through as exceptions of the JSON library, so a caller has to catch them as
    // well as the service's own codes.
    EXPECT_THROW(service.execute(owner, "generateTts", numericName), json::type_error);
    EXPECT_THROW(service.execute(owner, "loadTtsAudio", json::object()), json::out_of_range);
    // Nothing was created or started: the first job still gets id 1.
    EXPECT_EQ(service.execute(owner, "getTtsCapabilities", nullptr).at("workerThreads"), 0);
    // A name of 64 characters is accepted, where 65 was refused above. Getting id 1 shows that
    // refused requests use up no ids.
    EXPECT_EQ(generate(service, owner, named(std::string(64, 'n'))), 1u);
    EXPECT_EQ(service.execute(owner, "getTtsLanguages", nullptr).size(), 23u);
}

TEST_F(TtsServiceTest, QueueLimitsCancelReleaseAndForeignIds) {
    TtsServiceConfig limited = config();
    limited.pendingPerResource = 1;
    TtsService service(limited);
    const std::uint64_t owner = service.register_owner("talker");
    const std::uint64_t other = service.register_owner("other");

    // The limit of one covers a running job as well as a waiting one: the next request of this
    // owner is refused, whichever of the two this job is by then. The other owner's request right
    // after is accepted, since the limit is counted for each owner.
    const std::uint64_t held = generate(service, owner, say("[hold] first"));
    EXPECT_EQ(code_of([&] { generate(service, owner, say("second")); }), "queue-full");
    const std::uint64_t foreign = generate(service, other, say("theirs"));
    // Waits until the held line has reached the worker, so the cancelling below meets a running
    // transfer and not a job that is still queued.
    ASSERT_TRUE(worker.wait_for_requests(1));

    // An id of the wrong kind is "invalid-job". A well-formed id that belongs to another owner is
    // "unknown-job", the same as one that does not exist, so an owner learns nothing about the
    // jobs of others.
    for (const json& id : {json(-1), json(1.5), json("1"), json(nullptr)})
        EXPECT_EQ(code_of([&] { service.execute(owner, "getTtsJobState", {{"id", id}}); }), "invalid-job") << id;
    EXPECT_EQ(code_of([&] { service.execute(owner, "cancelTtsJob", {{"id", foreign}}); }), "unknown-job");
    EXPECT_EQ(code_of([&] { service.execute(owner, "releaseTtsJob", {{"id", foreign}}); }), "unknown-job");

    // Cancelling the running job ends its transfer; it stays "cancelled", announced once.
    EXPECT_EQ(service.execute(owner, "cancelTtsJob", {{"id", held}}), true);
    EXPECT_EQ(service.execute(owner, "cancelTtsJob", {{"id", held}}), false);
    const std::uint64_t second = generate(service, owner, say("second"));
    EXPECT_EQ(finished(service, owner, second).at("state"), "ready");
    // Read only after a later job has finished, so the end of the broken-off transfer has not
    // turned the state into "failed".
    EXPECT_EQ(state(service, owner, held).at("state"), "cancelled");
    EXPECT_EQ(service.execute(owner, "cancelTtsJob", {{"id", second}}), false);
    const auto notes = service.take_notifications(owner);
    // Two jobs ended, one cancelled and one ready, so there are two notifications, in that order;
    // the cancel calls that returned false added none.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].at("state"), "cancelled");
    EXPECT_EQ(notes[1].at("id"), second);

    // Releasing takes the job out of the table, so its id is unknown from then on even to its
    // owner.
    EXPECT_EQ(service.execute(owner, "releaseTtsJob", {{"id", held}}), true);
    EXPECT_EQ(code_of([&] { state(service, owner, held); }), "unknown-job");
    worker.release_holds();
    EXPECT_EQ(finished(service, other, foreign).at("state"), "ready");
}

TEST_F(TtsServiceTest, TheQueueCapacityCountsTheWaitingJobsOfEveryOwner) {
    TtsServiceConfig small = config();
    // Both limits are 1, but the refused request comes from an owner without a job, so only the
    // shared queue can be the reason.
    small.queueCapacity = small.pendingPerResource = 1;
    TtsService service(small);
    const std::uint64_t a = service.register_owner("a"), b = service.register_owner("b"),
                        c = service.register_owner("c");
    generate(service, a, say("[hold] running, so no longer waiting"));
    // Without this wait the first job might still be in the queue, and the second owner would then
    // be the one refused.
    ASSERT_TRUE(worker.wait_for_requests(1));
    const std::uint64_t waiting = generate(service, b, say("waiting"));
    EXPECT_EQ(code_of([&] { generate(service, c, say("one too many")); }), "queue-full");
    worker.release_holds();
    // Once the waiting job has finished, its place is free, and the request refused before is
    // accepted unchanged.
    EXPECT_EQ(finished(service, b, waiting).at("state"), "ready");
    EXPECT_EQ(finished(service, c, generate(service, c, say("one too many"))).at("state"), "ready");
}

TEST_F(TtsServiceTest, TheJobTableHoldsAtMost2048JobsAndAnOwnerAtMost256Notifications) {
    TtsService service(config());
    const std::uint64_t owner = service.register_owner("talker");
    // Only this job needs the worker. The later ones repeat its text and are memory hits, so the
    // table can be filled quickly.
    ASSERT_EQ(run(service, owner, say("again and again")).at("state"), "ready");
    std::uint64_t last = 0;
    // The loop adds 2047 jobs to the first, so the last id is 2048. The next request is refused
    // although no job is running: finished jobs keep their place until they are released.
    for (int i = 1; i < 2048; ++i) last = generate(service, owner, say("again and again"));
    EXPECT_EQ(last, 2048u);
    EXPECT_EQ(code_of([&] { generate(service, owner, say("again and again")); }),
              "job-capacity-release-completed-jobs");
    const auto notes = service.take_notifications(owner);
    // Of the 2048 notifications raised, the newest 256 are left: ids 1793 (2048 - 255) to 2048.
    // Older ones are dropped, so a caller that takes them too rarely will miss some.
    ASSERT_EQ(notes.size(), 256u);
    EXPECT_EQ(notes.front().at("id"), 2048 - 255);
    EXPECT_EQ(notes.back().at("id"), 2048);
    // Releasing one job frees exactly one place. The new job gets 2049 and not the released 7, and
    // the table is full again right after it.
    EXPECT_EQ(service.execute(owner, "releaseTtsJob", {{"id", 7u}}), true);
    EXPECT_EQ(generate(service, owner, say("again and again")), 2049u);
    EXPECT_EQ(code_of([&] { generate(service, owner, say("again and again")); }),
              "job-capacity-release-completed-jobs");
    EXPECT_EQ(worker.seen().size(), 1u);
}

TEST_F(TtsServiceTest, AReleasedOwnerLosesItsJobsAndHearsNothing) {
    TtsService service(config());
    const std::uint64_t leaving = service.register_owner("leaving");
    const std::uint64_t staying = service.register_owner("staying");
    const std::uint64_t running = generate(service, leaving, say("[hold] mine"));
    // The first line must be with the worker before the next is made, so the owner leaves with one
    // job in transfer and one still waiting.
    ASSERT_TRUE(worker.wait_for_requests(1));
    generate(service, leaving, say("queued behind"));
    const std::uint64_t kept = generate(service, staying, say("theirs"));

    service.release_owner(leaving);
    service.release_owner(leaving);  // unknown now: nothing happens
    // The error is now about the owner and no longer about the job, since the owner itself is
    // gone.
    EXPECT_EQ(code_of([&] { state(service, leaving, running); }), "invalid-owner");
    // The test does not release the hold, so the other owner's job can finish only because the
    // release ended the held transfer.
    EXPECT_EQ(finished(service, staying, kept).at("state"), "ready");
    EXPECT_EQ(service.register_owner("leaving"), 3u);  // ids are never reused
    // The variable still holds the old id; the new registration under the same name does not bring
    // its notifications back.
    EXPECT_TRUE(service.take_notifications(leaving).empty());
    EXPECT_EQ(service.take_notifications(staying).size(), 1u);
    // The job behind the held one never reached the worker.
    const auto seen = worker.seen();
    // The two requests are the held line and the one of the owner that stayed; a third would mean
    // that the waiting job was still sent.
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(TtsServiceTest, DestroyingTheServiceEndsARunningTransfer) {
    // Taken before the service is built, so the limit covers its whole life. The steady clock is
    // used because changes to the system time do not move it.
    const auto started = std::chrono::steady_clock::now();
    {
        TtsService service(config());
        const std::uint64_t owner = service.register_owner("talker");
        generate(service, owner, say("[hold] forever"));
        // The transfer has to be under way when the block ends. The hold is not released, so the
        // destructor must break the transfer off by itself; if it waited for the answer instead,
        // the time limit would show it.
        ASSERT_TRUE(worker.wait_for_requests(1));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
