#pragma once
// Server-side authority over spell casting of players and NPCs: one magic record per actor (known
// spells, mana, circle, the equipped spell, the running cast) and the live spell projectiles. It
// never sends anything: each operation returns its results in order, and the gameplay code sends
// them and raises the script events. Main thread only; no locks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/config/ServerConfig.h"
#include "protocol/packets/records/MagicRecords.h"
#include "world/collision/ActorCapsule.h"
#include "world/collision/MonsterProjectileHit.h"
#include "world/collision/ProjectileContact.h"
#include "world/magic/MagicTypes.h"

namespace QELMP::Server {

class ItemTypeRegistry;

class MagicReplication {
public:
    // The spell catalogue's fixed catalog value and hash, which clients compare with their own.
    static constexpr std::uint32_t kSpellCatalogValue = 3;
    static constexpr std::uint32_t kSpellCatalogHash = 0x674149A3u;
    // The one consumable a magic record stocks: the wire id of "itfo_potion_mana_03".
    static constexpr std::uint32_t kManaPotionId = 0xD8022981u;

    // (x1, y1, z1, x2, y2, z2, radius) in engine units; true when the segment is clear.
    using LineOfSightTest = ProjectileSegmentTest;

    MagicReplication();
    ~MagicReplication();
    MagicReplication(const MagicReplication&) = delete;
    MagicReplication& operator=(const MagicReplication&) = delete;

    // Copies the configuration and empties every record; the next projectile id is 1.
    void init(MagicConfig config);
    // The rune stat overrides come from here (not owned; may be null).
    void set_item_types(const ItemTypeRegistry* registry);
    void set_magic_line_of_sight_test(LineOfSightTest test);

    bool enabled() const;
    const MagicConfig& config() const;
    std::size_t projectile_count() const;
    bool has_actor(std::uint32_t actor_id) const;
    std::size_t actor_count() const;

    // Actor records live from first use until removal.
    void add_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    // Type 25 results (reason 4) for the actor's live projectiles, then the record is gone.
    MagicResults remove_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    // Ends the actor's projectiles and cast and moves its record to the new dimension.
    MagicResults change_dimension(std::uint32_t actor_id, std::uint32_t new_dimension, std::uint64_t now_ms);
    void update_actor_pose(const ActorPose& pose);
    // Changes with every change of the record's pose, health, mana, maximum mana or circle, and
    // with its creation; 0 when there is no record. No two records ever share a value.
    std::uint64_t actor_revision(std::uint32_t actor_id) const;
    // The ids of the records whose revision changed since the last take (see ChangedRecords).
    // `out` is replaced; true when too many went unread, and any record may have changed.
    bool take_changed_actors(std::vector<std::uint32_t>& out);
    // The same for the spell-equip states (written or removed with their record), read apart.
    bool take_changed_spell_equips(std::vector<std::uint32_t>& out);
    // The last accepted pose, only while it is valid.
    std::optional<ActorPose> find_actor_pose(std::uint32_t actor_id) const;
    void set_mana(std::uint32_t actor_id, std::uint8_t circle, float mana, float max_mana);
    bool set_spell_granted(std::uint32_t actor_id, Magic::SpellId spell, bool granted);
    bool grant_consumable(std::uint32_t actor_id, std::uint32_t item_id, std::int32_t count);
    std::optional<std::uint16_t> consumable_stock(std::uint32_t actor_id) const;

    // Type 19 from a client (the sender's id) or the NPC step.
    MagicResults handle_spell_equip(std::uint32_t actor_id, const Net::SpellEquipPacket& packet, std::uint64_t now_ms);
    bool has_spell(std::uint32_t actor_id, Magic::SpellId spell) const;
    std::optional<std::uint8_t> magic_circle(std::uint32_t actor_id) const;
    std::optional<Net::SpellEquipPacket> find_spell_equip_state(std::uint32_t actor_id) const;

    // The snapshots a late viewer and the scripts read.
    std::optional<Net::MagicStateSyncPacket> build_state_sync_packet(std::uint32_t actor_id,
                                                                     std::uint64_t now_ms) const;
    std::optional<Net::SpellCastStatePacket> find_active_effect(std::uint32_t actor_id, std::uint64_t now_ms) const;
    std::optional<Net::SpellCastStatePacket> build_cast_state_packet(std::uint32_t actor_id,
                                                                     std::uint64_t now_ms) const;
    std::vector<Net::SpellProjectilePacket> build_projectile_snapshot(std::uint32_t owner_id,
                                                                      std::uint64_t now_ms) const;

    SpellDefinition resolve_spell_definition(Magic::SpellId spell) const;

    // Type 20: every request is answered with a type 21 (accepted, or rejected with a reason).
    MagicResults handle_cast_request(std::uint32_t actor_id, const Net::SpellCastRequestPacket& request,
                                     std::uint64_t now_ms);
    // Type 22: re-aims the running cast; invalid input is dropped.
    void handle_aim_input(std::uint32_t actor_id, const Net::SpellAimPacket& packet, std::uint64_t now_ms);
    // Type 28: the owner's report of a world impact, taken only where the server's flight allows.
    MagicResults handle_projectile_input(std::uint32_t actor_id, const Net::SpellProjectileInputPacket& packet,
                                         std::uint64_t now_ms);

    // The step of every main-loop pass: the cast timers, then the projectiles.
    MagicResults update(std::uint64_t now_ms, const ActorCapsule* capsules, std::size_t count);
    // The first-contact search of an NPC's projectile over a step from (from) to where it is now:
    // the actor record or capsule it touches first; nothing for a player's projectile.
    std::optional<ProjectileContactTarget> find_first_contact_target(std::uint32_t projectile_id, float from_x,
                                                                     float from_y, float from_z,
                                                                     const ActorCapsule* capsules, std::size_t count,
                                                                     std::uint64_t now_ms);
    // Moves out the hits the last update collected.
    std::vector<MonsterProjectileHit> take_hits();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
