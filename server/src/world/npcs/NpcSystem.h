#pragma once
// The server-driven NPCs: one record per NPC with its identity, appearance, position, route and
// move goal, combat settings and life state, over the shared navigation. Every operation that
// reports an NPC answers a copy of its record, empty when it refused; a refusal changes nothing,
// nothing throws (but the constructor) or logs, and no operation sends or raises anything: the
// callers replicate and tell the scripts. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/items/ItemStatsResult.h"
#include "world/collision/ActorCapsule.h"
#include "world/collision/ColliderGrid.h"
#include "world/npcs/NpcControlRequest.h"
#include "world/npcs/NpcRecord.h"
#include "world/npcs/NpcStepResult.h"

namespace QELMP::Server {

class ItemTypeRegistry;
class MonsterNavigation;

// The live NPCs' ids ascending and the grid of their capsules (collider index = position in
// `ids`), then the counting players' and the extra capsules.
struct NpcActorGrid {
    std::vector<std::uint32_t> ids;
    ColliderGrid grid;
};

class NpcSystem {
public:
    using MaybeRecord = std::optional<NpcRecord>;

    // Throws std::invalid_argument when the navigation is absent or not loaded.
    explicit NpcSystem(std::shared_ptr<MonsterNavigation> navigation);
    ~NpcSystem();
    NpcSystem(const NpcSystem&) = delete;
    NpcSystem& operator=(const NpcSystem&) = delete;

    const MonsterNavigation& navigation() const;
    // The item catalog for armor bonuses and weapon damage; null until the entry point sets it.
    void set_item_registry(const ItemTypeRegistry* registry);

    // Look-ups.
    MaybeRecord find(std::uint32_t id) const;
    // The NPC's dimension without a copy of its record; empty for an unknown id.
    std::optional<std::uint32_t> find_dimension(std::uint32_t id) const;
    std::size_t count() const;
    std::vector<NpcRecord> snapshot() const;  // ascending id
    // Every record in ascending id, read in place: for a caller that copies only some. `visit`
    // must not change the NPC system.
    void for_each_record(const std::function<void(const NpcRecord&)>& visit) const;
    // Advances on spawn, destroy, teleport, step moves, deaths, revivals and armor stat changes.
    std::uint64_t change_counter() const;
    // The living NPCs' capsules (kind NPC) for the collision and hit tests.
    void append_capsules(std::vector<ActorCapsule>& out) const;
    // The same capsules in ascending id with `kind` as their kind: the projectile targets, built
    // every pass without copying any record.
    void append_capsules_by_id(std::vector<ActorCapsule>& out, std::uint32_t kind) const;
    std::optional<std::uint8_t> obstacle_behavior(std::uint32_t id) const;
    std::optional<std::uint8_t> navigation_mode(std::uint32_t id) const;
    std::optional<std::uint8_t> navigation_collision_mode(std::uint32_t id) const;
    std::vector<NpcMoveEvent> take_events();

    // Life.
    MaybeRecord spawn(const NpcSpawnRequest& request, std::uint64_t now);
    MaybeRecord destroy(std::uint32_t id, std::uint64_t now);

    // Place, look and equipment.
    MaybeRecord set_position(std::uint32_t id, float x, float y, float z, float yaw, std::uint64_t now);
    MaybeRecord set_dimension(std::uint32_t id, std::uint32_t dimension, std::uint64_t now);
    MaybeRecord set_name(std::uint32_t id, std::string_view name, std::uint64_t now);
    MaybeRecord set_skin(std::uint32_t id, std::string_view skin, std::uint64_t now);
    MaybeRecord set_armor(std::uint32_t id, std::string_view armor, std::uint64_t now);
    MaybeRecord set_weapon(std::uint32_t id, std::string_view weapon, std::uint64_t now);
    MaybeRecord set_id_visible(std::uint32_t id, bool visible, std::uint64_t now);

    // Movement.
    MaybeRecord set_route(std::uint32_t id, std::span<const NpcRoutePoint> points, bool loop,
                          std::uint8_t obstacle_behavior, float speed, std::uint64_t now);
    MaybeRecord clear_route(std::uint32_t id, std::uint64_t now);
    MaybeRecord stop_movement(std::uint32_t id, std::uint64_t now);
    MaybeRecord set_paused(std::uint32_t id, bool paused, std::uint64_t now);
    MaybeRecord set_obstacle_behavior(std::uint32_t id, std::uint8_t behavior, std::uint64_t now);
    MaybeRecord set_navigation_mode(std::uint32_t id, std::uint8_t mode, std::uint64_t now);
    bool set_navigation_collision_mode(std::uint32_t id, std::uint8_t mode);
    MaybeRecord set_move_goal(std::uint32_t id, float x, float y, float z, float speed, float accept_radius,
                              std::uint64_t now);
    NpcMoveTestResult test_move(std::uint32_t id, std::span<const NpcPlayerPose> players,
                                std::span<const ActorCapsule> extra, std::uint64_t now, float x, float y,
                                float z) const;
    NpcActorGrid build_actor_grid(std::span<const NpcPlayerPose> players, std::span<const ActorCapsule> extra) const;
    // The same into `out`, with `capsules` as the list's buffer: both keep their memory.
    void build_actor_grid(std::span<const NpcPlayerPose> players, std::span<const ActorCapsule> extra,
                          NpcActorGrid& out, std::vector<ActorCapsule>& capsules) const;

    // One simulation step of every NPC at `now` among the players and the extra (monster)
    // capsules: routes, move goals, combat, animations, heartbeats. Move events wait for
    // take_events.
    NpcUpdateResult update(std::uint64_t now, std::span<const NpcPlayerPose> players,
                           std::span<const ActorCapsule> extra);
    // A used result back, so that the next step reuses its lists' memory.
    void recycle(NpcUpdateResult&& used);

    // Sight: distance in script units (0, 1000], angle the full cone width in degrees (0, 360].
    bool can_see_player(std::uint32_t id, const NpcPlayerPose& pose, float distance, float angle) const;

    // Combat, health and appearance requests, and hits.
    MaybeRecord apply_control_request(std::uint32_t id, const NpcControlRequest& request, std::uint64_t now);
    std::optional<NpcProjectileHitResult> apply_projectile_hit(std::uint32_t id, std::uint32_t source,
                                                               std::uint64_t now, float damage);
    // Write-backs of the combat step; no revision change.
    bool set_cast_mana(std::uint32_t id, std::uint16_t arrows, std::uint16_t bolts, float mana);
    bool set_combat_status(std::uint32_t id, std::string_view text, std::uint8_t value);

    // The NPCs wearing an item type whose stats changed at the result's revision, re-resolved;
    // the records whose bonuses changed.
    std::vector<NpcRecord> apply_item_stats(const ItemStats::Result& result, std::uint64_t now);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The IEEE remainder of a heading by 360: within -180..180, ties to the even quotient.
float reduce_npc_yaw(float yaw);
// How long a catalogue animation plays on an NPC, in ms; 0 when it cannot be played.
std::uint32_t npc_animation_duration_ms(std::int32_t animation);

}  // namespace QELMP::Server
