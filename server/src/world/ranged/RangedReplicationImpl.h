#pragma once
// The private state of the ranged replication and the packet builders its two source files share.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/foundation/DenseIdIndex.h"
#include "protocol/packets/records/RangedRecords.h"
#include "world/collision/RecordRevision.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

using RangedStepTargets = ProjectileStepTargets<RangedActor>;

struct RangedReplication::Impl {
    RangedConfig config;
    const ItemTypeRegistry* registry = nullptr;
    LineOfSightTest line_of_sight;
    std::unordered_map<std::uint32_t, RangedActor> actors;  // the order of every walk
    DenseIdIndex<RangedActor> actor_index;                  // the same records, by id
    RangedActor* find(std::uint32_t actor_id) const { return actor_index.find(actor_id); }
    std::map<std::uint32_t, RangedProjectile> projectiles;  // ordered by id: the order of every walk
    std::vector<MonsterProjectileHit> hits;
    std::uint32_t next_projectile_id = 1;
    std::uint64_t last_update_ms = 0;
    // No draw timer runs out before this (0: walk the actors at the next step). Every write of a
    // running timer lowers it; the walk sets it to the earliest timer it leaves running.
    std::uint64_t next_timer_ms = 0;
    ChangedRecords changed;
    void note_timer(std::uint64_t end_ms) {
        if (end_ms != 0) next_timer_ms = std::min(next_timer_ms, end_ms);
    }

    // Every change of a record: a new revision, noted.
    void changed_record(RangedActor& actor) {
        actor.revision = next_record_revision();
        changed.note(actor.actor_id);
    }
    RangedActor& ensure(std::uint32_t actor_id, std::uint64_t now_ms);
    std::uint32_t take_projectile_id();
    // Type 45 (audience 2) for each of the owner's projectiles, which are removed.
    void remove_projectiles_of(std::uint32_t owner_id, std::uint64_t now_ms, RangedResults& out);
    // Moves every arrow and bolt by one step and ends those that strike, are blocked, expire or
    // leave their range.
    void step_projectiles(std::uint64_t now_ms, RangedResults& out);
    // The targets of this step; with `broad_phase` in their grids (an actor by its current and
    // previous pose).
    void collect_targets(const ActorCapsule* capsules, std::size_t count, bool broad_phase);
    // The strike of one step from `before` among the gathered candidates, if any: its impact and
    // removal are in `out`.
    bool test_hits(RangedProjectile& p, const std::array<float, 3>& before, std::uint64_t now_ms, RangedResults& out);
    std::optional<ProjectileContactTarget> first_contact(const RangedProjectile& p, const std::array<float, 3>& before,
                                                         std::uint64_t now_ms) const;
    RangedStepTargets targets;
    // A player's record that an arrow of another may strike (dimension, pose, freshness; a pose
    // from the future counts as fresh).
    bool strikeable(const RangedActor& actor, const RangedProjectile& p, std::uint64_t now_ms) const;
};

// The type 41 of the record's current values with the given status and reason.
Net::RangedActorStatePacket ranged_actor_state(const RangedActor& actor, std::uint64_t now_ms, std::uint8_t status,
                                               std::uint8_t reason);
Net::RangedWeaponStatePacket ranged_weapon_state(const RangedActor& actor, std::uint64_t now_ms);
Net::RangedProjectilePacket ranged_projectile_packet(const RangedProjectile& projectile, std::uint64_t now_ms);
Net::RangedProjectileRemovePacket ranged_remove_packet(std::uint32_t projectile_id, std::uint64_t now_ms,
                                                       std::uint8_t reason);

// A result for the actor and its viewers on channel 1.
RangedResult ranged_result(std::uint8_t audience, std::uint32_t actor_id, RangedPacket packet);

// Mode 0, no items, flags or draw, draw state 17 from now, nothing loaded or aimed.
void clear_ranged_weapon(RangedActor& actor, std::uint64_t now_ms);

}  // namespace QELMP::Server
