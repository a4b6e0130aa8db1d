#pragma once
// Equipment reports and weapon control. A client reports what its character holds with type 9;
// the server accepts the report, corrects it to the weapon it believes equipped, or refuses it,
// and relays the accepted form to the players that see the sender. Script weapon requests wait
// for the client's "weaponReport:v1" readback, which settles them; every settlement becomes a
// deferred "onPlayerWeaponChangeResult" for the requesting resource. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/items/WeaponControl.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Net {
struct ClientEvent;
}

namespace QELMP::Server {

class PacketHandlerTable;

// A weapon record is the lookups' `WeaponItem`: `secondary` is 1 for a table weapon, 0 for the
// torch.
using WeaponRecord = WeaponItem;

// The torch, then the ranged, melee and spell tables by the wire id of their codes.
inline WeaponRecord weapon_by_id(std::uint32_t item_id) { return resolve_weapon_item(item_id); }
// The torch ("itmw_1h_torch", kind 5, table 0), else the first exact match in the ranged (7 or
// 8), melee (`melee_kind_of_code`) and spell (9) tables.
WeaponRecord weapon_by_code(std::string_view code);
// The kind of an NPC's weapon item: ranged 7 or 8, melee by its code, 0 for anything else.
std::uint8_t weapon_kind_of_item(std::string_view code);
// Whether the client's reported hands hold `code` (an empty code: both hands empty).
bool weapon_state_holds(const WeaponControl::State& state, std::string_view code);
// Removes one request; the later ones move forward.
void erase_pending_control_request(WeaponControl::State& state, const WeaponControl::PendingControlRequest& request);

// The clear of the weapon that the client confirmed: true when the pending request `request_id`
// asks to clear and may commit; then the equipped code is emptied and the stored equipment
// packet holds no weapon from `now` on.
bool accept_weapon_clear_commit(WeaponControl::State& state, std::int64_t request_id, bool commit_ok,
                                std::uint32_t life_revision, bool alive, std::uint64_t now, std::string& equipped_code,
                                Net::EquipmentStatePacket& stored_equipment);

inline constexpr std::uint8_t kEquipmentAccepted = 0;
inline constexpr std::uint8_t kEquipmentCorrected = 1;
inline constexpr std::uint8_t kEquipmentRejected = 2;

struct EquipmentEvaluation {
    std::uint8_t result = kEquipmentRejected;
    Net::EquipmentStatePacket packet;  // the request, possibly corrected
    std::string equipped_code;
    bool equipped_changed = false;
};

EquipmentEvaluation evaluate_equipment_request(const ItemCounts& inventory, std::string_view equipped_code,
                                               const Net::EquipmentStatePacket& request);

// The stored packet to every other eligible peer in the sender's dimension that has the sender
// streamed in, reliable on channel 1.
void send_equipment_state(PlayerSessionMap& sessions, const PlayerSession& sender,
                          const Net::EquipmentStatePacket& packet);

// One deferred result event for a resource.
struct WeaponChangeResult {
    std::string resource;
    ScriptValueList arguments;  // player id, item code or "none", success, reason, request id
};

inline constexpr std::size_t kWeaponResultQueueLimit = 4096;
inline constexpr std::size_t kWeaponResultsPerPass = 64;

using WeaponResultQueue = std::deque<WeaponChangeResult>;

// Queues the result of `request` for its owner; dropped when the queue is full.
void queue_player_control_event(WeaponResultQueue& queue, std::uint32_t player_id,
                                const WeaponControl::PendingControlRequest& request, bool success,
                                std::string_view reason);

// The replicated spell pose of a player as weapon modes read it.
struct MagicPoseView {
    std::uint64_t time_ms = 0;
    std::uint32_t flags = 0;  // bits 0 and 1: ready
    std::uint32_t spell = 0;
};

// Weapon mode codes, in the order of their names below.
inline constexpr std::uint32_t kWeaponModeNone = 0;
inline constexpr std::uint32_t kWeaponModeFist = 1;
inline constexpr std::uint32_t kWeaponModeMelee = 2;
inline constexpr std::uint32_t kWeaponModeBow = 3;
inline constexpr std::uint32_t kWeaponModeCrossbow = 4;
inline constexpr std::uint32_t kWeaponModeMagic = 5;
std::string_view weapon_mode_name(std::uint32_t mode);

// What equipment and weapon control use of the world and the scripts. The ranged and magic
// hooks are left unset while those systems keep no player weapons or spell poses.
struct EquipmentServices {
    PlayerSessionMap& sessions;
    std::function<void(std::uint32_t player, const Net::EquipmentStatePacket&, std::uint64_t now)> ranged_weapon_input =
        {};
    std::function<void(std::uint32_t player, std::uint8_t kind, std::uint32_t weapon_id, std::uint64_t now)>
        ranged_weapon_mode = {};
    std::function<std::optional<MagicPoseView>(std::uint32_t player)> magic_pose = {};
    // The players whose spell-equip state (behind `magic_pose`) changed since the last call, into
    // `out`; true when too many went unread and any may have changed.
    std::function<bool(std::vector<std::uint32_t>& out)> take_magic_pose_changes = {};
    std::function<bool(const std::string& resource, const std::string& event, const ScriptValueList&)>
        trigger_resource_event = {};
    std::function<void(const std::string& event, const ScriptValueList&)> trigger_server_event = {};
};

// The weapon mode of a player now, or none when nothing tells it (the player is skipped).
std::optional<std::uint32_t> current_weapon_mode(const EquipmentServices& services, const PlayerSession& session);

// The weapon control of the run: the deferred results and the control request counter, the
// type 9 handler, the readback and the per-pass steps.
class EquipmentControl {
public:
    explicit EquipmentControl(EquipmentServices services) : services_(std::move(services)) {}

    const EquipmentServices& services() const { return services_; }
    WeaponResultQueue& results() { return results_; }
    // Each weapon request takes the next value.
    std::int64_t next_request_id() { return ++request_counter_; }
    // A request now awaits the client: the expiry walks the sessions again.
    void note_pending_request() { requests_may_wait_ = true; }

    void install(PacketHandlerTable& receive_path);
    void handle_equipment_state(PlayerSession& session, const Net::EquipmentStatePacket& packet, std::uint64_t now);
    // A "weaponReport:v1" that passed the channel's checks (and was counted).
    void handle_weapon_report(PlayerSession& session, const Net::ClientEvent& event, std::uint64_t now);

    // The weapon steps of every main-loop pass, in this order.
    void expire_weapon_control_requests(std::uint64_t now);
    void deliver_weapon_change_results();
    // Looks only at the players whose weapon mode inputs were written (PoseMarks.h), and at
    // every player at the marks' backstop period.
    void track_weapon_modes(std::uint64_t now);
    // A stopped resource's open requests and undelivered results go without a word.
    void remove_resource_requests(const std::string& resource);

    void run_weapon_steps(std::uint64_t now) {
        expire_weapon_control_requests(now);
        deliver_weapon_change_results();
        track_weapon_modes(now);
    }

private:
    EquipmentServices services_;
    WeaponResultQueue results_;
    std::int64_t request_counter_ = 0;
    // False once an expiry walk left no request waiting and none was noted since.
    bool requests_may_wait_ = true;
    std::vector<std::uint32_t> magic_pose_changes_;
};

}  // namespace QELMP::Server
