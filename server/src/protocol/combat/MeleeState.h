#pragma once
// What melee combat reads of a player's session: the melee swing slot (the last kind-3
// interaction), the weapon in hand (the stored equipment state), the movement snapshot's pose and
// the reach of each weapon kind. Main thread only.
#include <cstdint>
#include <optional>

#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

inline constexpr std::uint8_t kSwingInteractionKind = 3;
inline constexpr std::uint64_t kMaxSwingAgeMs = 2500;
inline constexpr std::uint64_t kMaxMeleeSnapshotAgeMs = 1000;
inline constexpr double kMeleeVerticalLimit = 150.0;
inline constexpr double kMeleeCloseRange = 70.0;  // no facing test this close

// Weapon kinds (equipment weapon_kind codes).
inline constexpr std::uint8_t kWeaponFists = 0;
inline constexpr std::uint8_t kWeaponBow = 7;
inline constexpr std::uint8_t kWeaponCrossbow = 8;
inline constexpr std::uint8_t kWeaponMagic = 9;

struct SwingSlot {
    std::uint32_t sequence = 0;
    std::uint64_t start_ms = 0;
    std::uint8_t kind = 0;
    std::uint8_t state = 0;
    std::uint8_t sub_kind = 0;  // the weapon kind the swing was made with

    // Kind 3 in state 3 or 4: a swing under way.
    bool swinging() const { return kind == kSwingInteractionKind && (state == 3 || state == 4); }
};

struct HeldWeapon {
    std::uint8_t kind = 0;
    std::uint16_t flags = 0;
    std::uint32_t item_id = 0;

    bool out() const { return (flags & 0x02) != 0; }
    bool two_handed() const { return kind == 2 || kind == 4 || kind == 6; }
};

struct Pose {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float yaw = 0.0f;  // degrees
};

std::optional<SwingSlot> swing_slot(const PlayerSession& session);
std::optional<HeldWeapon> held_weapon(const PlayerSession& session);
// The stored snapshot's position and yaw; the session must have one.
Pose snapshot_pose(const PlayerSession& session);
// The snapshot is set, not from the future and at most 1000 ms old.
bool snapshot_fresh(const PlayerSession& session, std::uint64_t now);
bool in_hit_stun(const PlayerSession& session, std::uint64_t now);

// Fists 145, one-handed 205, two-handed 235; bows, crossbows, magic and unknown kinds 0.
double melee_reach(std::uint8_t weapon_kind);

}  // namespace QELMP::Server
