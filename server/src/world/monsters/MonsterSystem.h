#pragma once
// The server's monsters: one record per monster, led by its state image (type 51), and the
// operations that scripts, the gameplay code and the entry point call on them between steps.
// Every state-returning operation answers a copy of the image after its change, empty when it
// refused; refusals change nothing, nothing throws or logs. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/packets/records/MonsterRecords.h"
#include "world/collision/ActorCapsule.h"

namespace QELMP::Server {

class MonsterNavigation;
struct MonsterType;

inline constexpr std::uint64_t kFirstMonsterIdBase = std::uint64_t{1} << 33;
inline constexpr std::size_t kMaxMonsters = 4096;
inline constexpr std::size_t kMaxMonsterMoveEvents = 8192;

struct MonsterSpawnRequest {
    std::uint16_t type_id = 0;
    std::uint32_t last_attacker = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float yaw = 0.0f;
    std::uint8_t aggressive = 0;
    std::uint8_t collision_mode = 0;  // 0 combined, 1 builtin, 2 custom
    std::uint32_t dimension = 0;
};

// Movement-test codes.
enum class MonsterMoveCode : std::uint8_t {
    clear = 0,
    unknown_monster = 1,
    monster_dead = 2,
    unsupported_movement = 3,
    invalid_goal = 4,
    distance_limit = 5,
    world_collision = 6,
    dynamic_collision = 7,
};

const char* monster_move_code_name(MonsterMoveCode code);
// What blocked a move of the code: "world" for a world collision, the collider kind's name
// ("player", "npc", "monster" for kinds 1..3, "unknown" otherwise) for a dynamic one, else "none".
const char* monster_blocker_type_name(std::uint8_t code, std::uint32_t kind);
// "combined" 0, "builtin" 1, "custom" 2, exactly as written.
std::optional<std::uint8_t> monster_collision_mode_code(std::string_view name);

struct MonsterMoveTest {
    MonsterMoveCode code = MonsterMoveCode::clear;
    std::uint64_t collider_id = 0;
    std::uint8_t collider_kind = 0;
};

struct MonsterDamageResult {
    std::uint8_t code = 0;  // 0 applied, 1 unknown monster, 2 already dead, 3 invalid input
    std::optional<Net::MonsterStatePacket> image;
    float damage_applied = 0.0f;
    bool killed = false;
};

struct MonsterMoveEvent {
    std::uint64_t monster_id = 0;
    std::uint8_t blocked = 0;
    std::uint8_t reason = 0;
    std::uint64_t collider_id = 0;
    std::uint8_t collider_kind = 0;
};

struct MonsterPoint {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

// One joined player with a snapshot as the step sees it; targetable: the snapshot is at most
// 1000 ms old and the player alive.
struct MonsterPlayerView {
    std::uint32_t id = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::uint8_t targetable = 0;
    std::uint32_t dimension = 0;
};

// One landed attack: the position is the monster's at the moment of the hit.
struct MonsterAttack {
    std::uint64_t monster_id = 0;
    std::uint32_t player_id = 0;
    std::uint32_t sequence = 0;
    float damage = 0.0f;
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct MonsterTargetChange {
    std::uint64_t monster_id = 0;
    std::uint32_t previous = 0;
    std::uint32_t next = 0;
};

// A state image of the step: reliable for a change, unreliable for a periodic position.
struct MonsterStateRecord {
    Net::MonsterStatePacket image;
    std::uint8_t reliable = 0;
};

struct MonsterUpdateResult {
    std::vector<MonsterStateRecord> states;
    std::vector<MonsterAttack> attacks;
    std::vector<MonsterTargetChange> target_changes;
};

class MonsterSystem {
public:
    using Image = Net::MonsterStatePacket;
    using MaybeImage = std::optional<Image>;

    // Without a navigation it runs over an empty loaded one.
    explicit MonsterSystem(std::shared_ptr<MonsterNavigation> navigation);
    ~MonsterSystem();
    MonsterSystem(const MonsterSystem&) = delete;
    MonsterSystem& operator=(const MonsterSystem&) = delete;

    const MonsterNavigation& navigation() const;

    // Look-ups.
    MaybeImage find_state_packet(std::uint64_t id) const;
    std::vector<Image> list_states() const;       // present monsters, ascending id
    std::vector<std::uint64_t> list_ids() const;  // the same monsters' ids
    std::size_t present_count() const;
    std::optional<std::uint32_t> find_dimension(std::uint64_t id) const;
    std::optional<float> attack_damage(std::uint64_t id) const;
    std::optional<std::uint8_t> navigation_mode(std::uint64_t id) const;
    std::optional<std::uint8_t> navigation_collision_mode(std::uint64_t id) const;
    // The projectile targets: living monsters of known types, in map order.
    std::vector<ActorCapsule> collect_capsules() const;
    void append_capsules(std::vector<ActorCapsule>& out) const;
    std::vector<MonsterMoveEvent> take_events();
    const std::vector<MonsterMoveEvent>& pending_events() const;
    // Advances whenever a monster appears, vanishes, dies, revives, changes dimension or moves.
    std::uint64_t change_counter() const;

    // Spawning and removal.
    MaybeImage spawn(const MonsterSpawnRequest& request, std::uint64_t now);
    MaybeImage destroy(std::uint64_t id, std::uint64_t now);

    // Position, dimension and movement.
    MaybeImage set_position(std::uint64_t id, std::uint64_t now, float x, float y, float z, float yaw);
    MaybeImage set_dimension(std::uint64_t id, std::uint32_t dimension, std::uint64_t now);
    MaybeImage walk_to(std::uint64_t id, std::uint64_t now, float x, float y, float z);
    MaybeImage set_navigation_mode(std::uint64_t id, std::uint8_t mode, std::uint64_t now);
    bool set_navigation_collision_mode(std::uint64_t id, std::uint8_t mode);
    MaybeImage set_move_goal(std::uint64_t id, std::uint64_t now, float x, float y, float z, float speed_factor,
                             float acceptance_radius);
    MaybeImage stop_movement(std::uint64_t id, std::uint64_t now);
    MonsterMoveTest test_move(std::uint64_t id, std::span<const ActorCapsule> extra, float x, float y, float z) const;

    // Combat state.
    MaybeImage set_target(std::uint64_t id, std::uint32_t player, std::uint64_t now);
    MaybeImage set_aggressive(std::uint64_t id, bool on, std::uint64_t now);
    MaybeImage set_health(std::uint64_t id, std::uint32_t attacker, std::uint64_t now, float health);
    MaybeImage set_max_health(std::uint64_t id, std::uint32_t attacker, std::uint64_t now, float value);
    bool set_attack_damage(std::uint64_t id, float value);
    MonsterDamageResult damage(std::uint64_t id, std::uint32_t attacker, std::uint8_t kind, std::uint64_t now,
                               float amount);
    MaybeImage apply_hit_reaction(std::uint64_t id, std::uint32_t attacker, std::uint8_t kind, std::uint64_t now);

    // The shared tests of the operations and the step. `mover` is 0 for a monster not yet
    // spawned, whose capsule is then in `dimension`.
    MonsterMoveTest test_against_monsters(std::uint64_t mover, const MonsterType& type, MonsterPoint start,
                                          MonsterPoint end, bool overlap, std::span<const ActorCapsule> extra,
                                          std::uint32_t dimension) const;
    MonsterMoveTest test_segment(std::uint64_t mover, const MonsterType& type, MonsterPoint start, MonsterPoint end,
                                 std::span<const ActorCapsule> extra, std::uint32_t dimension) const;

    // The simulation step: targets, engagement, actions, removal of the long dead. `players` in
    // session order; `extra` the capsules of players and NPCs (monsters test each other here).
    MonsterUpdateResult update(std::span<const MonsterPlayerView> players, std::uint64_t now,
                               std::span<const ActorCapsule> extra);
    // No monster and no engagement left: a step would find nothing to do.
    bool step_idle() const;

    // Forced or not, the path refresh of the step: whether a usable path to the goal exists.
    bool refresh_path(std::uint64_t id, MonsterPoint goal, bool force, std::uint64_t now);
    // The planned waypoints and the next one's index (tests and the step).
    std::vector<MonsterPoint> planned_path(std::uint64_t id) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
