#pragma once
// The server's authority over bows and crossbows: one ranged record per actor (players by player
// id, NPCs by NPC id) with its pose, weapon, ammunition, draw state and timers and the aim of its
// current draw, and every live arrow and bolt. Like every world system it sends nothing: each
// operation returns the packets to send as an ordered list of results, each naming who receives
// it; the gameplay code sends them and raises the script events. Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/config/ServerConfig.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/RangedRecords.h"
#include "world/collision/ActorCapsule.h"
#include "world/collision/MonsterProjectileHit.h"
#include "world/collision/ProjectileContact.h"

namespace QELMP::Server {

class ItemTypeRegistry;

// Weapon modes, which are also the ammunition kinds.
inline constexpr std::uint8_t kRangedModeNone = 0;
inline constexpr std::uint8_t kRangedModeBow = 7;
inline constexpr std::uint8_t kRangedModeCrossbow = 8;
inline constexpr std::uint8_t kRangedAmmoArrows = kRangedModeBow;
inline constexpr std::uint8_t kRangedAmmoBolts = kRangedModeCrossbow;

// The wire ids of "arrow" and "bolt".
inline constexpr std::uint32_t kArrowItemId = 0x84542686u;
inline constexpr std::uint32_t kBoltItemId = 0xCE96DD46u;

// Weapon flags of a record.
inline constexpr std::uint16_t kRangedWeaponEquipped = 4;
inline constexpr std::uint16_t kRangedWeaponDrawn = 2;  // the bit of "drawn"
inline constexpr std::uint16_t kRangedWeaponEquippedAndDrawn = 7;

// Draw states; the values are the request kinds of the shot requests.
namespace DrawState {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kReady = 1;
inline constexpr std::uint8_t kDrawn = 2;
inline constexpr std::uint8_t kFire = 10;
inline constexpr std::uint8_t kFireAnyStrength = 11;
inline constexpr std::uint8_t kRecovery = 12;
inline constexpr std::uint8_t kReloadStart = 13;
inline constexpr std::uint8_t kReloading = 14;
inline constexpr std::uint8_t kLoaded = 15;
inline constexpr std::uint8_t kReset = 16;
inline constexpr std::uint8_t kPutAway = 17;
}  // namespace DrawState

// Status byte of a type 41.
inline constexpr std::uint8_t kRangedStatusAccepted = 1;
inline constexpr std::uint8_t kRangedStatusRejected = 2;
inline constexpr std::uint8_t kRangedStatusCompleted = 3;

// Rejection reasons of shot requests.
namespace RangedReject {
inline constexpr std::uint8_t kDisabled = 1;
inline constexpr std::uint8_t kWrongActor = 2;
inline constexpr std::uint8_t kStaleSequence = 3;
inline constexpr std::uint8_t kNoWeaponMode = 4;
inline constexpr std::uint8_t kModeMismatch = 5;
inline constexpr std::uint8_t kNotDrawn = 6;
inline constexpr std::uint8_t kInvalidKind = 7;
inline constexpr std::uint8_t kInvalidShotId = 8;
inline constexpr std::uint8_t kTooEarly = 9;
inline constexpr std::uint8_t kInvalidOrigin = 10;
inline constexpr std::uint8_t kInvalidDirection = 11;
inline constexpr std::uint8_t kStalePose = 14;
inline constexpr std::uint8_t kNoAmmunition = 15;
inline constexpr std::uint8_t kNotLoaded = 16;
inline constexpr std::uint8_t kDrawTooShort = 17;
inline constexpr std::uint8_t kReloadUnfinished = 18;
}  // namespace RangedReject

// Removal reasons of type 45.
inline constexpr std::uint8_t kRangedRemoveImpact = 1;
inline constexpr std::uint8_t kRangedRemoveExpired = 2;
inline constexpr std::uint8_t kRangedRemoveOutOfRange = 3;
inline constexpr std::uint8_t kRangedRemoveOwnerRemoved = 4;

// Who receives a result.
inline constexpr std::uint8_t kRangedAudienceActor = 0;    // the actor's player alone
inline constexpr std::uint8_t kRangedAudienceViewers = 1;  // its viewers, not the actor
inline constexpr std::uint8_t kRangedAudienceActorAndViewers = 2;
inline constexpr std::uint8_t kRangedAudienceActorViewersOther = 3;  // and the player named by other id

struct RangedActorPose {
    std::uint32_t actor_id = 0;
    std::uint64_t time_ms = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f, yaw = 0.0f;
    float health = 40.0f;
    float max_health = 40.0f;
    float dexterity = 0.0f;
    float point_protection = 0.0f;
    std::uint8_t bow_talent = 0;       // 0..2
    std::uint8_t crossbow_talent = 0;  // 0..2
    std::uint8_t server_driven = 0;    // 1 for NPC combatants
    std::uint32_t dimension = 0;
    float strength = 0.0f;
    std::array<float, 7> protections{};  // edge, blunt, point, fire, wind, ice, energy
};

struct RangedActor {
    std::uint32_t actor_id = 0;
    std::uint64_t created_ms = 0;
    // Taken anew (next_record_revision) at every change of the pose, its health or the previous
    // pose, at creation and at every hand-out of the record for change: the pose refresh
    // compares it.
    std::uint64_t revision = 0;
    RangedActorPose pose;
    bool pose_valid = false;
    RangedActorPose previous_pose;
    bool previous_valid = false;

    std::uint8_t weapon_mode = kRangedModeNone;
    std::uint32_t weapon_item = 0;
    std::uint32_t ammo_item = 0;
    std::uint16_t weapon_flags = 0;
    std::uint16_t arrows = 0;
    std::uint16_t bolts = 0;

    std::uint32_t equipment_sequence = 0;
    std::uint32_t shot_request_sequence = 0;
    std::uint32_t aim_sequence = 0;
    std::uint32_t projectile_input_sequence = 0;

    std::uint32_t draw_id = 0;
    std::uint32_t last_shot_id = 0;
    std::uint8_t draw_state = DrawState::kNone;
    std::uint64_t state_start_ms = 0;
    std::uint64_t state_end_ms = 0;  // 0: no timer
    std::uint64_t earliest_next_shot_ms = 0;
    std::uint64_t window_start_ms = 0;
    std::uint32_t window_shots = 0;
    std::uint8_t loaded = 0;  // a crossbow bolt is loaded

    std::array<float, 3> aim_origin{};
    std::array<float, 3> aim_direction{1.0f, 0.0f, 0.0f};
    float draw_strength = 0.0f;
    std::uint32_t aim_target = 0;

    bool drawn() const { return (weapon_flags & kRangedWeaponDrawn) != 0; }
    // The talent of the held weapon's mode: bow talent for 7, crossbow talent for 8, else 0.
    std::uint8_t talent() const;
    // Arrows for a bow, bolts for a crossbow, else 0.
    std::uint16_t ammo_count() const;
};

// One live arrow or bolt.
struct RangedProjectile {
    std::uint32_t dimension = 0;
    std::uint32_t projectile_id = 0;
    std::uint32_t owner_id = 0;
    std::uint32_t draw_id = 0;
    std::uint32_t shot_id = 0;
    std::uint8_t mode = kRangedModeBow;
    std::uint8_t talent = 0;
    std::uint32_t weapon_item = 0;
    std::uint32_t ammo_item = 0;
    std::array<float, 3> start{};
    std::array<float, 3> position{};
    std::array<float, 3> velocity{};
    float gravity = 0.0f;
    float radius = 0.0f;
    float range = 0.0f;
    float damage = 0.0f;
    std::array<float, 7> typed_damage{};
    std::uint8_t typed = 0;
    std::uint32_t seed = 0;
    std::uint64_t created_ms = 0;
    std::uint64_t expiry_ms = 0;
    std::uint64_t last_step_ms = 0;
    std::uint64_t last_sync_ms = 0;
    std::uint32_t update_sequence = 0;
};

using RangedPacket =
    std::variant<Net::RangedActorStatePacket, Net::RangedProjectilePacket, Net::RangedProjectileUpdatePacket,
                 Net::RangedProjectileRemovePacket, Net::RangedProjectileImpactPacket, Net::RangedWeaponStatePacket>;

struct RangedResult {
    std::uint8_t audience = kRangedAudienceActor;
    std::uint32_t actor_id = 0;
    std::uint32_t other_id = 0;
    std::uint8_t channel = Net::kChannelReliable;  // also the ENet packet flags
    RangedPacket packet;
    std::optional<std::uint32_t> dimension;  // set: only players in it receive the result
};

using RangedResults = std::vector<RangedResult>;

// The flags of the weapon packets: 0x80 always, 0x01 a ranged mode, 0x02 drawn, 0x04 aiming,
// 0x08 loaded, 0x20 an aim target.
std::uint16_t ranged_state_flags(const RangedActor& actor);
// The timer a request kind starts, in ms (0 for none).
std::uint64_t draw_state_duration(std::uint8_t kind, std::uint8_t mode, std::uint8_t talent);

// What one shot does: the untyped damage, or with `typed` the seven components whose sum is the
// damage.
struct RangedShotDamage {
    float damage = 0.0f;
    std::array<float, 7> typed_damage{};
    bool typed = false;
};
RangedShotDamage ranged_shot_damage(const ItemTypeRegistry* registry, std::uint8_t mode, std::uint32_t weapon_item,
                                    std::uint32_t ammo_item, std::uint8_t talent, float dexterity, float draw_strength);

class RangedReplication {
public:
    using LineOfSightTest = ProjectileSegmentTest;

    RangedReplication();
    ~RangedReplication();
    RangedReplication(const RangedReplication&) = delete;
    RangedReplication& operator=(const RangedReplication&) = delete;

    void init(RangedConfig config);
    // Weapon requirements and weapon and ammunition stats; null: none apply.
    void set_item_types(const ItemTypeRegistry* registry);
    // True when the segment is clear; only NPC-owned projectiles are clipped by it.
    void set_ranged_line_of_sight_test(LineOfSightTest test);

    bool enabled() const;
    const RangedConfig& config() const;
    std::size_t projectile_count() const;

    // Records live from their first use until remove_actor.
    RangedActor& ensure_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    void add_actor(std::uint32_t actor_id, std::uint64_t now_ms);  // actor 0 is ignored
    // Type 45 (reason 4) for each live projectile of the actor, then the record goes.
    RangedResults remove_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    // The actor's projectiles end (reason 4), an open draw is reported reset, and the record
    // starts over in the new dimension without its draw.
    RangedResults change_dimension(std::uint32_t actor_id, std::uint32_t new_dimension, std::uint64_t now_ms);
    bool has_actor(std::uint32_t actor_id) const;
    std::size_t actor_count() const;
    const RangedActor* find_actor(std::uint32_t actor_id) const;

    // Poses with non-finite or out-of-range values are ignored.
    void update_actor_pose(const RangedActorPose& pose);
    // The record's revision (see RangedActor); 0 when there is no record.
    std::uint64_t actor_revision(std::uint32_t actor_id) const;
    // The ids of the records whose revision changed since the last take (see ChangedRecords).
    // `out` is replaced; true when too many went unread, and any record may have changed.
    bool take_changed_actors(std::vector<std::uint32_t>& out);

    // Arrows (mode 7) or bolts (mode 8); false for actor 0 and other modes.
    bool set_ammo(std::uint32_t actor_id, std::uint8_t mode, std::uint16_t count);
    std::optional<std::uint16_t> ammo(std::uint32_t actor_id, std::uint8_t mode) const;

    // An accepted equipment state (type 9) of a player, or an NPC's.
    RangedResults handle_weapon_input(std::uint32_t actor_id, const Net::EquipmentStatePacket& packet,
                                      std::uint64_t now_ms);
    RangedResults set_weapon_state(std::uint32_t actor_id, std::uint8_t mode, std::uint32_t weapon_item, bool drawn,
                                   std::uint64_t now_ms);
    // The weapon the weapon control confirmed: mode 7 or 8 with its item, or 0 and 0 for none.
    RangedResults handle_weapon_mode(std::uint32_t actor_id, std::uint8_t mode, std::uint32_t weapon_item,
                                     std::uint64_t now_ms);

    std::optional<Net::RangedActorStatePacket> build_actor_state_packet(std::uint32_t actor_id,
                                                                        std::uint64_t now_ms) const;
    std::optional<Net::RangedWeaponStatePacket> build_weapon_state_packet(std::uint32_t actor_id,
                                                                          std::uint64_t now_ms) const;
    // The owner's live arrows and bolts that have not expired.
    std::vector<Net::RangedProjectilePacket> build_projectile_snapshot(std::uint32_t owner_id,
                                                                       std::uint64_t now_ms) const;

    RangedResults handle_shot_request(std::uint32_t actor_id, const Net::RangedShotRequestPacket& request,
                                      std::uint64_t now_ms);
    void handle_aim_input(std::uint32_t actor_id, const Net::RangedAimPacket& packet, std::uint64_t now_ms);
    RangedResults handle_projectile_input(std::uint32_t actor_id, const Net::RangedProjectileInputPacket& packet,
                                          std::uint64_t now_ms);

    // The step of every main-loop pass: the draw timers, then every arrow and bolt flies, strikes
    // or ends.
    RangedResults update(std::uint64_t now_ms, const ActorCapsule* capsules, std::size_t count);
    // The first-contact search of an NPC's arrow or bolt over a step from (from) to where it is
    // now; nothing for a player's.
    std::optional<ProjectileContactTarget> find_first_contact_target(std::uint32_t projectile_id, float from_x,
                                                                     float from_y, float from_z,
                                                                     const ActorCapsule* capsules, std::size_t count,
                                                                     std::uint64_t now_ms);
    std::vector<MonsterProjectileHit> take_hits();

    struct Impl;

private:
    // A fire request that passed its checks: the arrow or bolt leaves.
    RangedResults shoot(RangedActor& actor, std::uint32_t shot_id, std::uint64_t now_ms);

    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
