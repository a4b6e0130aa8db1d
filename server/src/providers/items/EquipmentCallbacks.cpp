/*
 * Carries out what scripts ask about a player's armor, upgrades and weapon. Armor and upgrade
 * changes go straight to the shared armor change routine, while a weapon change is sent to the
 * client and kept as a pending request in the session. Reads come from the same session, so they
 * show a requested weapon before the client has confirmed it.
 */
#include "providers/items/EquipmentCallbacks.h"

#include <utility>

#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/packets/records/PlayerRecords.h"

namespace QELMP::Server {

namespace {

constexpr const char* kPlayerControlEvent = "qel:playerControl:v1";
// A report older than this is no longer fresh.
constexpr std::uint64_t kFreshReportMs = 3000;

bool is_ranged(const std::string& code) { return find_ranged_weapon(code) != nullptr; }

// A new request replaces the open ones of its weapon class; clearing replaces them all.
bool supersedes(const std::string& code, const WeaponControl::PendingControlRequest& open) {
    // An open bow request survives a new sword request, because one is ranged and the other is
    // not. An open request to clear the weapon has no code and gives way to any new one.
    return code.empty() || open.item_code.empty() || is_ranged(code) == is_ranged(open.item_code);
}

}  // namespace

EquipmentCallbacks::EquipmentCallbacks(ArmorChangeServices armor, EquipmentControl& control, SendClientEvent send)
    : armor_(std::move(armor)), control_(control), send_(std::move(send)) {}

std::optional<std::string> EquipmentCallbacks::get_player_equipped_item(std::uint32_t player,
                                                                        const std::string& key) const {
    const PlayerSession* session = armor_.players.find_by_player_id(player);
    if (session == nullptr) return std::nullopt;
    if (key == "armor") return session->armor_code;
    if (key == "weapon") return session->weapon_key;
    if (key == "armor_upgrades") return format_armor_upgrade_slots(stored_upgrade_slots(*session));
    return std::nullopt;
}

bool EquipmentCallbacks::set_player_equipment(const std::string& resource, std::uint32_t player, const std::string& key,
                                              const std::string& item) {
    PlayerSession* session = armor_.players.find_by_player_id(player);
    if (session == nullptr) return false;
    if (key == "armor_upgrades") {
        // A parsed word of 0 counts as a refusal, so text that yields no slots changes nothing.
        const std::uint32_t slot_word = parse_armor_upgrade_slots(item);
        return slot_word != 0 && apply_armor_change(armor_, *session, session->armor_code, 0, slot_word);
    }
    if (key == "armor") {
        // Index 0 means the armor is unknown. An empty item skips the lookup, as it asks for no
        // armor at all.
        if (!item.empty() && find_armor_index(item) == 0) return false;
        return apply_armor_change(armor_, *session, item, 0, 0);
    }
    if (key == "weapon") return request_weapon(resource, *session, item);
    return false;
}

bool EquipmentCallbacks::request_weapon(const std::string& resource, PlayerSession& session, const std::string& item) {
    // A named weapon must be in the melee or ranged table and also in the player's inventory; an
    // empty item clears the weapon and needs neither.
    if (!item.empty() &&
        ((find_melee_weapon(item) == nullptr && !is_ranged(item)) || !player_has_item(session.inventory, item))) {
        return false;
    }
    if (session.life_state() != kLifeAlive) return false;
    const std::int64_t request_id = control_.next_request_id();
    const ScriptValueList arguments{ScriptValue::from_string("set_weapon_v2"), ScriptValue::from_integer(request_id),
                                    ScriptValue::from_string(item)};
    // Sending comes before any change to the session, so a failed send leaves the weapon and the
    // open requests as they were.
    if (!send_ || !send_(resource, session.player_id, kPlayerControlEvent, arguments)) return false;
    session.weapon_key = item;
    auto& pending = session.weapon_control.pending;
    for (std::size_t i = 0; i < pending.size();) {
        // Runs before the new request is added, which would otherwise supersede itself. The result
        // is queued before the erase because it reads the entry. The index stands still after an
        // erase: with sword and bow open and an axe requested, the sword goes, the bow moves to
        // index 0 and is checked next.
        if (supersedes(item, pending[i])) {
            queue_player_control_event(control_.results(), session.player_id, pending[i], false, "superseded");
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    // The request keeps the time and the life state revision of the moment it was made, along with
    // the resource that asked.
    pending.push_back(WeaponControl::PendingControlRequest{request_id, item, resource, armor_.clock(),
                                                           session.state_images.life_state.get(
                                                               Net::PlayerLifeStatePacket::revision)});
    control_.note_pending_request();
    return true;
}

std::optional<std::string> EquipmentCallbacks::get_player_weapon_mode(std::uint32_t player) const {
    const PlayerSession* session = armor_.players.find_by_player_id(player);
    // Unlike the other reads here, the mode is given only for a player who has joined and is not
    // quitting.
    if (session == nullptr || !session->joined || session->quitting) return std::nullopt;
    const std::optional<std::uint32_t> mode = current_weapon_mode(control_.services(), *session);
    if (!mode) return std::nullopt;
    return std::string(weapon_mode_name(*mode));
}

std::optional<WeaponControl::State> EquipmentCallbacks::get_player_weapon_state(std::uint32_t player) const {
    const PlayerSession* session = armor_.players.find_by_player_id(player);
    if (session == nullptr) return std::nullopt;
    WeaponControl::State state = session->weapon_control;
    const std::uint64_t now = armor_.clock();
    // Works on the copy, so the session's own state keeps its value. A report from 10000 is fresh
    // at 13000 and stale at 13001. The test `now >= report_time_ms` keeps the unsigned subtraction
    // from wrapping when the report time lies ahead of the clock.
    state.fresh = state.known != 0 && state.report_time_ms != 0 && now >= state.report_time_ms &&
                          now - state.report_time_ms <= kFreshReportMs && session->life_state() == kLifeAlive
                      ? 1
                      : 0;
    return state;
}

}  // namespace QELMP::Server
