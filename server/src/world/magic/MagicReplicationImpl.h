#pragma once
// The private state of the magic replication and the helpers its files share: the actor record,
// the live spell projectile and the packet builders.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/DenseIdIndex.h"
#include "protocol/packets/records/MagicRecords.h"
#include "world/collision/ProjectileContact.h"
#include "world/collision/RecordRevision.h"
#include "world/magic/MagicReplication.h"
#include "world/magic/SpellGeometry.h"

namespace QELMP::Server {

struct MagicActor {
    std::uint32_t actor_id = 0;
    // Taken anew (next_record_revision) at every change of the pose, its health, the mana, the
    // maximum mana or the circle, and at creation: the pose refresh compares it.
    std::uint64_t revision = 0;
    ActorPose pose;
    bool pose_valid = false;

    Net::SpellEquipPacket equip;
    bool has_equip = false;

    std::uint32_t last_equip_sequence = 0;
    std::uint32_t last_cast_sequence = 0;
    std::uint32_t last_aim_sequence = 0;
    std::uint32_t last_projectile_input_sequence = 0;
    std::uint16_t consumable_stock = 0;

    // The cast.
    std::uint32_t last_started_cast_id = 0;
    std::uint32_t active_cast_id = 0;
    Magic::SpellId cast_spell = 0;
    SpellDefinition definition;
    std::uint8_t cast_level = 1;
    std::uint8_t quick = 0;
    std::uint8_t phase = CastPhase::kNone;
    std::uint64_t cast_start_ms = 0;
    std::uint64_t phase_start_ms = 0;
    std::uint64_t phase_end_ms = 0;
    std::uint64_t cooldown_end_ms = 0;
    std::uint64_t rate_window_start_ms = 0;
    std::uint32_t rate_count = 0;
    std::uint32_t target_id = 0;
    Vec3 origin;
    Vec3 direction{1.0f, 0.0f, 0.0f};
    Vec3 aim;
    float charge = 0.0f;

    // A sustained effect (light) left by a release.
    Net::SpellCastStatePacket effect;
    bool effect_active = false;

    float mana = 100.0f;
    float max_mana = 100.0f;
    std::uint8_t circle = 6;
    std::uint64_t known_spells = 0;

    bool knows(Magic::SpellId spell) const {
        return spell >= 1 && spell <= 64 && (known_spells >> (spell - 1) & 1) != 0;
    }
};

struct SpellProjectile {
    std::uint32_t dimension = 0;
    std::uint32_t projectile_id = 0;
    std::uint32_t owner_id = 0;
    std::uint32_t cast_id = 0;
    Magic::SpellId spell = 0;
    std::uint8_t level = 1;
    std::uint8_t damage_type = 0;
    float damage = 0.0f;
    std::uint64_t lock_duration_ms = 0;
    float charge = 0.0f;
    std::uint8_t mode = 0;  // 0 plain, 1 cone, 2 ball
    std::uint32_t target_id = 0;
    Vec3 start;
    Vec3 position;
    Vec3 velocity;
    Vec3 direction;
    float radius = 0.0f;
    float client_radius = 0.0f;  // what clients are told (the ball's own figure)
    float cone_half_angle = 0.0f;
    float range = 0.0f;
    std::uint64_t created_ms = 0;
    std::uint64_t expiry_ms = 0;
    std::uint64_t last_step_ms = 0;
    std::uint64_t last_sync_ms = 0;
    std::uint32_t update_sequence = 0;
    std::uint8_t held = 0;
    bool stopped = false;  // an ice block that reached its range
    std::vector<std::uint32_t> actor_hits;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> capsule_hits;  // (id, kind)
};

// A projectile strikes each actor record and each capsule at most once, and at most this many.
inline constexpr std::size_t kProjectileHitListLimit = 128;

inline constexpr std::uint8_t kProjectileModePlain = 0;
inline constexpr std::uint8_t kProjectileModeCone = 1;
inline constexpr std::uint8_t kProjectileModeBall = 2;

using SpellStepTargets = ProjectileStepTargets<MagicActor>;

struct MagicReplication::Impl {
    MagicConfig config;
    const ItemTypeRegistry* item_types = nullptr;
    LineOfSightTest line_of_sight;
    std::unordered_map<std::uint32_t, MagicActor> actors;  // the order of every walk
    DenseIdIndex<MagicActor> actor_index;                  // the same records, by id
    std::unordered_map<std::uint32_t, SpellProjectile> projectiles;
    std::vector<MonsterProjectileHit> hits;
    std::uint32_t next_projectile_id = 1;
    std::uint64_t last_update_ms = 0;
    ChangedRecords changed;
    // The actors whose spell-equip state was written or removed (the weapon mode tracking's input).
    ChangedRecords equip_changed;

    // Every change of a record: a new revision, noted.
    void changed_record(MagicActor& actor) {
        actor.revision = next_record_revision();
        changed.note(actor.actor_id);
    }
    MagicActor& ensure_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    MagicActor* find(std::uint32_t actor_id);
    const MagicActor* find(std::uint32_t actor_id) const;
    std::uint32_t take_projectile_id();
    bool pose_fresh(const MagicActor& actor, std::uint64_t now_ms) const;
    // The type 25 results of the owner's projectiles, which are erased.
    void remove_projectiles_of(std::uint32_t owner_id, std::uint64_t now_ms, std::uint8_t reason, MagicResults& out);
    // A release's projectile and its type 23 result.
    void launch_projectile(const MagicActor& caster, std::uint64_t now_ms, MagicResults& out);
    // The cast phase rules of the step for one actor.
    void run_cast_timers(MagicActor& actor, std::uint64_t now_ms, MagicResults& out);
    SpellStepTargets targets;
    // The targets of this step; with `broad_phase` in their grids.
    void collect_targets(const ActorCapsule* capsules, std::size_t count, bool broad_phase);

    void step_projectiles(std::uint64_t now_ms, MagicResults& out);
    // The hits of one step from `before` to the projectile's position, among the candidates the
    // targets gathered. A plain projectile that strikes something ends: true, with its impact and
    // removal in `out`.
    bool test_plain_hits(SpellProjectile& p, const Vec3& before, std::uint64_t now_ms, MagicResults& out);
    void test_area_hits(SpellProjectile& p, const Vec3& before, std::uint64_t now_ms, MagicResults& out);
    std::optional<ProjectileContactTarget> first_contact(const SpellProjectile& p, const Vec3& before,
                                                         std::uint64_t now_ms) const;
    // An actor record that a projectile of another may strike now (dimension, pose, health).
    bool strikeable(const MagicActor& actor, const SpellProjectile& p, std::uint64_t now_ms) const;
    // The catalogue row of a live projectile's spell, without the rune overrides.
    SpellDefinition resolve_for_projectile(const SpellProjectile& projectile) const;
};

// Clears the running cast as a cancel does; the last started cast id and the cooldown stay.
void reset_cast(MagicActor& actor);

// A type 21 from the record: cast id, times, spell and the fields after offset 39.
Net::SpellCastStatePacket cast_state_from_record(const MagicActor& actor, std::uint64_t now_ms, std::uint8_t phase,
                                                 std::uint8_t status, std::uint8_t reason, std::uint8_t target_kind);
// The record's level as packets show it: the cast level, else the equipped level, else 1.
std::uint8_t shown_level(const MagicActor& actor);
std::uint16_t cast_state_flags(const MagicActor& actor);

MagicResult magic_result(std::uint8_t audience, std::uint32_t actor_id, std::uint32_t other_id, MagicPacket packet,
                         std::uint8_t channel = Net::kChannelReliable);
Net::SpellProjectileRemovePacket projectile_remove_packet(std::uint32_t projectile_id, std::uint64_t now_ms,
                                                          std::uint8_t reason);
Net::SpellProjectilePacket projectile_packet(const SpellProjectile& projectile, std::uint64_t now_ms);
// A type 26 of the projectile: who it struck (0 none), the impact kind and flags, where, the unit
// vector and the damage dealt (the health fields stay 0).
Net::SpellProjectileImpactPacket spell_impact_packet(const SpellProjectile& p, std::uint64_t now_ms,
                                                     std::uint32_t hit_actor, std::uint8_t kind, std::uint16_t flags,
                                                     const Vec3& at, const Vec3& vector, float dealt);

// The figures of a projectile at a level and charge.
float spell_damage(const SpellDefinition& definition, std::uint8_t level, float charge);
float spell_projectile_radius(const SpellDefinition& definition, std::uint8_t level, float charge);
float ball_lightning_radius(const SpellDefinition& definition, std::uint8_t level, float charge);

}  // namespace QELMP::Server
