// The exchange with the speech workers: what each faulty answer makes of a job, the token file,
// the strict base64 of the audio and the checks every audio passes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "services/tts/TtsServiceImpl.h"
#include "services/tts/TtsWorkerProtocol.h"
#include "tts/TtsFixture.h"

namespace {

using namespace QELMP::Server;
using namespace QELMP::Server::Testing;
using nlohmann::json;

// Request fields for the second engine; only the text varies. The referenceHash is 64 characters
// long, the length of a SHA-256 digest in hex.
json ukrainian(const std::string& text) {
    return {{"text", text},
            {"engine", "styletts2_uk"},
            {"language", "uk"},
            {"reference", "voices/narrator.wav"},
            {"referenceHash", std::string(64, 'a')}};
}

// Each job's text carries one marker, the only part that differs between the talker's jobs, so the
// marker decides how the worker answers. All jobs are queued before the first is awaited, so a
// fault in one must not spoil those behind it.
TEST_F(TtsServiceTest, EachWorkerFaultGivesItsJobCode) {
    // Marker and expected error code. The checks below look at the first character of the code: a
    // row without one expects a ready job with a sha256, while the other rows expect a failed job
    // without it.
    const std::pair<const char*, const char*> rows[] = {
        {"[409]", "engine-busy"},
        {"[503]", "worker-rejected"},
        {"[302]", "worker-rejected"},
        {"[slow]", "generation-timeout"},
        {"[big]", "worker-unavailable"},
        {"[notjson]", "generation-failed"},
        {"[empty]", "generation-failed"},
        {"[noduration]", "generation-failed"},
        {"[schema2]", "invalid-worker-format"},
        {"[textschema]", "invalid-worker-format"},
        {"[mp3]", "invalid-worker-format"},
        {"[22050]", "invalid-worker-format"},
        {"[spaced]", "invalid-worker-audio"},
        {"[padmid]", "invalid-worker-audio"},
        {"[uppersha]", "invalid-worker-audio"},
        {"[tiny]", "invalid-worker-audio"},
        {"[floats]", ""},
    };
    // Capturing starts before the service exists and is read only after the inner block has
    // destroyed it, so whatever the service prints while starting or shutting down is searched for
    // the token too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string everything;
    {
        TtsService service(config());
        const std::uint64_t owner = service.register_owner("talker");
        // Filled in the order of rows: ids[i] is the job of rows[i], which the loop below relies
        // on.
        std::vector<std::uint64_t> ids;
        for (const auto& [marker, code] : rows)
            ids.push_back(generate(service, owner, say(std::string(marker) + " x")));
        // One job for the other engine among the faulty ones; it has to end ready and reach the
        // other port.
        const std::uint64_t other = generate(service, owner, ukrainian("Привіт"));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const json done = finished(service, owner, ids[i]);
            everything += done.dump();
            EXPECT_EQ(done.at("error"), rows[i].second) << rows[i].first;
            EXPECT_EQ(done.at("state"), *rows[i].second ? "failed" : "ready") << rows[i].first;
            EXPECT_EQ(done.contains("sha256"), !*rows[i].second) << rows[i].first;
        }
        const json done = finished(service, owner, other);
        EXPECT_EQ(done.at("state"), "ready") << done.dump();
        for (const json& note : service.take_notifications(owner)) everything += note.dump();
    }
    everything += testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    const auto seen = worker.seen();
    // One request per job: 17 rows and the Ukrainian job make 18. A job sent twice would raise the
    // count, and a job failed before sending would lower it.
    ASSERT_EQ(seen.size(), std::size(rows) + 1);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return s.port == worker.ukrainian_port(); }),
              1);
    // The token may appear in no job record, notification or captured output, whichever way the
    // job ended.
    EXPECT_EQ(everything.find(token), std::string::npos);
}

// One service runs through all the rows while the file changes under it. A token remembered from
// an earlier row would break a later one: the seventh row's token is rejected, and the eighth must
// still succeed.
TEST_F(TtsServiceTest, TheTokenFileIsReadForEveryRequest) {
    const std::string good(64, 'k');
    // The accepted length is probed from both sides with 31 and 257 characters. The rows with a
    // space (61 characters) and with "+/" (42) lie between those lengths, so they fail for their
    // characters. In the 259-byte row the 64 characters, the 4 of "\r\n# " and 191 of filler add
    // up to 259; the file is refused although its first line is well formed. The last row shows
    // that text after the first line does not spoil the token.
    const std::pair<std::string, const char*> rows[] = {
        {"", "worker-token-unavailable"},  // no file at all
        {std::string(31, 'k') + "\n", "worker-token-invalid"},
        {std::string(257, 'k'), "worker-token-invalid"},
        {std::string(40, 'k') + " " + std::string(20, 'k'), "worker-token-invalid"},
        {std::string(40, 'k') + "+/" + "\n", "worker-token-invalid"},
        {good + "\r\n# " + std::string(259 - good.size() - 4, 'c'), "worker-token-unavailable"},  // 259 bytes
        {good + "\r\n", "worker-rejected"},  // well formed, but not the worker's token
        {token + "\r\n# " + std::string(100, 'c'), ""},
    };
    TtsService service(config());
    const std::uint64_t owner = service.register_owner("talker");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Removing a file that does not exist is no error, so the first row passes here as well. A
        // row with no content leaves the path empty.
        std::filesystem::remove(config().tokenFile);
        if (!rows[i].first.empty()) write_token(rows[i].first);
        const json done = run(service, owner, say("token row " + std::to_string(i)));
        EXPECT_EQ(done.at("error"), rows[i].second) << i;
    }
    // Faults of the token file end the job before anything is sent.
    EXPECT_EQ(worker.seen().size(), 2u);
}

// A refused connection must give the job the same code as the "[big]" answer in the first test.
TEST_F(TtsServiceTest, AWorkerThatIsNotListeningIsUnavailable) {
    TtsServiceConfig unreachable = config();
    // A port that was free a moment ago: nothing listens there, so the connection is refused.
    unreachable.chatterboxUrl = "http://127.0.0.1:" + std::to_string(QELMP::TestSupport::free_port(SOCK_STREAM));
    TtsService service(unreachable);
    const std::uint64_t owner = service.register_owner("talker");
    EXPECT_EQ(run(service, owner, say("anyone?")).at("error"), "worker-unavailable");
}

// A nullopt row must be refused outright, including the empty text, which does not decode to zero
// bytes. Example of the unused bits: in "AB==" the B is 000001, and one output byte takes only its
// top two bits, so the low four, 0001, have to be zero. In "TWE=" the E is 000100 and its low two
// bits are zero, so it passes.
TEST(TtsWorkerAudio, StrictBase64) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"AA==", std::string(1, '\0')},
        {"AAA=", std::string(2, '\0')},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"", std::nullopt},
        {"AAAAAA", std::nullopt},
        {"AB==", std::nullopt},  // unused bits of the second symbol set
        {"AAB=", std::nullopt},  // unused bits of the third symbol set
        {"A===", std::nullopt},
        {"AA=A", std::nullopt},
        {"AA==AAAA", std::nullopt},
        {"AAA=AAAA", std::nullopt},
        {"AA A", std::nullopt},
        {"AA-_", std::nullopt},
    };
    for (const auto& [text, bytes] : rows) EXPECT_EQ(decode_strict_base64(text), bytes) << text;
    // The explicit length keeps the NUL inside the text. Built from a plain C string, the view
    // would stop at "AA" and test a short text instead of a bad symbol.
    EXPECT_EQ(decode_strict_base64(std::string_view("AA\0A", 4)), std::nullopt);
}

TEST(TtsWorkerAudio, EveryAudioIsCheckedBeforeItIsKept) {
    // Builds audio whose hash matches its bytes, so a row fails only for the property it changes.
    // The size must be at least the length of start, or the unsigned subtraction wraps round.
    const auto audio = [](std::size_t size, double duration = 2.0, std::string start = "OggS vorbis") {
        TtsAudio a;
        a.bytes = start + std::string(size - start.size(), 'x');
        a.sha256 = sha256_hex(a.bytes);
        a.duration = duration;
        return a;
    };
    TtsAudio upper = audio(100);
    // The digest stays the same and only its letter case changes. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    TtsAudio lateVorbis = audio(300, 2.0, "OggS");
    // Six characters replace six, so the size stays 300 and "vorbis" moves to offset 256. The hash
    // is computed again afterwards; otherwise the row would fail for the hash and not for the
    // position.
    lateVorbis.bytes.replace(256, 6, "vorbis");
    lateVorbis.sha256 = sha256_hex(lateVorbis.bytes);
    // The limits themselves are allowed: 64 and 8388608 bytes (8 * 1024 * 1024) and 180 seconds
    // pass, while one byte less or more, or a little over 180, fails. NaN has its own row because
    // every ordered comparison with it is false, so a check that only rejects values outside the
    // range would let it through.
    const std::pair<TtsAudio, bool> rows[] = {
        {audio(64), true},
        {audio(8388608), true},
        {audio(100, 180.0), true},
        {audio(63), false},
        {audio(8388609), false},
        {audio(100, 2.0, "oggS vorbis"), false},
        {lateVorbis, false},
        {audio(100, 0), false},
        {audio(100, -1), false},
        {audio(100, std::numeric_limits<double>::infinity()), false},
        {audio(100, std::nan("")), false},
        {audio(100, 180.000001), false},
        {upper, false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(code_of([&] { check_tts_audio(rows[i].first); }), rows[i].second ? "none" : "invalid-worker-audio")
            << i;
}

}  // namespace
