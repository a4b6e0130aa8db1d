#pragma once
// The per-player Discord presence records that resources own, kept by the resource manager. A
// record goes to the player's client as "qel_discord" "state:v1" once the client has reported
// that it handles presences, is sent again every 15 s (1 s after a failed send), lapses after
// 90 s without a report, and is forgotten at the first tick after the player left. Status changes
// are collected for the owning resource; the manager raises them after the tick returns, so the
// handlers cannot disturb the walk. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace QELMP::Server {

inline constexpr std::uint64_t kPresenceResendMs = 15000;
inline constexpr std::uint64_t kPresenceRetryMs = 1000;
inline constexpr std::uint64_t kPresenceLapseMs = 90000;
inline constexpr std::uint64_t kPresenceReportSpacingMs = 1000;

// One presence field: a text or a number. The update functions use false as a removal mark;
// a stored presence never holds a boolean.
using PresenceValue = std::variant<std::string, double, bool>;
// By field name, so the members are always in ascending order.
using PresenceFields = std::map<std::string, PresenceValue>;

struct PresenceStatusEvent {
    std::string owner;
    std::uint32_t player = 0;
    std::string status;
};

struct PlayerPresence {
    std::string owner;                     // empty when no resource owns the presence
    std::string application_id;            // empty when none
    std::optional<PresenceFields> fields;  // none: no presence is set
    std::uint64_t revision = 0;
    std::uint64_t next_send_ms = 0;
    std::uint64_t last_report_ms = 0;
    std::uint64_t sent_revision = ~std::uint64_t{0};
    bool active = false;       // the client reported that it handles presences
    bool reported = false;     // at least one report was accepted (for the report spacing)
    bool send_failed = false;  // the last send failed: wait for the retry time, even after a clear
    std::string status = "unsupported";
    std::string notified_owner;
    std::string notified_status;
};

// One of the seven statuses a client may report, exact bytes.
bool is_presence_status(std::string_view status);

// The compact state document: {"applicationId":...,"fields":...,"revision":...}.
std::string presence_state_document(const PlayerPresence& record);

class DiscordPresenceState {
public:
    // Whether a player is connected now.
    std::function<bool(std::uint32_t player)> presence_connected_check;
    // Sends a presence state document (JSON text) to one player; false when it was not sent.
    std::function<bool(std::uint32_t player, const std::string& state)> presence_state_sender;

    // One pass at steady time `now`: forgets disconnected players, lapses silent clients, collects
    // status events and sends due records.
    void tick(std::uint64_t now_ms);
    // The status events of the last ticks, in order; the list is left empty.
    std::vector<PresenceStatusEvent> take_status_events();

    // Empty on success, else "presence-owned-by-another-resource" (nothing changed).
    std::string clear_player(const std::string& owner, std::uint32_t player);
    // Clears every record that `resource` owns, in ascending player order; the records stay.
    void release_owner(const std::string& resource);
    // A checked client report ("qel_discord" "report:v1"); unknown statuses, players that are not
    // connected and reports within 1000 ms of the last accepted one are ignored.
    void record_presence_report(std::uint32_t player, const std::string& status, std::uint64_t revision,
                                std::uint64_t now_ms);

    bool is_connected(std::uint32_t player) const;
    const PlayerPresence* find(std::uint32_t player) const;
    // Stores the owner, application id and fields as one change of the player's presence, creating
    // the record when missing. Identical content changes nothing.
    void set_presence(std::uint32_t player, const std::string& owner, const std::string& application_id,
                      PresenceFields fields);

private:
    std::uint64_t next_revision() { return ++revision_; }

    std::vector<PresenceStatusEvent> status_events_;
    std::map<std::uint32_t, PlayerPresence> players_;  // by player id
    std::uint64_t revision_ = 0;
};

}  // namespace QELMP::Server
