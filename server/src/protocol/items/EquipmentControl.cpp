/*
 * Turns what clients say about their characters' hands into server state, and settles the weapon
 * requests of scripts. An equipment packet is evaluated against the inventory and the session's
 * weapon key; unless it is refused, the accepted or corrected form is stored, marked for the mode
 * sweep and relayed to viewers. A weapon report updates the session's readback and settles the
 * pending request it names, while requests that get no usable answer expire. Both outcomes go
 * through one result queue, so resources hear of them in the delivery step and not in the middle
 * of a handler. Stored equipment, spell pose and life state together give the weapon mode, whose
 * changes become server events.
 */
#include "protocol/items/EquipmentControl.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/foundation/Log.h"
#include "core/foundation/WireId.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/ViewerSend.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/PoseSweep.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

using WeaponControl::PendingControlRequest;
using WeaponControl::State;

// The three flag bits add up to kMaxFlags (1 + 2 + 4 = 7), so well_formed refuses a packet with a
// higher bit set; a new flag needs that limit raised too.
constexpr std::uint16_t kFlagModeBit = 0x01;
constexpr std::uint16_t kFlagWeaponOut = 0x02;
constexpr std::uint16_t kFlagWeaponEquipped = 0x04;
// Kinds as current_weapon_mode reads them: 0 is empty hands, 1 to 6 melee, 7 bow, 8 crossbow and 9
// magic.
constexpr std::uint8_t kMaxWeaponKind = 9;
constexpr std::uint8_t kMaxOption = 3;
constexpr std::uint16_t kMaxFlags = 7;
constexpr float kMaxKindValue = 10000.0f;
constexpr std::uint64_t kRejectLogWindowMs = 1000;
constexpr std::size_t kMaxReportReasonBytes = 96;

// The life state image: its revision and the time of its last change.
std::uint32_t life_revision(const PlayerSession& session) {
    return session.state_images.life_state.get(Net::PlayerLifeStatePacket::revision);
}
std::uint64_t life_changed_ms(const PlayerSession& session) {
    return session.state_images.life_state.get(Net::PlayerLifeStatePacket::server_time_ms);
}
bool alive(const PlayerSession& session) { return session.life_state() == kLifeAlive; }

// Odd kinds from 1 to 7 give 10, even kinds from 2 to 8 give 20, and empty hands (0) and magic (9)
// give 0. The handler stores this number in place of the client's own.
float kind_value_of(std::uint8_t weapon_kind) {
    switch (weapon_kind) {
        case 1:
        case 3:
        case 5:
        case 7: return 10.0f;
        case 2:
        case 4:
        case 6:
        case 8: return 20.0f;
        default: return 0.0f;
    }
}

// Range check made before the sequence is consumed or anything is stored. The isfinite test names
// NaN and infinity outright instead of leaving them to the comparisons.
bool well_formed(const Net::EquipmentStatePacket& p) {
    const float kind_value = p.get(Net::EquipmentStatePacket::kind_value);
    return p.get(Net::EquipmentStatePacket::weapon_kind) <= kMaxWeaponKind &&
           p.get(Net::EquipmentStatePacket::equipped_kind) <= kMaxWeaponKind &&
           p.get(Net::EquipmentStatePacket::option) <= kMaxOption &&
           p.get(Net::EquipmentStatePacket::flags) <= kMaxFlags && std::isfinite(kind_value) && kind_value >= 0.0f &&
           kind_value <= kMaxKindValue;
}

// The torch has secondary 0 and fails here even when found, so it never counts as the equipped
// weapon that a correction falls back to.
bool is_table_weapon(const WeaponRecord& weapon) { return weapon.found && weapon.secondary == 1; }

// Step 6: the equipped weapon stands in for what the client claimed.
void correct_to_equipped(EquipmentEvaluation& out, const ItemCounts& inventory, std::string_view equipped_code,
                         std::uint8_t eff) {
    Net::EquipmentStatePacket& p = out.packet;
    const WeaponRecord equipped = weapon_by_code(equipped_code);
    const std::uint8_t weapon_kind = p.get(Net::EquipmentStatePacket::weapon_kind);
    // A correction needs an equipped weapon that is still in the inventory and a request that
    // names no item. Returning here leaves the result at its default, kEquipmentRejected, so a
    // claim to a specific item that did not hold up is refused and not replaced.
    if (!is_table_weapon(equipped) || !player_has_item(inventory, equipped.code) ||
        p.get(Net::EquipmentStatePacket::item_id) != 0) {
        return;
    }
    // With a kind 3 weapon equipped, a request with weapon kind 4 and equipped kind 0 has eff 4
    // and is refused. Weapon kind 9 with equipped kind 0 has eff 9 but passes, because magic or
    // empty hands can go along with any equipped weapon.
    if (eff != 0 && eff != equipped.kind && weapon_kind != 0 && weapon_kind != kWeaponKindMagic) return;
    out.result = kEquipmentCorrected;
    std::uint16_t flags = p.get(Net::EquipmentStatePacket::flags);
    // The hands stay as claimed when something is out and it is the equipped kind, bare fists or
    // magic. A request with equipped kind 3 and weapon kind 4 gets past the test above when kind 3
    // is equipped, but fails here, so its hands are emptied.
    const bool keeps_hands = (flags & kFlagWeaponOut) != 0 &&
                             (weapon_kind == equipped.kind || weapon_kind == 0 || weapon_kind == kWeaponKindMagic);
    p.set(Net::EquipmentStatePacket::item_id, wire_id(equipped.code));
    p.set(Net::EquipmentStatePacket::equipped_kind, equipped.kind);
    flags |= kFlagWeaponEquipped;
    if (!keeps_hands) {
        p.set(Net::EquipmentStatePacket::weapon_kind, 0);
        p.set(Net::EquipmentStatePacket::option, 0);
        // Flags 7 become 4: still equipped, nothing out. The cast is needed because ~ works on int
        // and would give a negative value.
        flags &= static_cast<std::uint16_t>(~(kFlagModeBit | kFlagWeaponOut));
    }
    p.set(Net::EquipmentStatePacket::flags, flags);
}

// Fields placed before weapon_kind in the record survive. The wipe goes by layout, so callers set
// the fields they want to keep after this call, and a field added behind weapon_kind is cleared as
// well.
void clear_weapon_fields(Net::EquipmentStatePacket& p) {
    // Everything from the weapon kind to the end of the record.
    for (std::size_t i = Net::EquipmentStatePacket::weapon_kind.offset; i < p.bytes.size(); ++i) p.bytes[i] = 0;
}

// Step 4: the torch in hand with the weapon put away.
void torch_put_away(EquipmentEvaluation& out, const ItemCounts& inventory, std::string_view equipped_code) {
    // Putting the torch away brings back the weapon that was equipped before it, since accepting a
    // torch leaves the equipped code alone. Without such a weapon in the inventory the cleared
    // packet is accepted as empty hands. Either way equipped_changed stays false and the session's
    // weapon key is not written.
    const WeaponRecord equipped = weapon_by_code(equipped_code);
    clear_weapon_fields(out.packet);
    if (is_table_weapon(equipped) && player_has_item(inventory, equipped.code)) {
        out.result = kEquipmentCorrected;
        out.equipped_code = std::string(equipped.code);
        out.packet.set(Net::EquipmentStatePacket::item_id, wire_id(equipped.code));
        out.packet.set(Net::EquipmentStatePacket::equipped_kind, equipped.kind);
        out.packet.set(Net::EquipmentStatePacket::flags, kFlagWeaponEquipped);
    } else {
        out.result = kEquipmentAccepted;
    }
}

// The limit is kept per session, so one client's stream of refused requests does not use up the
// log lines of another.
bool log_reject_now(PlayerSession& session, std::uint64_t now) {
    return session.equipment_reject_log.take(now, kRejectLogWindowMs, 1);
}

// Null when the argument is not text. The index is not checked here, so the event must already
// carry that many arguments.
const std::string* text_argument(const Net::ClientEvent& event, std::size_t index) {
    return event.arguments[index].if_string();
}

}  // namespace

// The torch is tested before the tables because it needs its own record with secondary 0; a table
// match would give it 1. A ranged row adds its crossbow value to the bow kind, 7 + 0 for a bow and
// 7 + 1 for a crossbow.
WeaponRecord weapon_by_code(std::string_view code) {
    if (code == kTorchCode) return WeaponRecord{kTorchCode, kWeaponKindMace, 0, true};
    if (const RangedWeaponRow* row = find_ranged_weapon(code)) {
        return WeaponRecord{row->code, static_cast<std::uint8_t>(kWeaponKindBow + row->crossbow), 1, true};
    }
    if (const MeleeWeaponRow* row = find_melee_weapon(code))
        return WeaponRecord{row->code, melee_kind_of_code(row->code), 1, true};
    for (const SpellCodeRow& row : spell_code_table()) {
        if (row.code == code) return WeaponRecord{row.code, kWeaponKindMagic, 1, true};
    }
    return {};
}

// Unlike weapon_by_code, this has no case for the torch and does not look at spells, so a spell
// code found in neither weapon table gives 0.
std::uint8_t weapon_kind_of_item(std::string_view code) {
    if (const RangedWeaponRow* row = find_ranged_weapon(code))
        return static_cast<std::uint8_t>(kWeaponKindBow + row->crossbow);
    if (find_melee_weapon(code) != nullptr) return melee_kind_of_code(code);
    return 0;
}

// An unknown readback holds nothing, not even empty hands, so a clear cannot be confirmed by a
// client whose state is invalid or whose character is dead. A code that is not in the ranged table
// is compared with the melee hand.
bool weapon_state_holds(const State& state, std::string_view code) {
    if (state.known != 1) return false;
    if (code.empty()) return state.melee_code.empty() && state.ranged_code.empty();
    return find_ranged_weapon(code) != nullptr ? state.ranged_code == code : state.melee_code == code;
}

void erase_pending_control_request(State& state, const PendingControlRequest& request) {
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
        // Matched by address, so the argument must refer to an element of this list; a copy of a
        // request removes nothing. The reference is no longer usable once the element is erased.
        if (&*it == &request) {
            state.pending.erase(it);
            return;
        }
    }
}

// Changes nothing unless it returns true. The request itself stays in the list, and the caller
// erases it after queuing its result.
bool accept_weapon_clear_commit(State& state, std::int64_t request_id, bool commit_ok, std::uint32_t life_revision,
                                bool alive_now, std::uint64_t now, std::string& equipped_code,
                                Net::EquipmentStatePacket& stored_equipment) {
    if (!commit_ok || request_id == 0) return false;
    const PendingControlRequest* request = nullptr;
    for (const PendingControlRequest& pending : state.pending) {
        if (pending.request_id == request_id) request = &pending;
    }
    // An empty item code marks a request to clear; a confirmed request for a weapon ends here with
    // false.
    if (request == nullptr || !request->item_code.empty() ||
        !request->commit_allowed(state, life_revision, alive_now, now)) {
        return false;
    }
    equipped_code.clear();
    clear_weapon_fields(stored_equipment);
    // Stamped after the wipe. The fresh time lets current_weapon_mode take the emptied image as
    // newer than the last life change and than an earlier spell pose.
    stored_equipment.set(Net::EquipmentStatePacket::server_time_ms, now);
    return true;
}

// Works on copies and touches no session, so the caller decides what to store. The result starts
// as rejected, and each path that does not set it is a refusal.
EquipmentEvaluation evaluate_equipment_request(const ItemCounts& inventory, std::string_view equipped_code,
                                               const Net::EquipmentStatePacket& request) {
    EquipmentEvaluation out;
    out.packet = request;
    out.equipped_code = std::string(equipped_code);
    const std::uint8_t weapon_kind = request.get(Net::EquipmentStatePacket::weapon_kind);
    const std::uint8_t equipped_kind = request.get(Net::EquipmentStatePacket::equipped_kind);
    const std::uint16_t flags = request.get(Net::EquipmentStatePacket::flags);
    const std::uint32_t item_id = request.get(Net::EquipmentStatePacket::item_id);
    // The equipped kind wins over the kind in hand: equipped 3 with hands 9 gives 3, equipped 0
    // with hands 7 gives 7.
    const std::uint8_t eff = equipped_kind != 0 ? equipped_kind : weapon_kind;
    const bool weapon_out = (flags & kFlagWeaponOut) != 0;
    const WeaponRecord claimed = weapon_by_id(item_id);

    // A request without the equipped flag is accepted as it stands if the server has no weapon on
    // record either. If it has one, the request is corrected or refused, so an equipment packet
    // cannot unequip a weapon; in this code that takes a confirmed clear request.
    if ((flags & kFlagWeaponEquipped) == 0) {
        if (equipped_code.empty() && item_id == 0 && equipped_kind == 0 &&
            (weapon_kind == 0 || (weapon_kind == kWeaponKindMagic && weapon_out))) {
            out.result = kEquipmentAccepted;
            return out;
        }
        correct_to_equipped(out, inventory, equipped_code, eff);
        return out;
    }
    const bool owned = claimed.found && player_has_item(inventory, claimed.code);
    const bool torch = claimed.found && claimed.secondary == 0;
    // The torch is claimed as equipped but nothing is out. This has to come before the general
    // acceptance, which turns down a torch that is not in hand.
    if (torch && owned && !weapon_out && eff == claimed.kind && (weapon_kind == 0 || weapon_kind == eff)) {
        torch_put_away(out, inventory, equipped_code);
        return out;
    }
    const bool hands_fit = weapon_kind == 0 || weapon_kind == kWeaponKindMagic || weapon_kind == claimed.kind;
    // A torch is acceptable only while it is held out; other weapons may also be equipped with the
    // hands empty or casting.
    const bool torch_fits = !torch || (weapon_kind == claimed.kind && weapon_out);
    if (owned && eff == claimed.kind && hands_fit && torch_fits) {
        out.result = kEquipmentAccepted;
        out.equipped_code = std::string(claimed.code);
        // A torch does not replace the equipped code, so the real weapon is still known when the
        // torch is put away.
        out.equipped_changed = !torch && claimed.code != equipped_code;
        return out;
    }
    correct_to_equipped(out, inventory, equipped_code, eff);
    return out;
}

void send_equipment_state(PlayerSessionMap& sessions, const PlayerSession& sender,
                          const Net::EquipmentStatePacket& packet) {
    send_to_viewers(sessions, sender, packet);
}

void queue_player_control_event(WeaponResultQueue& queue, std::uint32_t player_id, const PendingControlRequest& request,
                                bool success, std::string_view reason) {
    // Both callers discard the request after this call, so a result dropped here is not delivered
    // later.
    if (queue.size() >= kWeaponResultQueueLimit) return;
    queue.push_back(WeaponChangeResult{request.owner_resource,
                                       {ScriptValue::from_integer(player_id),
                                        ScriptValue::from_string(request.item_code.empty() ? std::string("none")
                                                                                           : request.item_code),
                                        ScriptValue::from_bool(success), ScriptValue::from_string(std::string(reason)),
                                        ScriptValue::from_integer(request.request_id)}});
}

// The names are indexed by the kWeaponMode codes, so the two orders must stay the same: 3 gives
// "bow", and 6 gives an empty name.
std::string_view weapon_mode_name(std::uint32_t mode) {
    static constexpr std::string_view kNames[] = {"none", "fist", "melee", "bow", "crossbow", "magic"};
    return mode < std::size(kNames) ? kNames[mode] : std::string_view{};
}

// Weighs the spell pose against the equipment image by their times. With a life change at 1000, a
// ready pose at 1500 and equipment at 1400, the answer is magic; equipment at 1600 with nothing
// out gives none. An empty result means the inputs do not tell, and the caller keeps the mode it
// recorded.
std::optional<std::uint32_t> current_weapon_mode(const EquipmentServices& services, const PlayerSession& session) {
    if (!alive(session)) return kWeaponModeNone;
    const std::uint64_t life_changed = life_changed_ms(session);
    std::optional<MagicPoseView> pose = services.magic_pose ? services.magic_pose(session.player_id) : std::nullopt;
    // A pose counts if it is not older than the last life change, has both ready bits and names a
    // spell. Otherwise a pose from before a death would still read as magic after it.
    if (pose && (pose->time_ms < life_changed || (pose->flags & 3u) != 3u || pose->spell == 0)) pose.reset();
    const Net::EquipmentStatePacket& equipment = session.state_images.equipment;
    const std::uint64_t equipment_ms = equipment.get(Net::EquipmentStatePacket::server_time_ms);
    // Equipment from before the last life change describes the character's earlier life and is
    // ignored.
    const bool usable = session.state_images.has_equipment && equipment_ms >= life_changed;
    if (pose && (!usable || equipment_ms < pose->time_ms)) return kWeaponModeMagic;
    if (!usable) return std::nullopt;
    if ((equipment.get(Net::EquipmentStatePacket::flags) & kFlagWeaponOut) == 0) return kWeaponModeNone;
    const std::uint8_t kind = equipment.get(Net::EquipmentStatePacket::weapon_kind);
    if (kind == 0) return kWeaponModeFist;
    if (kind <= 6) return kWeaponModeMelee;
    if (kind == kWeaponKindBow) return kWeaponModeBow;
    if (kind == kWeaponKindBow + 1) return kWeaponModeCrossbow;
    // Magic in the hands needs a ready pose to back it; without one the mode stays undecided.
    if (kind == kWeaponKindMagic && pose) return kWeaponModeMagic;
    return std::nullopt;
}

// The handler captures this object, which must therefore outlive the table's use of it.
void EquipmentControl::install(PacketHandlerTable& receive_path) {
    receive_path.set_handler(Net::EquipmentStatePacket::kType,
                             typed_handler<Net::EquipmentStatePacket>(
                                 [this](const PacketContext& context, const Net::EquipmentStatePacket& packet) {
                                     handle_equipment_state(context.session, packet, context.now_ms);
                                 }));
}

void EquipmentControl::handle_equipment_state(PlayerSession& session, const Net::EquipmentStatePacket& packet,
                                              std::uint64_t now) {
    const std::uint32_t sequence = packet.get(Net::EquipmentStatePacket::sequence);
    // Repeated and late packets are dropped: after sequence 41, another 41 is ignored and 42 is
    // handled. A malformed packet does not consume its number.
    if (sequence <= session.packet_sequences.equipment || !well_formed(packet)) return;
    // A refused request still consumes its sequence.
    session.packet_sequences.equipment = sequence;
    EquipmentEvaluation evaluation = evaluate_equipment_request(session.inventory, session.weapon_key, packet);
    // Taken from the evaluated packet, so the requirements are also checked for a weapon that a
    // correction put in.
    const bool equipped = (evaluation.packet.get(Net::EquipmentStatePacket::flags) & kFlagWeaponEquipped) != 0;
    if (evaluation.result == kEquipmentRejected ||
        (equipped &&
         !player_meets_item_requirements(session, evaluation.packet.get(Net::EquipmentStatePacket::item_id)))) {
        if (log_reject_now(session, now)) {
            log_to_stdout("EQUIPMENT_REJECT player=%u item=%u weapon=%u equipped=%u key=%s\n", session.player_id,
                          packet.get(Net::EquipmentStatePacket::item_id),
                          packet.get(Net::EquipmentStatePacket::weapon_kind),
                          packet.get(Net::EquipmentStatePacket::equipped_kind), session.weapon_key.c_str());
        }
        return;
    }
    Net::EquipmentStatePacket& stored = session.state_images.equipment;
    stored = evaluation.packet;
    // The player id, time and kind value are the server's own, so the viewers never get the
    // client's values for them.
    stored.set(Net::EquipmentStatePacket::player_id, session.player_id);
    stored.set(Net::EquipmentStatePacket::server_time_ms, now);
    stored.set(Net::EquipmentStatePacket::kind_value,
               kind_value_of(stored.get(Net::EquipmentStatePacket::weapon_kind)));
    // Corrections and torches leave equipped_changed false and so keep the key as it is.
    if (evaluation.equipped_changed) session.weapon_key = std::move(evaluation.equipped_code);
    session.state_images.has_equipment = true;
    // The mark follows the writes and tells the next mode sweep to look at this player; without it
    // the change would wait for the backstop pass.
    session.mark_weapon_mode();
    send_equipment_state(services_.sessions, session, stored);
    if (services_.ranged_weapon_input) services_.ranged_weapon_input(session.player_id, stored, now);
}

// First records what the client's hands hold, then settles the request it answers, if there is
// one. All arguments and both item codes are checked before the first write, so a bad report
// changes nothing.
void EquipmentControl::handle_weapon_report(PlayerSession& session, const Net::ClientEvent& event, std::uint64_t now) {
    const std::int64_t* request_id = event.arguments[0].if_integer();
    const bool* accepted = event.arguments[1].if_boolean();
    const std::string* reason = text_argument(event, 2);
    const bool* valid = event.arguments[3].if_boolean();
    const std::string* melee = text_argument(event, 4);
    const std::string* ranged = text_argument(event, 5);
    if (request_id == nullptr || *request_id < 0 || accepted == nullptr || reason == nullptr ||
        reason->size() > kMaxReportReasonBytes || valid == nullptr || melee == nullptr || ranged == nullptr) {
        return;
    }
    // A reported weapon must be in the table for its hand and in the inventory; an empty code
    // means that hand is empty.
    if (!melee->empty() && (find_melee_weapon(*melee) == nullptr || !player_has_item(session.inventory, *melee)))
        return;
    if (!ranged->empty() && (find_ranged_weapon(*ranged) == nullptr || !player_has_item(session.inventory, *ranged))) {
        return;
    }
    State& state = session.weapon_control;
    session.weapon_report_sequence = event.sequence;
    state.reported = 1;
    // A dead character's report is still recorded but does not count as known, so it cannot
    // confirm a request.
    state.known = *valid && alive(session) ? 1 : 0;
    state.melee_code = *melee;
    state.ranged_code = *ranged;
    state.report_time_ms = now;

    // Request id 0 is a report that answers no request, and it ends once the state is recorded.
    if (*request_id < 1) return;
    PendingControlRequest* found = nullptr;
    for (PendingControlRequest& pending : state.pending) {
        if (pending.request_id == *request_id) found = &pending;
    }
    if (found == nullptr) return;
    // A copy, because the result and the erase below still need its fields after hooks have run
    // that could change the pending list.
    const PendingControlRequest request = *found;
    const std::uint32_t revision = life_revision(session);
    // Judged against the state written above, so the readback has to be stored first. The client's
    // own "accepted" is not enough: the reported hands must match the request.
    const bool commit_ok = *accepted && request.commit_allowed(state, revision, alive(session), now);
    Net::EquipmentStatePacket& stored = session.state_images.equipment;
    if (accept_weapon_clear_commit(state, request.request_id, commit_ok, revision, alive(session), now,
                                   session.weapon_key, stored)) {
        session.mark_weapon_mode();
        log_to_stdout("WEAPON_CLEAR_COMMIT player=%u request=%llu equipmentSequence=%u\n", session.player_id,
                      static_cast<unsigned long long>(request.request_id),
                      stored.get(Net::EquipmentStatePacket::sequence));
    }
    std::string result_reason;
    if (commit_ok) {
        // A confirmed melee request leaves the ranged mode alone. For a ranged weapon or a clear,
        // the hook gets the ranged weapon now reported, or kind 0 and id 0 when there is none.
        if (find_melee_weapon(request.item_code) == nullptr && services_.ranged_weapon_mode) {
            const RangedWeaponRow* row = find_ranged_weapon(state.ranged_code);
            services_.ranged_weapon_mode(session.player_id,
                                         row != nullptr ? static_cast<std::uint8_t>(kWeaponKindBow + row->crossbow) : 0,
                                         row != nullptr ? wire_id(row->code) : 0, now);
        }
        result_reason = "confirmed";
    } else {
        // A client that declined has its own reason passed on; one that accepted but failed the
        // check gets the fixed reason. In both cases the request is settled and removed, with no
        // second try.
        result_reason = !*accepted ? *reason : std::string("invalid-or-stale-readback");
    }
    queue_player_control_event(results_, session.player_id, request, commit_ok, result_reason);
    // The pending element is looked up again because the erase needs a reference into the list and
    // not the copy. The loop must stop right after it, as erasing invalidates its iterators.
    for (const PendingControlRequest& pending : state.pending) {
        if (pending.request_id == request.request_id) {
            erase_pending_control_request(state, pending);
            break;
        }
    }
}

void EquipmentControl::expire_weapon_control_requests(std::uint64_t now) {
    // The walk raises nothing itself (the results wait in their queue), so what it leaves
    // waiting is all that can wait until the next request is noted.
    if (!requests_may_wait_) return;
    bool left_waiting = false;
    for (PlayerSession& session : services_.sessions) {
        std::vector<PendingControlRequest>& pending = session.weapon_control.pending;
        if (pending.empty()) continue;
        const bool is_alive = alive(session);
        const std::uint32_t revision = life_revision(session);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            PendingControlRequest& request = pending[i];
            const char* reason = nullptr;
            if (!is_alive || request.life_state_revision != revision) {
                // The first comparison guards the unsigned subtraction: a creation time later than
                // now would wrap to a huge age and expire the request at once.
                reason = "character-changed-or-not-alive";
            } else if (now >= request.created_ms && now - request.created_ms >= WeaponControl::kRequestLifetimeMs) {
                reason = "client-confirmation-timeout";
            }
            if (reason != nullptr) {
                queue_player_control_event(results_, session.player_id, request, false, reason);
            } else {
                // Closes the gaps in place and keeps the order: of three requests whose second
                // expires, the first stays, the third moves to index 1 and the list is cut to two.
                // The test avoids moving an element onto itself.
                if (kept != i) pending[kept] = std::move(request);
                ++kept;
            }
        }
        pending.resize(kept);
        left_waiting |= kept != 0;
    }
    requests_may_wait_ = left_waiting;
}

// Delivers a bounded number per pass, so a full queue of 4096 takes 64 passes at 64 each.
void EquipmentControl::deliver_weapon_change_results() {
    for (std::size_t n = 0; n < kWeaponResultsPerPass && !results_.empty(); ++n) {
        // Taken out of the queue before the event runs, because a script may queue new results or
        // have results removed while it handles this one.
        const WeaponChangeResult result = std::move(results_.front());
        results_.pop_front();
        if (services_.trigger_resource_event) {
            services_.trigger_resource_event(result.resource, "onPlayerWeaponChangeResult", result.arguments);
        }
    }
}

// The walk flag is left as it is; if nothing waits any more, the next expiry walk clears it.
void EquipmentControl::remove_resource_requests(const std::string& resource) {
    for (PlayerSession& session : services_.sessions) {
        std::erase_if(session.weapon_control.pending,
                      [&resource](const PendingControlRequest& request) { return request.owner_resource == resource; });
    }
    std::erase_if(results_, [&resource](const WeaponChangeResult& result) { return result.resource == resource; });
}

void EquipmentControl::track_weapon_modes(std::uint64_t now) {
    std::vector<ScriptValueList> changes;
    bool all_changed = false;
    if (services_.take_magic_pose_changes) {
        all_changed = services_.take_magic_pose_changes(magic_pose_changes_);
    } else {
        // The list is a reused member, so without a source it is emptied to keep old entries from
        // being swept again.
        magic_pose_changes_.clear();
    }
    const auto track = [this, &changes](PlayerSession& session) {
        if (!session.joined || session.quitting) return false;
        const std::optional<std::uint32_t> mode = current_weapon_mode(services_, session);
        if (!mode) return false;
        WeaponMode& recorded = session.weapon_mode;
        // The first mode recorded for a player raises no event, as there is no earlier mode to
        // report.
        if (recorded.recorded && recorded.code != *mode) {
            changes.push_back({ScriptValue::from_integer(session.player_id),
                               ScriptValue::from_string(std::string(weapon_mode_name(recorded.code))),
                               ScriptValue::from_string(std::string(weapon_mode_name(*mode)))});
        }
        recorded.code = *mode;
        recorded.recorded = true;
        return false;  // unchanged inputs give the same mode: nothing to look at until a write
    };
    // An unmarked player's mode must be unknown or the recorded one.
    const auto unmarked_due = [this](const PlayerSession& session) -> const char* {
        if (!session.joined || session.quitting) return nullptr;
        const std::optional<std::uint32_t> mode = current_weapon_mode(services_, session);
        const bool same = !mode || (session.weapon_mode.recorded && session.weapon_mode.code == *mode);
        return same ? nullptr : "weapon_mode";
    };
    sweep_pose_refresh(services_.sessions, PoseSweep{.kind = PoseRefreshKind::weapon_mode,
                                                     .now_ms = now,
                                                     .changed_players = magic_pose_changes_,
                                                     .all_changed = all_changed,
                                                     .refresh = track,
                                                     .due_input = unmarked_due});
    // Events go out after the sweep, so scripts do not run while it walks the sessions. Without a
    // hook the modes are still recorded and the changes are dropped.
    if (!services_.trigger_server_event) return;
    for (const ScriptValueList& arguments : changes)
        services_.trigger_server_event("onPlayerWeaponModeChange", arguments);
}

}  // namespace QELMP::Server

namespace QELMP::WeaponControl {

// The time window includes its start and excludes its end: a request made at 1000 with a lifetime
// L can commit up to 1000 + L - 1, and from 1000 + L the expiry walk drops it. The life revision
// must be the one noted in the request, so a death and revival in between voids it.
bool PendingControlRequest::commit_allowed(const State& state, std::uint32_t life_revision, bool alive,
                                           std::uint64_t now) const {
    return alive && life_state_revision == life_revision && created_ms <= now &&
           now < created_ms + kRequestLifetimeMs && Server::weapon_state_holds(state, item_code);
}

}  // namespace QELMP::WeaponControl
