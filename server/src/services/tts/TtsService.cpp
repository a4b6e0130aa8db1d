/*
 * Brings the speech service up and down and answers its simpler calls, while all state sits in the
 * shared Impl. Construction checks the configuration and then makes the signing key and the disk
 * store, but only when speech is enabled. Script runtimes register as owners, collect their queued
 * notifications, and are released together with their jobs and playbacks. Methods that touch
 * owners, jobs or playbacks take the one mutex, and shutdown has to give it up before it joins the
 * workers.
 */
#include "services/tts/TtsService.h"

#include <regex>
#include <stdexcept>

#include "core/foundation/Sha256.h"
#include "services/tts/TtsServiceImpl.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxWorkerUrlLength = 512;

// A pointer to member with its inclusive bounds, so that one loop can test fields of the same
// type.
struct ConfigBound {
    std::uint32_t TtsServiceConfig::*field;
    std::uint32_t minimum;
    std::uint32_t maximum;
};

constexpr ConfigBound kConfigBounds[] = {
    {&TtsServiceConfig::timeoutSeconds, 5, 1800},
    {&TtsServiceConfig::queueCapacity, 1, 4096},
    {&TtsServiceConfig::pendingPerResource, 1, 4096},  // and at most queueCapacity, below
    {&TtsServiceConfig::cacheMiB, 8, 4096},
    {&TtsServiceConfig::diskCacheMiB, 8, 1048576},
    {&TtsServiceConfig::diskCachePerResourceMiB, 8, 1048576},
};

void check_config(const TtsServiceConfig& config) {
    bool ok = check_tts_worker_url(config.chatterboxUrl) && check_tts_worker_url(config.ukrainianUrl);
    for (const ConfigBound& bound : kConfigBounds) {
        const std::uint32_t value = config.*bound.field;
        ok = ok && value >= bound.minimum && value <= bound.maximum;
    }
    // Two values can each be in range and still clash: a queueCapacity of 64 with a
    // pendingPerResource of 65 is refused here.
    ok = ok && config.pendingPerResource <= config.queueCapacity;
    if (!ok) throw std::invalid_argument("invalid-tts-config");
}

}  // namespace

bool check_tts_worker_url(const std::string& url) {
    static const std::regex loopback(R"(^http://127\.0\.0\.1:([1-9][0-9]{0,4})$)", std::regex::ECMAScript);
    static const std::regex secure(R"(^https://[A-Za-z0-9][A-Za-z0-9.-]*(?::[1-9][0-9]{0,4})?$)",
                                   std::regex::ECMAScript | std::regex::icase);
    if (url.size() > kMaxWorkerUrlLength) return false;
    return std::regex_match(url, loopback) || std::regex_match(url, secure);
}

TtsService::TtsService(TtsServiceConfig config, TtsGenerationHook hook) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->hook = std::move(hook);
    // A disabled service returns before its settings are checked and has no key or store. That is
    // why public_key_hex can be empty.
    if (!impl_->config.enabled) return;
    check_config(impl_->config);
    impl_->signingKey.emplace(generate_tts_signing_key());
    impl_->diskStore = std::make_unique<TtsDiskStore>(impl_->config);
}

TtsService::~TtsService() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex, so a worker cannot miss it between testing its wait condition and
        // going to sleep. The cancel flags let a running transfer abort early.
        impl_->stopping = true;
        for (auto& [id, job] : impl_->jobs) job->cancelled.store(true);
    }
    impl_->workAvailable.notify_all();
    // Joined without the mutex, since a worker finishing a job needs it in order to return.
    for (std::thread& worker : impl_->workers)
        if (worker.joinable()) worker.join();
}

std::string TtsService::public_key_hex() const {
    return impl_->signingKey ? impl_->signingKey->public_key_hex() : std::string();
}

std::uint64_t TtsService::register_owner(const std::string& resource_name) {
    std::lock_guard lock(impl_->mutex);
    // Ids start at 1, which leaves 0 free to mean that registration was refused.
    if (!impl_->config.enabled || impl_->nextOwnerId >= Impl::kIdEnd) return 0;
    const std::uint64_t id = impl_->nextOwnerId++;
    TtsOwner owner;
    owner.resource = resource_name;
    impl_->owners.emplace(id, std::move(owner));
    return id;
}

// A failed stop message must not keep the owner and its jobs in the shared limits, so the rest
// runs before the failure goes on. Running jobs keep their worker until it sees the cancel
// flag, and their outcome is then dropped.
void TtsService::release_owner(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->owners.contains(owner_id)) return;
    const std::exception_ptr failure = impl_->stop_owner_playbacks(owner_id);
    impl_->owners.erase(owner_id);
    for (auto it = impl_->jobs.begin(); it != impl_->jobs.end();) {
        if (it->second->owner != owner_id) {
            ++it;
            continue;
        }
        // A worker may still share this job, so the flag must be set before the map lets go of it.
        it->second->cancelled.store(true);
        it = impl_->jobs.erase(it);
    }
    impl_->remove_from_queue([owner_id](const Impl::Job& job) { return job.owner == owner_id; });
    if (failure) std::rethrow_exception(failure);
}

void TtsService::set_client_sinks(TtsClientSinks sinks) {
    std::lock_guard lock(impl_->mutex);
    impl_->sinks = std::move(sinks);
}

std::vector<nlohmann::json> TtsService::take_notifications(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->owners.find(owner_id);
    if (found == impl_->owners.end()) return {};
    std::vector<nlohmann::json> taken(std::make_move_iterator(found->second.notifications.begin()),
                                      std::make_move_iterator(found->second.notifications.end()));
    // Moving the elements out leaves empty shells in the deque, so it still has to be cleared.
    found->second.notifications.clear();
    return taken;
}

std::shared_ptr<TtsAudio> TtsService::find_audio(const std::string& sha256, const std::string& token) {
    constexpr std::size_t kHexLength = 64;
    if (sha256.size() != kHexLength || token.size() != kHexLength) return {};
    std::lock_guard lock(impl_->mutex);
    // Hash and token must belong to the same playback. The returned pointer shares ownership, so
    // the audio outlives the playback if need be.
    for (const auto& [id, playback] : impl_->playbacks)
        if (playback.audio->sha256 == sha256 && constant_time_equals(playback.token, token)) return playback.audio;
    return {};
}

std::shared_ptr<TtsAudio> TtsService::job_audio(std::uint64_t owner_id, std::uint64_t job_id) {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->jobs.find(job_id);
    // A job of another owner looks the same as an unknown one. The result is also null while the
    // job has no audio, for instance after its eviction.
    if (found == impl_->jobs.end() || found->second->owner != owner_id) return {};
    return found->second->audio;
}

}  // namespace QELMP::Server
