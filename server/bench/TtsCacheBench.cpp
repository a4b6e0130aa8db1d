// The speech service's memory cache: a repeated generation answered from memory while the job
// table holds n jobs (every job creation counts the owner's pending jobs over the whole table),
// against reading the same kind of audio back from the disk store; and an admission to a full
// cache of n entries, which evicts the oldest, under the service mutex.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/Sha256.h"
#include "services/tts/TtsService.h"
#include "services/tts/TtsServiceImpl.h"
#include "support/TempDir.h"

using namespace QELMP::Server;
using nlohmann::json;

namespace {

TtsAudio audio_of(std::size_t size, const std::string& salt) {
    TtsAudio audio;
    audio.bytes = "OggS vorbis " + salt;
    audio.bytes.resize(size, 'x');
    audio.sha256 = sha256_hex(audio.bytes);
    audio.duration = 1.5;
    return audio;
}

TtsServiceConfig bench_config(const std::string& directory) {
    TtsServiceConfig config;
    config.enabled = true;
    config.dataDirectory = directory;
    return config;
}

const json kRequest = {{"text", "The same line, once more."}, {"engine", "chatterbox_v3"}, {"language", "en"}};

void BM_TtsMemoryHit(benchmark::State& state) {
    QELMP::Test::TempDir scratch;
    // The hook stands in for the worker; only the first job reaches it.
    TtsService service(bench_config(scratch.path().string()),
                       [](const json&, const std::atomic<bool>&) { return audio_of(65536, "hit"); });
    const std::uint64_t owner = service.register_owner("bench");
    const std::uint64_t first = service.execute(owner, "generateTts", kRequest).get<std::uint64_t>();
    while (service.execute(owner, "getTtsJobState", {{"id", first}}).at("state") != "ready") {
    }
    for (std::int64_t held = 1; held < state.range(0); ++held) service.execute(owner, "generateTts", kRequest);
    // Each hit is released again so the table keeps its size; the figure is hit plus release.
    for (auto _ : state) {
        const std::uint64_t id = service.execute(owner, "generateTts", kRequest).get<std::uint64_t>();
        service.execute(owner, "releaseTtsJob", {{"id", id}});
        benchmark::DoNotOptimize(service.take_notifications(owner));
    }
}
BENCHMARK(BM_TtsMemoryHit)->Arg(1)->Arg(512)->Arg(2047)->Unit(benchmark::kMicrosecond);

void BM_TtsDiskFind256KiB(benchmark::State& state) {
    QELMP::Test::TempDir scratch;
    TtsDiskStore store(bench_config(scratch.path().string()));
    const std::string key = sha256_hex("bench key");
    store.store(key, audio_of(262144, "disk"));
    for (auto _ : state) benchmark::DoNotOptimize(store.find(key));
}
BENCHMARK(BM_TtsDiskFind256KiB)->Unit(benchmark::kMicrosecond);

// A full cache of n equal entries and a full job table whose jobs hold other audio: each
// admission evicts exactly the oldest entry and looks for jobs that held it.
void BM_TtsEvictingAdmission(benchmark::State& state) {
    TtsService::Impl impl;
    impl.config.cacheMiB = 8;
    const auto entries = static_cast<std::uint64_t>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(impl.config.cacheMiB * TtsService::Impl::kBytesPerMiB / entries);
    const auto audio = std::make_shared<TtsAudio>(audio_of(size, "evict"));
    const auto other = std::make_shared<TtsAudio>(audio_of(64, "other"));
    // A ring of one key more than the cache holds: the next key is always the one evicted
    // longest ago, so every admission evicts exactly one entry.
    std::vector<std::string> keys;
    for (std::uint64_t i = 0; i <= entries; ++i) keys.push_back(sha256_hex(std::to_string(i)));
    for (std::uint64_t i = 0; i < entries; ++i) impl.insert_audio(keys[i], std::make_shared<TtsAudio>(*audio));
    for (std::uint64_t id = 1; id < TtsService::Impl::kMaxJobs; ++id) {
        auto job = TtsService::Impl::make_job();
        job->id = id;
        job->audio = other;
        impl.jobs.emplace(id, std::move(job));
    }
    std::size_t next = entries;
    for (auto _ : state) {
        std::lock_guard lock(impl.mutex);
        benchmark::DoNotOptimize(impl.admit_audio(keys[next], audio));
        next = (next + 1) % keys.size();
    }
}
BENCHMARK(BM_TtsEvictingAdmission)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
