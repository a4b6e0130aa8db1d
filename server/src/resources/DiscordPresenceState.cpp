/*
 * Keeps one presence record per player and brings clients and owning resources up to date from
 * tick. Setting or clearing a presence only edits the record and gives it a new revision; tick
 * does the sending, the retries and the periodic repeats. Client reports mark a record active and
 * confirm a revision, and a client that falls silent lapses to "unsupported". Status changes are
 * queued as events until take_status_events collects them.
 */
#include "resources/DiscordPresenceState.h"

#include <array>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

namespace QELMP::Server {

namespace {

// The statuses a client may report. "unsupported" is missing because only the server assigns it,
// so a report carrying it is ignored.
constexpr std::array<std::string_view, 7> kReportStatuses = {"idle",  "applied",  "cleared",   "unavailable",
                                                             "error", "disabled", "connecting"};

nlohmann::json fields_json(const std::optional<PresenceFields>& fields) {
    // A cleared presence is sent as null, which stays distinct from an empty set of fields.
    if (!fields) return nullptr;
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : *fields) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            object[name] = *text;
        } else if (const auto* number = std::get_if<double>(&value)) {
            object[name] = *number;
        }
    }
    return object;
}

// After a change: an active client waits for it ("connecting") unless it said it is disabled;
// a client that never reported cannot show it.
std::string status_after_change(const PlayerPresence& record) {
    if (!record.active) return "unsupported";
    return record.status == "disabled" ? "disabled" : "connecting";
}

}  // namespace

bool is_presence_status(std::string_view status) {
    for (std::string_view known : kReportStatuses) {
        if (known == status) return true;
    }
    return false;
}

std::string presence_state_document(const PlayerPresence& record) {
    nlohmann::json document = nlohmann::json::object();
    document["applicationId"] = record.application_id;
    document["fields"] = fields_json(record.fields);
    document["revision"] = record.revision;
    // Invalid UTF-8 in a text is replaced instead of making dump throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool DiscordPresenceState::is_connected(std::uint32_t player) const {
    // Without an installed check every player counts as gone: tick then drops all records and
    // reports are ignored.
    return presence_connected_check && presence_connected_check(player);
}

void DiscordPresenceState::tick(std::uint64_t now_ms) {
    for (auto it = players_.begin(); it != players_.end();) {
        const std::uint32_t player = it->first;
        if (!is_connected(player)) {
            it = players_.erase(it);
            continue;
        }
        PlayerPresence& record = it->second;
        // Written as a sum, since subtracting unsigned times would wrap if the last report were
        // later than now_ms.
        if (record.active && now_ms > record.last_report_ms + kPresenceLapseMs) {
            record.active = false;
            record.status = "unsupported";
        }
        // Compares with what was last announced, so several changes between two ticks give one
        // event, and a new owner is told even when the status stayed the same.
        if (!record.owner.empty() &&
            (record.notified_owner != record.owner || record.notified_status != record.status)) {
            status_events_.push_back({record.owner, player, record.status});
            record.notified_owner = record.owner;
            record.notified_status = record.status;
        }
        // A clear goes out at once, but a failing send is not tried again before its retry time.
        const bool cleared = !record.fields && record.sent_revision != record.revision && !record.send_failed;
        // Only active clients are sent anything. A successful send makes sent_revision equal to
        // revision, which ends the urgent case of a clear; after that the document is repeated
        // every kPresenceResendMs.
        if (record.active && presence_state_sender && (now_ms >= record.next_send_ms || cleared)) {
            record.send_failed = !presence_state_sender(player, presence_state_document(record));
            if (!record.send_failed) record.sent_revision = record.revision;
            record.next_send_ms = now_ms + (record.send_failed ? kPresenceRetryMs : kPresenceResendMs);
        }
        ++it;
    }
}

std::vector<PresenceStatusEvent> DiscordPresenceState::take_status_events() {
    // Empties the queue as it returns it, so each event is handed out once.
    return std::exchange(status_events_, {});
}

std::string DiscordPresenceState::clear_player(const std::string& owner, std::uint32_t player) {
    const auto it = players_.find(player);
    // An empty result means success, also when the player has no record or nothing is set.
    if (it == players_.end()) return {};
    PlayerPresence& record = it->second;
    if (!record.owner.empty() && record.owner != owner) return "presence-owned-by-another-resource";
    if (record.fields) {
        record.fields.reset();
        record.application_id.clear();
        record.owner.clear();
        // The new revision differs from sent_revision, which is how tick notices that a clear must
        // go out.
        record.revision = next_revision();
    }
    return {};
}

void DiscordPresenceState::release_owner(const std::string& resource) {
    for (auto& [player, record] : players_) {
        // Clearing resets the record but does not erase it, so the loop over the map stays valid.
        if (record.owner == resource) clear_player(resource, player);
    }
}

void DiscordPresenceState::record_presence_report(std::uint32_t player, const std::string& status,
                                                  std::uint64_t revision, std::uint64_t now_ms) {
    if (!is_presence_status(status) || !is_connected(player)) return;
    PlayerPresence& record = players_[player];
    // The first report always passes. A report that comes too early changes nothing, not even
    // last_report_ms, so the spacing runs from the last accepted one.
    if (record.reported && now_ms < record.last_report_ms + kPresenceReportSpacingMs) return;
    const bool was_active = record.active;
    record.active = true;
    record.reported = true;
    record.last_report_ms = now_ms;
    // A report on another revision says nothing about the current one. From an active client it
    // only counts as a sign of life; a client that has just become active is set to "connecting"
    // and sent the current state. "disabled" holds for any revision and is taken over below.
    if (revision != record.revision && status != "disabled") {
        if (was_active) return;
        record.status = "connecting";
        record.next_send_ms = 0;
        return;
    }
    record.status = status;
    // Zero makes the send due at the next tick.
    if (!was_active) record.next_send_ms = 0;
}

const PlayerPresence* DiscordPresenceState::find(std::uint32_t player) const {
    const auto it = players_.find(player);
    return it == players_.end() ? nullptr : &it->second;
}

void DiscordPresenceState::set_presence(std::uint32_t player, const std::string& owner,
                                        const std::string& application_id, PresenceFields fields) {
    PlayerPresence& record = players_[player];
    // Repeating the same presence keeps its revision and status, so a script may call this often
    // without causing new events.
    if (record.fields == fields && record.application_id == application_id && record.owner == owner) return;
    record.owner = owner;
    record.application_id = application_id;
    record.fields = std::move(fields);
    // The send time is left alone, so a changed presence waits for the next scheduled send, unlike
    // a clear.
    record.revision = next_revision();
    record.status = status_after_change(record);
}

}  // namespace QELMP::Server
