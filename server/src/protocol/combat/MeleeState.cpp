/*
 * Reads combat facts from the packets stored in a player's session and hands them on as small
 * plain structs. The swing and weapon readers return nothing until the matching packet is stored.
 * Nothing here changes the session, and the time tests use the clock value the caller passes in.
 */
#include "protocol/combat/MeleeState.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"

namespace QELMP::Server {

namespace {}  // namespace

std::optional<SwingSlot> swing_slot(const PlayerSession& session) {
    const StateImages& images = session.state_images;
    if (!images.has_attack_interaction) return std::nullopt;
    const Net::InteractionStatePacket& p = images.attack_interaction;
    return SwingSlot{p.get(Net::InteractionStatePacket::sequence), p.get(Net::InteractionStatePacket::start_time_ms),
                     p.get(Net::InteractionStatePacket::kind), p.get(Net::InteractionStatePacket::state),
                     p.get(Net::InteractionStatePacket::sub_kind)};
}

// A returned value does not mean that a weapon is held: the stored kind can be 0 for fists, so
// callers test the kind as well.
std::optional<HeldWeapon> held_weapon(const PlayerSession& session) {
    const StateImages& images = session.state_images;
    if (!images.has_equipment) return std::nullopt;
    const Net::EquipmentStatePacket& p = images.equipment;
    return HeldWeapon{p.get(Net::EquipmentStatePacket::weapon_kind), p.get(Net::EquipmentStatePacket::flags),
                      p.get(Net::EquipmentStatePacket::item_id)};
}

Pose snapshot_pose(const PlayerSession& session) {
    const Net::PlayerMovementPacket& s = session.snapshot;
    return Pose{s.get(Net::PlayerMovementPacket::x), s.get(Net::PlayerMovementPacket::y),
                s.get(Net::PlayerMovementPacket::z), s.get(Net::PlayerMovementPacket::yaw)};
}

bool snapshot_fresh(const PlayerSession& session, std::uint64_t now) {
    // The test against now stands ahead of the unsigned subtraction, so the age cannot wrap around
    // for a later snapshot.
    return session.has_snapshot && session.snapshot_ms <= now && now - session.snapshot_ms <= kMaxMeleeSnapshotAgeMs;
}

bool in_hit_stun(const PlayerSession& session, std::uint64_t now) {
    // The end is exclusive: at exactly hit_stun_until_ms the stun is over, and a stored 0 means
    // none.
    return now < session.interaction_state.hit_stun_until_ms;
}

double melee_reach(std::uint8_t weapon_kind) {
    switch (weapon_kind) {
        case 0: return 145.0;
        case 1:
        case 3:
        case 5: return 205.0;
        case 2:
        case 4:
        case 6: return 235.0;
        default: return 0.0;
    }
}

}  // namespace QELMP::Server
