// The two generation workers, one per engine, with the memory cache and the job notifications.
// A worker holds the service mutex only to take a job and to record its outcome; the disk store,
// the speech worker call and the audio checks run outside it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "core/foundation/MainLoopWake.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SteadyClock.h"
#include "services/tts/TtsLabels.h"
#include "services/tts/TtsServiceImpl.h"
#include "services/tts/TtsWorkerProtocol.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMinAudioBytes = 64;
constexpr std::size_t kMaxAudioBytes = 8388608;
constexpr std::size_t kFormatProbeBytes = 256;
constexpr double kMaxDurationSeconds = 180.0;
constexpr std::uint32_t kSampleRate = 24000;
// Each name gets one worker thread, which takes only jobs whose engine equals it.
constexpr const char* kEngines[] = {"chatterbox_v3", "styletts2_uk"};

// The codes a failed job reports as they are; any other failure is "generation-failed".
constexpr std::string_view kJobErrorCodes[] = {
    "cancelled",
    "engine-busy",
    "worker-unavailable",
    "worker-rejected",
    "generation-timeout",
    "invalid-worker-audio",
    "invalid-worker-format",
    "worker-token-invalid",
    "worker-token-unavailable",
    "tts-storage-name-conflict",
    "tts-disk-cache-full",
    "tts-cache-corrupt",
    "tts-audio-not-found",
    "tts-storage-read-failed",
    "tts-storage-write-failed",
    "tts-storage-link-rejected",
};

// Only an exact match passes. "worker-reply-malformed", for one, is not listed and becomes
// "generation-failed", as do the texts of library exceptions.
std::string job_error_code(std::string_view message) {
    for (std::string_view code : kJobErrorCodes)
        if (message == code) return std::string(code);
    return "generation-failed";
}

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

}  // namespace

void check_tts_audio(const TtsAudio& audio) {
    const std::string& bytes = audio.bytes;
    // The conditions run from cheap to costly, so the hash is computed only for bytes whose size,
    // header and duration already fit. Both size limits are inclusive, and isfinite keeps out NaN
    // and infinity.
    const bool ok = bytes.size() >= kMinAudioBytes && bytes.size() <= kMaxAudioBytes && bytes.starts_with("OggS") &&
                    std::string_view(bytes).substr(0, kFormatProbeBytes).find("vorbis") != std::string_view::npos &&
                    std::isfinite(audio.duration) && audio.duration > 0 && audio.duration <= kMaxDurationSeconds &&
                    sha256_hex(bytes) == audio.sha256;
    if (!ok) fail("invalid-worker-audio");
}

TtsService::Impl::JobPtr TtsService::Impl::make_job() { return std::make_shared<Job>(); }

nlohmann::json TtsService::Impl::describe_job(const Job& job) {
    nlohmann::json description = {{"id", job.id}, {"state", job.state}, {"error", job.error}, {"source", job.source}};
    if (!job.name.empty()) description["name"] = job.name;
    // The audio members are left out for a job that failed, expired or has not finished.
    if (job.audio) {
        description["sha256"] = job.audio->sha256;
        description["bytes"] = job.audio->bytes.size();
        description["duration"] = job.audio->duration;
        description["codec"] = "vorbis";
        description["sampleRate"] = kSampleRate;
    }
    return description;
}

void TtsService::Impl::push_notification(std::uint64_t owner, nlohmann::json notification) {
    const auto found = owners.find(owner);
    if (found == owners.end()) return;
    auto& queued = found->second.notifications;
    // When the queue is full the oldest notification is dropped, so an owner that does not collect
    // them loses the earliest ones.
    if (queued.size() >= kMaxNotifications) queued.pop_front();
    queued.push_back(std::move(notification));
    wake_main_loop();
}

void TtsService::Impl::notify_job(const Job& job) { push_notification(job.owner, describe_job(job)); }

// Finishes a plain generation from the memory cache, with the mutex held. A named job is left to
// run_job, because its name must still be saved on disk. A hit does not move the key in
// cache_order, so eviction goes by insertion and not by use.
bool TtsService::Impl::apply_memory_shortcut(Job& job) {
    if (job.operation != "generate" || !job.name.empty()) return false;
    const auto cached = memory_cache.find(job.key);
    if (cached == memory_cache.end()) return false;
    job.audio = cached->second;
    Metrics::bump(Metrics::figures().services.speechCacheHits);
    job.state = "ready";
    job.source = "memory";
    job.request = nlohmann::json::object();
    notify_job(job);
    return true;
}

void TtsService::Impl::start_worker() {
    for (const char* engine : kEngines) workers.emplace_back([this, engine] { run_jobs(engine); });
}

void TtsService::Impl::run_jobs(const std::string& engine) {
    for (;;) {
        JobPtr job;
        nlohmann::json request;
        {
            std::unique_lock lock(mutex);
            auto next = queue.end();
            // The condition runs under the lock and sets next, which stays valid because the lock
            // is held until the erase. It finds the oldest job of this engine and passes over
            // those of the other.
            workAvailable.wait(lock, [&] {
                next = std::find_if(queue.begin(), queue.end(), [&](const JobPtr& j) { return j->engine == engine; });
                return stopping || next != queue.end();
            });
            // Stopping wins over waiting work: jobs still queued are not run.
            if (stopping) return;
            job = *next;
            queue.erase(next);
            // Either continue gives up the lock at the end of the block before the next round.
            if (job->cancelled.load() || !owners.contains(job->owner)) continue;
            if (apply_memory_shortcut(*job)) continue;
            job->state = "running";
            // Copied so that the generation can read it without the mutex.
            request = job->request;
        }
        const std::uint64_t startUs = steady_now_us();
        TtsJobOutcome outcome = run_job(*job, request);
        const std::uint64_t tookUs = steady_now_us() - startUs;
        // The source is set before the worker is called, so failed generations are timed as well,
        // while disk hits are not.
        if (outcome.source == "generated") Metrics::figures().services.speechGeneration.observe(tookUs);
        std::lock_guard lock(mutex);
        complete_job(*job, std::move(outcome));
    }
}

// Outside the mutex. The fields read here are written only by this worker while the job runs.
TtsJobOutcome TtsService::Impl::run_job(const Job& job, const nlohmann::json& request) {
    TtsJobOutcome outcome;
    outcome.key = job.key;
    try {
        std::shared_ptr<TtsAudio> audio;
        const bool load = job.operation == "load";
        if (load) {
            audio = diskStore->load_name(job.resource, job.name);
            outcome.source = "disk";
            // The key of a load comes from the content, so two names with the same audio share one
            // memory cache entry.
            outcome.key = sha256_hex(std::string(kTtsLoadLabel) + audio->sha256);
        } else if ((audio = diskStore->find(job.key))) {
            outcome.source = "disk";
        } else {
            outcome.source = "generated";
            // A hook, when given, takes the place of the outside worker and receives the same
            // cancel flag.
            audio = std::make_shared<TtsAudio>(hook ? hook(request, job.cancelled)
                                                    : request_worker_audio(config, request, job.cancelled));
        }
        // Audio read from disk passes the same checks as fresh audio.
        check_tts_audio(*audio);
        // The last look at the flag before writing, so a job cancelled during generation stores
        // nothing.
        if (job.cancelled.load()) fail("cancelled");
        if (!load) {
            diskStore->store(job.resource, job.key, *audio);
            // Comes after store, so the name refers to a key whose audio has been stored.
            if (!job.name.empty()) diskStore->save_name(job.resource, job.name, job.key);
        }
        // Reached only when all steps succeeded, so an outcome with an error carries no audio.
        outcome.audio = std::move(audio);
    } catch (const std::exception& error) {
        outcome.error = job_error_code(error.what());
    } catch (...) {
        outcome.error = "generation-failed";
    }
    return outcome;
}

// The caller holds the mutex. The request is dropped first, whatever the result, since it is no
// longer needed.
void TtsService::Impl::complete_job(Job& job, TtsJobOutcome outcome) {
    job.request = nlohmann::json::object();
    // A cancelled job was announced by its canceller; a released one has nobody to tell.
    if (job.cancelled.load() || !owners.contains(job.owner)) return;
    job.source = std::move(outcome.source);
    job.key = std::move(outcome.key);
    // The error is tested first because a failed outcome has no audio for admit_audio to read. A
    // refusal here fails the job even though run_job has already stored a generated audio on disk.
    if (outcome.error.empty() && !admit_audio(job.key, outcome.audio)) outcome.error = "tts-memory-cache-full";
    if (outcome.error.empty()) {
        job.audio = std::move(outcome.audio);
        job.state = "ready";
        Metrics::bump(Metrics::figures().services.speechJobs[1]);
    } else {
        job.state = "failed";
        Metrics::bump(Metrics::figures().services.speechJobs[2]);
        job.error = std::move(outcome.error);
    }
    notify_job(job);
}

// A key is in cache_order exactly while it has an entry, so only a replaced entry's key needs
// to be looked for there.
void TtsService::Impl::insert_audio(const std::string& key, const std::shared_ptr<TtsAudio>& audio) {
    if (const auto old = memory_cache.find(key); old != memory_cache.end()) {
        // The old size goes out before the new one comes in: replacing 3 MiB with 2 MiB lowers the
        // total by 1. The key then moves to the back as the newest.
        cached_bytes -= old->second->bytes.size();
        cache_order.erase(std::remove(cache_order.begin(), cache_order.end(), key), cache_order.end());
    }
    cached_bytes += audio->bytes.size();
    memory_cache[key] = audio;
    cache_order.push_back(key);
}

// Evicts from the front of the insertion order; audio a playback holds is kept and rotated to
// the back. Jobs that held an evicted audio read "expired" from then on.
bool TtsService::Impl::admit_audio(const std::string& key, const std::shared_ptr<TtsAudio>& audio) {
    // Widened before multiplying, because the largest setting, 4096 MiB, is 4294967296 bytes and
    // would wrap to 0 in 32 bits.
    const std::uint64_t capacity = std::uint64_t{config.cacheMiB} * kBytesPerMiB;
    const std::uint64_t size = audio->bytes.size();
    const auto fits = [&] { return cached_bytes + size <= capacity; };
    if (fits()) {
        insert_audio(key, audio);
        return true;
    }
    // Looks at each key present at the start at most once. Keys in use return to the back, so
    // without the count the loop would not end while playbacks hold them all. With 8 MiB allowed,
    // 3 + 3 cached and 4 arriving, dropping one unused entry gives 3 + 4 and is enough.
    for (std::size_t attempts = cache_order.size(); attempts > 0 && !cache_order.empty(); --attempts) {
        std::string front = std::move(cache_order.front());
        cache_order.pop_front();
        const auto entry = memory_cache.find(front);
        if (entry == memory_cache.end()) continue;
        // A copy, since the entry it comes from is erased below while the audio is still compared
        // with the jobs.
        const std::shared_ptr<TtsAudio> held = entry->second;
        if (std::any_of(playbacks.begin(), playbacks.end(), [&](const auto& p) { return p.second.audio == held; })) {
            cache_order.push_back(std::move(front));
            continue;
        }
        cached_bytes -= held->bytes.size();
        memory_cache.erase(entry);
        // Several jobs can share one audio, so all of them are searched. They change state without
        // a notification.
        for (auto& [id, job] : jobs) {
            if (job->audio != held) continue;
            job->audio.reset();
            job->state = "expired";
        }
        if (fits()) {
            insert_audio(key, audio);
            return true;
        }
    }
    // Entries evicted on the way here stay evicted.
    return false;
}

}  // namespace QELMP::Server
