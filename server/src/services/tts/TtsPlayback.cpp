// Playback coordination: readiness reports, the per-pass tick that starts, repeats and ends
// playbacks, the signed playback message and the playback notifications.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "core/foundation/Log.h"
#include "core/foundation/SteadyClock.h"
#include "services/tts/TtsService.h"
#include "services/tts/TtsServiceImpl.h"

namespace QELMP::Server {

namespace {

// A start is set half a second ahead of the tick that decides on it, which gives the play message
// time to arrive before the audio is due: a decision at 20000 sets start_at to 20500.
constexpr std::uint64_t kStartDelayMs = 500;
constexpr std::uint64_t kEndGraceMs = 1000;
constexpr std::uint64_t kMessageIntervalMs = 1000;
// Attached playbacks repeat ten times as often because each message carries the position last read
// from the attachment.
constexpr std::uint64_t kAttachedMessageIntervalMs = 100;
// Far longer than either repeat interval, so with regular ticks a newer message goes out long
// before the previous one expires.
constexpr std::uint64_t kMessageValidityMs = 30000;

bool option_true(const nlohmann::json& options, const char* name) {
    const auto found = options.find(name);
    return found != options.end() && found->is_boolean() && found->get<bool>();
}

bool any_ready(const TtsPlayback& playback) {
    return std::any_of(playback.recipients.begin(), playback.recipients.end(), [&](std::uint32_t player) {
        const auto report = playback.readiness.find(player);
        return report != playback.readiness.end() && report->second;
    });
}

// A recipient without a report counts as not ready. An empty list would give true, but
// advance_playback has already ended a playback without recipients before it asks.
bool all_ready(const TtsPlayback& playback) {
    return std::all_of(playback.recipients.begin(), playback.recipients.end(), [&](std::uint32_t player) {
        const auto report = playback.readiness.find(player);
        return report != playback.readiness.end() && report->second;
    });
}

// `present` is sorted; recipients who left lose their place and their report.
void drop_absent(TtsPlayback& playback, const std::vector<std::uint32_t>& present) {
    auto& recipients = playback.recipients;
    const auto gone = [&](std::uint32_t player) { return !std::binary_search(present.begin(), present.end(), player); };
    // The reports go first, while the list still holds the ids of those who left. A player who
    // comes back later starts without a report.
    for (std::uint32_t player : recipients)
        if (gone(player)) playback.readiness.erase(player);
    recipients.erase(std::remove_if(recipients.begin(), recipients.end(), gone), recipients.end());
}

// Recipients are a subset of the present players without repeats, so equal sizes mean nobody new.
void admit_late_joiners(TtsPlayback& playback, const std::vector<std::uint32_t>& in_sink_order) {
    // An explicit players list stays closed: lateJoin adds nobody to it.
    if (!option_true(playback.options, "lateJoin") || playback.options.contains("players")) return;
    if (playback.recipients.size() >= in_sink_order.size()) return;
    const std::unordered_set<std::uint32_t> taken(playback.recipients.begin(), playback.recipients.end());
    // Newcomers are appended, so those already in the list keep their place in the sending order.
    for (std::uint32_t player : in_sink_order)
        if (!taken.contains(player)) playback.recipients.push_back(player);
}

// Playbacks that are waiting, paused or looped never run out by time. Otherwise the grace period
// comes on top of the length: start_at 10000 with 2.5 s of audio ends at the first tick after
// 13500.
bool audio_over(const TtsPlayback& playback, std::uint64_t now) {
    if (!playback.started || playback.paused || option_true(playback.options, "looped")) return false;
    const auto length_ms = static_cast<std::uint64_t>(playback.audio->duration * 1000.0);
    return playback.start_at + length_ms + kEndGraceMs < now;
}

}  // namespace

nlohmann::json TtsService::Impl::playback_message(const Playback& playback, std::string_view op, std::uint64_t now) {
    // Works on a copy: the stored players list must survive, since its presence is what keeps late
    // joiners out.
    nlohmann::json options = playback.options;
    options.erase("players");
    // All times here are on the service's steady clock, so only their differences mean something
    // to a receiver: serverNow 12000 with startAt 10000 is 2000 ms into the audio, unless it is
    // paused.
    return nlohmann::json{
        {"bytes", static_cast<std::uint64_t>(playback.audio->bytes.size())},
        {"duration", playback.audio->duration},
        {"expiresAt", now + kMessageValidityMs},
        {"id", playback.id},
        {"op", op},
        {"options", std::move(options)},
        {"owner", playback.owner},
        {"paused", playback.paused},
        {"pausedAt", playback.paused_at},
        {"revision", playback.revision},
        {"schema", 1},
        {"serverNow", now},
        {"sha256", playback.audio->sha256},
        {"startAt", playback.start_at},
        {"token", playback.token},
    };
}

// A message that cannot be signed is not sent, as without a key: nothing on the way from the
// tick to the main loop could handle the error. The operator hears of it once per playback.
void TtsService::Impl::send_playback_message(Playback& playback, std::string_view op, std::uint64_t now) {
    if (!sinks.send || !signingKey) return;
    // Dumped once, because the signature covers exactly these bytes; every recipient gets the same
    // text and signature.
    const std::string text = playback_message(playback, op, now).dump();
    std::string signature;
    try {
        signature = sign_playback_message(*signingKey, text);
    } catch (const std::exception& error) {
        if (!playback.signing_failure_logged) {
            playback.signing_failure_logged = true;
            log_to_stream(stderr, "[tts] playback %llu message not signed, not sent: %s\n",
                          static_cast<unsigned long long>(playback.id), error.what());
        }
        return;
    }
    for (std::uint32_t player : playback.recipients) sinks.send(player, text, signature);
}

void TtsService::Impl::notify_playback(const Playback& playback, std::string_view state) {
    push_notification(playback.owner, nlohmann::json{{"playback", true}, {"id", playback.id}, {"state", state}});
}

// One playback's step of the tick; false when it ended and is to be erased.
bool TtsService::Impl::advance_playback(Playback& playback, const PresentPlayers& present, std::uint64_t now) {
    // Those who left go before newcomers are admitted, and both steps come before the test for an
    // empty list. With lateJoin, a playback whose last listener left therefore goes on if somebody
    // else is present. A newcomer admitted before the start has no report yet and so holds back
    // all_ready until it reports or the time-out passes.
    drop_absent(playback, present.sorted);
    admit_late_joiners(playback, present.in_order);
    bool over = playback.recipients.empty() || audio_over(playback, now);
    const bool attached = playback.options.contains("attachment");
    if (attached && sinks.locate) {
        const nlohmann::json& attachment = playback.options.at("attachment");
        // Looked up again on each tick, so the next message carries the current position. No
        // result means there is nothing left to follow, and the playback ends.
        const auto at =
            sinks.locate(attachment.at("type").get<std::string>(), attachment.at("id").get<std::uint32_t>());
        if (at) playback.options["position"] = {(*at)[0], (*at)[1], (*at)[2]};
        else over = true;
    }
    if (over) {
        // The revision is raised ahead of the send, so the stop message has a higher number than
        // anything sent before it.
        ++playback.revision;
        send_playback_message(playback, "stop", now);
        notify_playback(playback, "finished");
        return false;
    }
    if (!playback.started) {
        // Stays null while the playback still waits for reports, and then only the repeat of the
        // prepare message below applies.
        const char* outcome = nullptr;
        if (all_ready(playback)) outcome = "preloaded";
        else if (now >=
                 playback.created_at + static_cast<std::uint64_t>(playback.options.at("readyTimeoutMs").get<double>()))
            outcome = "preload-timeout";
        // A preload ends here without a stop message and without asking whether anybody was ready;
        // the owner learns that from the outcome.
        if (outcome != nullptr && playback.preload_only) {
            notify_playback(playback, outcome);
            return false;
        }
        // Only the time-out leads here, since all_ready with at least one recipient implies
        // any_ready. A single ready listener is enough for playback to start for all.
        if (outcome != nullptr && !any_ready(playback)) {
            ++playback.revision;
            send_playback_message(playback, "stop", now);
            notify_playback(playback, "no-listener-ready");
            return false;
        }
        if (outcome != nullptr) {
            playback.started = true;
            playback.start_at = now + kStartDelayMs;
            // A pause requested during preparation is moved to the start time. Resuming adds now -
            // paused_at to start_at, so with both equal the audio starts at the moment of
            // resuming, and the preparation time is not counted as pause.
            if (playback.paused) playback.paused_at = playback.start_at;
            ++playback.revision;
            // Makes the check below send the play message in this same tick instead of waiting for
            // the interval.
            playback.last_sent_at = 0;
            notify_playback(playback, "playing");
        }
    }
    const std::uint64_t interval = attached ? kAttachedMessageIntervalMs : kMessageIntervalMs;
    if (playback.last_sent_at == 0 || now - playback.last_sent_at >= interval) {
        playback.last_sent_at = now;
        ++playback.revision;
        send_playback_message(playback, playback.started ? "play" : "prepare", now);
    }
    return true;
}

// Called with the mutex held. Every stop is attempted, and every playback of the owner goes,
// even when a send fails; the first failure is handed back for the caller to pass on.
std::exception_ptr TtsService::Impl::stop_owner_playbacks(std::uint64_t owner) {
    std::exception_ptr failure;
    const std::uint64_t now = steady_now_ms();
    for (auto it = playbacks.begin(); it != playbacks.end();) {
        if (it->second.owner != owner) {
            ++it;
            continue;
        }
        try {
            ++it->second.revision;
            send_playback_message(it->second, "stop", now);
        } catch (...) {
            // Only the first failure is kept; the loop goes on to the remaining playbacks.
            if (!failure) failure = std::current_exception();
        }
        // Outside the try block, so the record goes whether or not the send succeeded.
        it = playbacks.erase(it);
    }
    return failure;
}

void TtsService::report_client_ready(std::uint32_t player, std::uint64_t playback_id, bool ready) {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->playbacks.find(playback_id);
    if (found == impl_->playbacks.end()) return;
    Impl::Playback& playback = found->second;
    // Reports from players who are not recipients are dropped, so readiness has no entries for
    // outsiders. A report for a playback that has already ended is ignored in the same way above.
    if (std::find(playback.recipients.begin(), playback.recipients.end(), player) == playback.recipients.end()) return;
    // The latest report wins: a false takes back an earlier true.
    playback.readiness[player] = ready;
}

void TtsService::tick(std::uint64_t now) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->playbacks.empty() || !impl_->sinks.players) return;
    Impl::PresentPlayers present;
    present.in_order = impl_->sinks.players();
    // The same players in two orders: in_order decides where late joiners are appended, while
    // sorted is what the binary search in drop_absent requires.
    present.sorted = present.in_order;
    std::sort(present.sorted.begin(), present.sorted.end());
    for (auto it = impl_->playbacks.begin(); it != impl_->playbacks.end();) {
        if (impl_->advance_playback(it->second, present, now)) ++it;
        else it = impl_->playbacks.erase(it);
    }
}

}  // namespace QELMP::Server
