// The speech service's playback tick at 16 ms steps: n looped playbacks of 100 recipients each,
// all started, so every pass checks every recipient and every second each playback signs one
// "play" message that goes to its 100 recipients; sinks count what they get. With no playback
// the pass is one check.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <numeric>
#include <string>
#include <vector>

#include "core/foundation/Sha256.h"
#include "core/foundation/SteadyClock.h"
#include "services/tts/TtsService.h"
#include "support/TempDir.h"

using namespace QELMP::Server;
using nlohmann::json;

namespace {

constexpr std::uint64_t kStepMs = 16;
constexpr std::uint32_t kRecipients = 100;

TtsAudio bench_audio() {
    TtsAudio audio;
    audio.bytes = "OggS vorbis bench";
    audio.bytes.resize(65536, 'x');
    audio.sha256 = sha256_hex(audio.bytes);
    audio.duration = 2.0;
    return audio;
}

void BM_TtsPlaybackTick(benchmark::State& state) {
    QELMP::Test::TempDir scratch;
    TtsServiceConfig config;
    config.enabled = true;
    config.dataDirectory = scratch.path().string();
    TtsService service(config, [](const json&, const std::atomic<bool>&) { return bench_audio(); });
    std::vector<std::uint32_t> players(kRecipients);
    std::iota(players.begin(), players.end(), 1u);
    std::uint64_t sends = 0;
    service.set_client_sinks(TtsClientSinks{
        [&sends](std::uint32_t, const std::string&, const std::string&) { return ++sends > 0; },
        [&players] { return players; },
        {},
    });
    const std::uint64_t owner = service.register_owner("bench");
    const json request = {{"text", "A line for everybody."}, {"engine", "chatterbox_v3"}, {"language", "en"}};
    const std::uint64_t job = service.execute(owner, "generateTts", request).get<std::uint64_t>();
    while (service.execute(owner, "getTtsJobState", {{"id", job}}).at("state") != "ready") {
    }
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const auto id = service.execute(owner, "playTts", {{"id", job}, {"options", {{"looped", true}}}});
        for (std::uint32_t player : players) service.report_client_ready(player, id.get<std::uint64_t>(), true);
    }
    std::uint64_t now = steady_now_ms();
    service.tick(now);  // every playback starts here
    for (auto _ : state) {
        now += kStepMs;
        service.tick(now);
    }
    service.take_notifications(owner);
    state.counters["sends/pass"] = benchmark::Counter(static_cast<double>(sends), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TtsPlaybackTick)->Arg(0)->Arg(1)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace
