#pragma once
// The private state of TtsService, for the service's own files. One mutex guards all of it; the
// workers hold it only to take a job and to record its outcome.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config/ServerConfig.h"
#include "services/tts/TtsDiskStore.h"
#include "services/tts/TtsRecords.h"
#include "services/tts/TtsService.h"
#include "services/tts/TtsSigningKey.h"

namespace QELMP::Server {

// One registered script runtime.
struct TtsOwner {
    std::string resource;  // also scopes the runtime's audio names on disk
    nlohmann::json voices = nlohmann::json::object();
    nlohmann::json presets = nlohmann::json::object();
    std::deque<nlohmann::json> notifications;  // oldest first, at most kMaxNotifications
};

// What running one job produced, recorded on the job under the mutex.
struct TtsJobOutcome {
    std::string error;   // a job error code; empty on success
    std::string source;  // empty when the failure came before it was known
    std::string key;     // the key in use (the load key for a load)
    std::shared_ptr<TtsAudio> audio;
};

struct TtsService::Impl {
    using Job = TtsJob;
    using Playback = TtsPlayback;
    using JobPtr = std::shared_ptr<Job>;

    // Ids stay exactly representable as Lua numbers.
    static constexpr std::uint64_t kIdEnd = 1ull << 53;
    static constexpr std::size_t kMaxJobs = 2048;
    static constexpr std::size_t kMaxNotifications = 256;
    static constexpr std::size_t kMaxRequestBytes = 524288;
    static constexpr std::uint64_t kBytesPerMiB = 1048576;

    TtsServiceConfig config;
    TtsGenerationHook hook;
    std::mutex mutex;
    std::condition_variable workAvailable;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::unordered_map<std::uint64_t, TtsOwner> owners;
    std::unordered_map<std::uint64_t, JobPtr> jobs;
    std::deque<JobPtr> queue;
    std::unordered_map<std::string, std::shared_ptr<TtsAudio>> memory_cache;
    std::deque<std::string> cache_order;  // insertion order; the front is evicted first
    std::uint64_t cached_bytes = 0;
    std::uint64_t nextOwnerId = 1;
    std::uint64_t nextJobId = 1;
    std::uint64_t nextPlaybackId = 1;
    // Both present only while enabled; the key is made fresh at every start and never stored.
    std::optional<TtsSigningKey> signingKey;
    std::unique_ptr<TtsDiskStore> diskStore;
    TtsClientSinks sinks;
    std::map<std::uint64_t, Playback> playbacks;

    // Operations (TtsOperations.cpp); the caller holds the mutex.
    nlohmann::json create_job(std::uint64_t owner, const std::string& operation, const nlohmann::json& request);
    nlohmann::json handle_job(std::uint64_t owner, const std::string& operation, const nlohmann::json& request);
    std::size_t pending_jobs_of(std::uint64_t owner) const;
    void remove_from_queue(const std::function<bool(const Job&)>& matches);

    // Playback operations (TtsPlaybackOperations.cpp) and profiles (TtsProfiles.cpp); the caller
    // holds the mutex.
    nlohmann::json create_playback(std::uint64_t owner, const std::string& operation, const nlohmann::json& request);
    nlohmann::json handle_playback(std::uint64_t owner, const std::string& operation, const nlohmann::json& request);
    nlohmann::json attachment_position(const nlohmann::json& attachment);
    std::vector<std::uint32_t> resolve_recipients(const nlohmann::json& options);
    nlohmann::json handle_profiles(std::uint64_t owner, const std::string& operation, const nlohmann::json& request);
    static nlohmann::json handle_profile(nlohmann::json& map, const std::string& operation,
                                         const nlohmann::json& request);

    // Playback coordination (TtsPlayback.cpp); the caller holds the mutex.
    struct PresentPlayers {
        std::vector<std::uint32_t> in_order;  // as the players sink gave them
        std::vector<std::uint32_t> sorted;
    };
    bool advance_playback(Playback& playback, const PresentPlayers& present, std::uint64_t now);
    static nlohmann::json playback_message(const Playback& playback, std::string_view op, std::uint64_t now);
    void send_playback_message(Playback& playback, std::string_view op, std::uint64_t now);
    void notify_playback(const Playback& playback, std::string_view state);
    std::exception_ptr stop_owner_playbacks(std::uint64_t owner);

    // Workers (TtsWorkers.cpp).
    void start_worker();
    void run_jobs(const std::string& engine);
    TtsJobOutcome run_job(const Job& job, const nlohmann::json& request);
    void complete_job(Job& job, TtsJobOutcome outcome);
    bool admit_audio(const std::string& key, const std::shared_ptr<TtsAudio>& audio);
    void insert_audio(const std::string& key, const std::shared_ptr<TtsAudio>& audio);
    bool apply_memory_shortcut(Job& job);
    void notify_job(const Job& job);
    void push_notification(std::uint64_t owner, nlohmann::json notification);
    static JobPtr make_job();
    static nlohmann::json describe_job(const Job& job);
};

// The checks every audio passes before it is stored or cached; throws "invalid-worker-audio".
void check_tts_audio(const TtsAudio& audio);

}  // namespace QELMP::Server
