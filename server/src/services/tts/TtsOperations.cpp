// The dispatcher of the speech operations and the job operations. Every refusal happens before
// anything changes, so a refused call leaves the service as it was.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "core/foundation/Metrics.h"
#include "core/foundation/Sha256.h"
#include "services/tts/TtsEngineCatalogue.h"
#include "services/tts/TtsLabels.h"
#include "services/tts/TtsRequestValidation.h"
#include "services/tts/TtsService.h"
#include "services/tts/TtsServiceImpl.h"

namespace QELMP::Server {

namespace {

// Being noreturn, it lets execute end in a refusal without a return value after it.
[[noreturn]] void refuse(std::string_view code) { throw std::invalid_argument(std::string(code)); }

bool is_one_of(const std::string& name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix.
bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The four operations that create a playback are listed too, but execute sends them to
// create_playback before it asks here.
bool is_playback_operation(const std::string& name) {
    return is_one_of(name, {"preloadTtsAudio", "playTts", "playTts3D", "playTtsAttached", "stopTts", "setTtsPaused",
                            "setTtsVolume", "setTtsPosition", "setTtsDistance", "getTtsPlaybackState"});
}

// The plural names are spelled out because the suffix tests miss them. Whatever else ends in
// "TtsVoice" or "TtsPreset" also counts, so handle_profiles can receive names that no list here
// contains.
bool is_profile_operation(const std::string& name) {
    return is_one_of(name, {"getTtsVoices", "getTtsPresets", "exportTtsPresets", "importTtsPresets"}) ||
           ends_with(name, "TtsVoice") || ends_with(name, "TtsPreset");
}

// The availability operations answer whether or not the service is enabled or the caller known.
std::optional<nlohmann::json> availability_reply(const TtsService::Impl& impl, const std::string& operation,
                                                 const nlohmann::json& request) {
    if (operation == "getTtsCapabilities") {
        nlohmann::json reply = engine_catalogue();
        reply["enabled"] = impl.config.enabled;
        reply["workerThreads"] = impl.workers.size();
        reply["cachedBytes"] = impl.cached_bytes;
        return reply;
    }
    if (operation == "getTtsLanguages") {
        // execute checks the shape of the request later, so it may still be something other than
        // an object here, on which value() would throw.
        const std::string engine = request.is_object() ? request.value("engine", std::string("chatterbox_v3"))
                                                       : std::string("chatterbox_v3");
        nlohmann::json catalogue = engine_catalogue();
        const nlohmann::json& engines = catalogue.at("engines");
        if (!engines.contains(engine)) refuse("unsupported-engine");
        return engines.at(engine).at("languages");
    }
    // A false answer still fills the optional, so execute returns it instead of going on to
    // "tts-disabled".
    if (operation == "isTtsAvailable") return nlohmann::json(impl.config.enabled);
    return std::nullopt;
}

// Shallow: the request's top-level members replace the profile's.
nlohmann::json merged_with_profile(const nlohmann::json& profile, const nlohmann::json& request) {
    // A nested object is replaced whole: {"a": {"x": 1, "y": 2}} merged with {"a": {"x": 3}} gives
    // {"a": {"x": 3}}.
    nlohmann::json merged = profile;
    for (const auto& member : request.items()) merged[member.key()] = member.value();
    return merged;
}

}  // namespace

// Holds the service mutex for the whole call, so the handlers read and change jobs, queue and
// owners under it. The order of the tests decides which refusal a caller sees: a disabled service
// answers "tts-disabled" even to an unknown owner.
nlohmann::json TtsService::execute(std::uint64_t owner_id, const std::string& operation,
                                   const nlohmann::json& request) {
    std::lock_guard lock(impl_->mutex);
    if (auto reply = availability_reply(*impl_, operation, request)) return *std::move(reply);
    if (!impl_->config.enabled) refuse("tts-disabled");
    if (!impl_->owners.contains(owner_id)) refuse("invalid-owner");
    // The limit applies to the compact text, not to the text as it was sent.
    if (!request.is_object() || request.dump().size() > Impl::kMaxRequestBytes) refuse("invalid-arguments");
    // Has to stay ahead of is_playback_operation, which also accepts these four names.
    if (is_one_of(operation, {"preloadTtsAudio", "playTts", "playTts3D", "playTtsAttached"}))
        return impl_->create_playback(owner_id, operation, request);
    if (is_playback_operation(operation)) return impl_->handle_playback(owner_id, operation, request);
    if (is_profile_operation(operation)) return impl_->handle_profiles(owner_id, operation, request);
    if (is_one_of(operation, {"generateTts", "renderTts", "loadTtsAudio"}))
        return impl_->create_job(owner_id, operation, request);
    if (is_one_of(operation, {"getTtsJobState", "getTtsAudioInfo", "cancelTtsJob", "releaseTtsJob"}))
        return impl_->handle_job(owner_id, operation, request);
    refuse("unknown-tts-operation");
}

// Counted afresh from jobs at each call, so there is no counter to keep in step with state
// changes. A cancelled job no longer counts here, though it keeps its place in jobs until it is
// released.
std::size_t TtsService::Impl::pending_jobs_of(std::uint64_t owner) const {
    std::size_t count = 0;
    for (const auto& [id, job] : jobs)
        if (job->owner == owner && (job->state == "queued" || job->state == "running")) ++count;
    return count;
}

void TtsService::Impl::remove_from_queue(const std::function<bool(const Job&)>& matches) {
    queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const JobPtr& job) { return matches(*job); }),
                queue.end());
}

// Answers with the id of a new job, whether memory already had the audio or a worker has to
// produce it. The steps up to ++nextJobId may throw; the job is entered in jobs and the queue
// after them.
nlohmann::json TtsService::Impl::create_job(std::uint64_t owner, const std::string& operation,
                                            const nlohmann::json& original) {
    // With pendingPerResource at 4, an owner with four queued or running jobs is refused a fifth.
    // This comes before the memory shortcut, so even a request that memory could answer is
    // refused.
    if (pending_jobs_of(owner) >= config.pendingPerResource || queue.size() >= config.queueCapacity)
        refuse("queue-full");
    if (jobs.size() >= kMaxJobs || nextJobId >= kIdEnd) refuse("job-capacity-release-completed-jobs");
    nlohmann::json request = original;
    if (request.contains("voice") && request.contains("preset")) refuse("choose-voice-or-preset");
    const bool load = operation == "loadTtsAudio";
    const std::string name = load ? request.at("name").get<std::string>() : request.value("saveAs", std::string());
    if (!name.empty() && !is_valid_tts_name(name)) refuse("invalid-audio-name");
    // Taken out before the key is computed, so the same speech saved under two names shares one
    // key.
    request.erase("saveAs");
    const TtsOwner& record = owners.at(owner);
    // The request's own members win over those of the profile. The profile id is then erased, so
    // the key depends on the values a profile supplied and not on what it is called.
    for (const auto& [member, profiles] : {std::pair{"voice", &record.voices}, std::pair{"preset", &record.presets}}) {
        if (!request.contains(member)) continue;
        const std::string id = request.at(member).get<std::string>();
        if (!profiles->contains(id)) refuse("unknown-profile");
        request = merged_with_profile(profiles->at(id), request);
        request.erase(member);
    }
    // Runs after the merge, so values that came from a profile are checked as well.
    if (!load) request = TtsService::validate_request(std::move(request));

    JobPtr job = make_job();
    job->id = nextJobId;
    job->owner = owner;
    job->resource = record.resource;
    job->name = name;
    job->operation = load ? "load" : "generate";
    job->engine = request.value("engine", std::string("chatterbox_v3"));
    // nlohmann::json keeps object members sorted by name, so the order in which a caller wrote
    // them does not change the key. It has to be computed before the request is moved into the
    // job.
    job->key = sha256_hex(std::string(kTtsRenderLabel) + request.dump());
    job->request = std::move(request);
    const bool hit = apply_memory_shortcut(*job);
    // Before anything is recorded, so a thread that cannot be made leaves no job behind.
    if (!hit && workers.empty()) start_worker();
    // The id is used up only here, so a refusal or exception above leaves no gap in the numbering.
    ++nextJobId;
    jobs.emplace(job->id, job);
    // A job answered from memory is recorded like the others, so its id works in handle_job, but
    // it never enters the queue.
    if (!hit) {
        queue.push_back(job);
        Metrics::bump(Metrics::figures().services.speechJobs[0]);
        workAvailable.notify_all();
    }
    return job->id;
}

nlohmann::json TtsService::Impl::handle_job(std::uint64_t owner, const std::string& operation,
                                            const nlohmann::json& request) {
    const auto member = request.find("id");
    // Negative numbers, fractions and strings are refused here, so the conversion below cannot
    // change the value.
    if (member == request.end() || !member->is_number_unsigned()) refuse("invalid-job");
    const std::uint64_t id = member->get<std::uint64_t>();
    const auto found = jobs.find(id);
    // A job of another owner gets the same answer as a missing one, so a caller cannot find out
    // which ids are in use.
    if (found == jobs.end() || found->second->owner != owner) refuse("unknown-job");
    Job& job = *found->second;
    if (operation == "releaseTtsJob") {
        // Release works in whatever state the job is. The flag is set while the job is still
        // reachable through found; after the erase, neither job nor found may be used.
        job.cancelled.store(true);
        remove_from_queue([id](const Job& queued) { return queued.id == id; });
        jobs.erase(found);
        return true;
    }
    if (operation == "cancelTtsJob") {
        // Cancelling twice gives true, then false, and the second call changes nothing.
        if (job.state != "queued" && job.state != "running") return false;
        job.cancelled.store(true);
        // Set before notify_job, so the notification is made with the new state. The job stays in
        // jobs and can still be queried until it is released.
        job.state = "cancelled";
        notify_job(job);
        remove_from_queue([id](const Job& queued) { return queued.id == id; });
        return true;
    }
    // getTtsJobState and getTtsAudioInfo both end here and get the same description.
    return describe_job(job);
}

}  // namespace QELMP::Server
