// The playback operations: creating a playback of a finished job's audio, and the handles that
// stop and change one. Every refusal comes before anything is recorded or changed.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "core/foundation/SteadyClock.h"
#include "services/tts/TtsRequestValidation.h"
#include "services/tts/TtsService.h"
#include "services/tts/TtsServiceImpl.h"

namespace QELMP::Server {

namespace {

// Counts the playbacks of all owners together, since they share one map.
constexpr std::size_t kMaxPlaybacks = 128;
constexpr std::size_t kMaxListedPlayers = 5000;
constexpr double kMaxCoordinate = 1000000.0;
// One past the largest 32-bit id. Checking against it first keeps 4294967296 from being cut down
// to player 0 when the value is read as 32 bits.
constexpr std::uint64_t kPlayerIdEnd = 1ull << 32;

[[noreturn]] void refuse(std::string_view code) { throw std::invalid_argument(std::string(code)); }

// The options a caller may give. "spatial" is not among them, because create_playback sets it from
// the operation; a request that brings its own is refused.
constexpr std::array<std::string_view, 9> kPlaybackOptions{"volume",      "looped",      "players",
                                                           "position",    "lateJoin",    "attachment",
                                                           "minDistance", "maxDistance", "readyTimeoutMs"};

struct NumberOption {
    const char* name;
    double fallback;
    double minimum;
    double maximum;
};

// A whole JSON number that is not negative, however the document stored it.
bool is_unsigned_integer(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// An id member: its value when it is an unsigned integer, 0 (which names nothing) for any other
// number; a missing member or another type fails in the JSON library.
std::uint64_t read_id(const nlohmann::json& request) {
    const nlohmann::json& id = request.at("id");
    if (is_unsigned_integer(id)) return id.get<std::uint64_t>();
    // Both -3 and 7.0 end up here, so the lookup that follows reports an unknown id and not a type
    // error.
    if (id.is_number()) return 0;
    return id.get<std::uint64_t>();
}

bool is_player_id(const nlohmann::json& value) {
    return is_unsigned_integer(value) && value.get<std::uint64_t>() < kPlayerIdEnd;
}

bool is_position(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 3) return false;
    return std::all_of(value.begin(), value.end(), [](const nlohmann::json& axis) {
        if (!axis.is_number()) return false;
        const double v = axis.get<double>();
        // The bound applies to each axis by itself and on both sides of zero.
        return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate;
    });
}

bool finite_number(const nlohmann::json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

// Fills in each missing number and stores all of them as floating point, so later code can read
// them with at() and without checks. The order of the table matters: minDistance must come before
// maxDistance, whose lower bound it sets.
void normalize_numbers(nlohmann::json& options) {
    double minimum_distance = 0.1;
    const NumberOption numbers[] = {
        {"volume", 1.0, 0.0, 1.0},
        {"minDistance", 1.0, 0.1, 1000.0},
        {"maxDistance", 30.0, 0.0, 1000.0},  // the lower bound is the accepted minDistance
        {"readyTimeoutMs", 10000.0, 500.0, 30000.0},
    };
    for (const NumberOption& option : numbers) {
        const double lower = std::string_view(option.name) == "maxDistance" ? minimum_distance : option.minimum;
        double value = option.fallback;
        if (options.contains(option.name)) {
            if (!options.at(option.name).is_number()) refuse("invalid-playback-number");
            value = options.at(option.name).get<double>();
        }
        // Defaults pass through the same check. A minDistance of 40 without a maxDistance is
        // refused, because the default of 30 lies below it.
        if (!std::isfinite(value) || value < lower || value > option.maximum) refuse("invalid-playback-number");
        options[option.name] = value;
        if (std::string_view(option.name) == "minDistance") minimum_distance = value;
    }
}

// Afterwards both flags exist as booleans; a missing one becomes false, and a number or string is
// refused, not converted.
void normalize_flags(nlohmann::json& options) {
    for (const char* name : {"looped", "lateJoin"}) {
        if (options.contains(name) && !options.at(name).is_boolean()) refuse("invalid-playback-flag");
        options[name] = options.value(name, false);
    }
}

}  // namespace

// Checks the attachment and gives its current position. The tick later reads type and id from the
// stored options without checking them again, so nothing may be stored that has not passed here.
nlohmann::json TtsService::Impl::attachment_position(const nlohmann::json& attachment) {
    const std::string type = attachment.at("type").get<std::string>();
    if (type != "npc" && type != "player") refuse("invalid-attachment-use-position-for-map-objects");
    const auto id = attachment.find("id");
    if (id == attachment.end() || !is_player_id(*id)) refuse("invalid-attachment");
    if (!sinks.locate) refuse("attachment-unavailable");
    const auto at = sinks.locate(type, id->get<std::uint32_t>());
    // A target that cannot be found now refuses the creation; one that disappears later ends the
    // playback in advance_playback.
    if (!at) refuse("attachment-unavailable");
    return {(*at)[0], (*at)[1], (*at)[2]};
}

// Without a players list everybody connected is a recipient. With one, a single bad or offline
// entry refuses the whole request. Both results can be empty, which the caller must check.
std::vector<std::uint32_t> TtsService::Impl::resolve_recipients(const nlohmann::json& options) {
    const std::vector<std::uint32_t> connected = sinks.players();
    if (!options.contains("players")) return connected;
    const nlohmann::json& listed = options.at("players");
    if (!listed.is_array() || listed.size() > kMaxListedPlayers) refuse("invalid-recipients");
    std::vector<std::uint32_t> recipients;
    for (const nlohmann::json& entry : listed) {
        if (!is_player_id(entry)) refuse("invalid-recipient");
        const auto player = entry.get<std::uint32_t>();
        if (std::find(connected.begin(), connected.end(), player) == connected.end()) refuse("recipient-offline");
        // Repeats are skipped and the first place counts: 7, 9, 7 gives 7, 9. admit_late_joiners
        // relies on a list without repeats when it compares sizes.
        if (std::find(recipients.begin(), recipients.end(), player) == recipients.end()) recipients.push_back(player);
    }
    return recipients;
}

nlohmann::json TtsService::Impl::create_playback(std::uint64_t owner, const std::string& operation,
                                                 const nlohmann::json& request) {
    if (!sinks.send || !sinks.players) refuse("tts-transport-unavailable");
    if (playbacks.size() >= kMaxPlaybacks || nextPlaybackId >= kIdEnd) refuse("playback-capacity");
    const auto job = jobs.find(read_id(request));
    // A job of another owner gets the same answer as a missing or unfinished one, so the caller
    // cannot tell them apart.
    if (job == jobs.end() || job->second->owner != owner || !job->second->audio) refuse("audio-not-ready");

    // A copy, since the steps below fill in defaults and the request is const.
    nlohmann::json options = request.contains("options") ? request.at("options") : nlohmann::json::object();
    if (!options.is_object()) refuse("invalid-options");
    for (const auto& member : options.items())
        if (std::find(kPlaybackOptions.begin(), kPlaybackOptions.end(), member.key()) == kPlaybackOptions.end())
            refuse("unsupported-playback-option");
    normalize_numbers(options);
    normalize_flags(options);
    const bool attached = operation == "playTtsAttached";
    options["spatial"] = attached || operation == "playTts3D";
    if (!options.contains("position")) options["position"] = {0.0, 0.0, 0.0};
    // Checked for attached playbacks too, although their position is replaced in the next step; a
    // malformed one is refused in any case.
    if (!is_position(options.at("position"))) refuse("invalid-position");
    // Every operation other than playTtsAttached refuses an attachment, so its presence in the
    // stored options is enough for the tick to treat a playback as attached.
    if (attached) options["position"] = attachment_position(options.at("attachment"));
    else if (options.contains("attachment")) refuse("unexpected-attachment");
    // Must run before options is moved into the record, as it reads the players list from there.
    std::vector<std::uint32_t> recipients = resolve_recipients(options);
    if (recipients.empty()) refuse("no-recipients");

    Playback playback;
    // An id is used up only after the checks above have passed, so a refused request leaves no gap
    // in the numbers.
    playback.id = nextPlaybackId++;
    playback.owner = owner;
    playback.created_at = steady_now_ms();
    // Shares ownership of the audio, so the playback keeps it alive even if the job lets go of it.
    playback.audio = job->second->audio;
    playback.options = std::move(options);
    playback.preload_only = operation == "preloadTtsAudio";
    playback.recipients = std::move(recipients);
    playback.token = make_download_token(*signingKey, playback.id);
    // Kept apart because the record is moved away in the next line and the id is still needed for
    // the result.
    const std::uint64_t id = playback.id;
    playbacks.emplace(id, std::move(playback));
    return id;
}

nlohmann::json TtsService::Impl::handle_playback(std::uint64_t owner, const std::string& operation,
                                                 const nlohmann::json& request) {
    const auto found = playbacks.find(read_id(request));
    if (found == playbacks.end() || found->second.owner != owner) refuse("unknown-playback");
    Playback& playback = found->second;
    const std::uint64_t now = steady_now_ms();
    if (operation == "getTtsPlaybackState") {
        // A playback paused before its start still reports "preparing"; "paused" appears only once
        // it has started.
        const char* state = !playback.started ? "preparing" : playback.paused ? "paused" : "playing";
        return {{"id", playback.id}, {"state", state}, {"recipients", playback.recipients.size()}};
    }
    if (operation == "stopTts") {
        ++playback.revision;
        send_playback_message(playback, "stop", now);
        notify_playback(playback, "stopped");
        // Comes last, because playback refers into the map and is gone after this.
        playbacks.erase(found);
        return true;
    }
    if (operation == "setTtsPaused") {
        const nlohmann::json& value = request.contains("value") ? request.at("value") : nlohmann::json();
        if (!value.is_boolean()) refuse("invalid-pause");
        const bool paused = value.get<bool>();
        // A second pause keeps the first paused_at; overwriting it would lose the time already
        // spent paused.
        if (paused && !playback.paused) playback.paused_at = now;
        // Shifts the start by the length of the pause, so the audio goes on where it stopped. With
        // start_at 10000, a pause at 12000 and a resume at 15000, start_at becomes 13000 and the
        // position is 2000 ms, as it was at the pause. Before the start there is nothing to shift.
        if (!paused && playback.paused && playback.started) playback.start_at += now - playback.paused_at;
        playback.paused = paused;
    } else if (operation == "setTtsVolume") {
        const nlohmann::json value = request.contains("value") ? request.at("value") : nlohmann::json();
        if (!finite_number(value) || value.get<double>() < 0.0 || value.get<double>() > 1.0) refuse("invalid-volume");
        playback.options["volume"] = value.get<double>();
    } else if (operation == "setTtsPosition") {
        const nlohmann::json value = request.contains("value") ? request.at("value") : nlohmann::json();
        if (!is_position(value)) refuse("invalid-position");
        // An attached playback gets its position from the tick, which would overwrite this one,
        // and a playback that is not spatial has no use for it.
        if (!playback.options.value("spatial", false) || playback.options.contains("attachment"))
            refuse("position-not-independent");
        playback.options["position"] = value;
    } else {  // setTtsDistance
        const nlohmann::json low = request.contains("min") ? request.at("min") : nlohmann::json();
        const nlohmann::json high = request.contains("max") ? request.at("max") : nlohmann::json();
        // Both ends must be given; there are no defaults here. Since max may not be below min, the
        // two outer bounds keep both values between 0.1 and 1000.
        if (!finite_number(low) || !finite_number(high) || low.get<double>() < 0.1 || high.get<double>() > 1000.0 ||
            high.get<double>() < low.get<double>()) {
            refuse("invalid-distance");
        }
        playback.options["minDistance"] = low.get<double>();
        playback.options["maxDistance"] = high.get<double>();
    }
    // Shared by all changes. Nothing is sent from here: the zero makes the next tick send the new
    // state without waiting for the interval, so several changes between two ticks go out as one
    // message.
    ++playback.revision;
    playback.last_sent_at = 0;
    return true;
}

}  // namespace QELMP::Server
