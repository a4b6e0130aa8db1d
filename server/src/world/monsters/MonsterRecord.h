#pragma once
// The monster system's own records, shared by its operations and its simulation step; nothing
// outside world/monsters/MonsterSystem*.cpp includes this.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"

namespace QELMP::Server {

// The limits and periods that the operations and the step share.
namespace MonsterLimits {
inline constexpr std::uint64_t kPeriodicBroadcastMs = 50;
inline constexpr std::uint64_t kForcedReplanMs = 350;
inline constexpr std::uint32_t kDefaultHitReactionMs = 500;
inline constexpr float kMaxMaxHealth = 1000000.0f;
inline constexpr float kMaxAttackDamage = 100000.0f;
inline constexpr float kMaxAcceptanceRadius = 1000.0f;
inline constexpr float kPathGoalTolerance = 180.0f;
}  // namespace MonsterLimits

struct MoveGoal {
    bool active = false;
    bool blocked = false;
    MonsterPoint goal;
    float speed_factor = 1.0f;
    float acceptance_radius = 0.0f;
    std::uint8_t reason = 0;
    std::uint64_t collider_id = 0;
    std::uint8_t collider_kind = 0;
    std::uint64_t retry_time = 0;
};

struct PendingHit {
    std::uint64_t time = 0;
    std::uint32_t target = 0;
    std::uint32_t sequence = 0;
};

struct MonsterRecord {
    Net::MonsterStatePacket image;
    std::uint32_t dimension = 0;
    float attack_damage = 0.0f;
    MonsterPoint home;
    std::uint64_t last_step_time = 0;
    std::uint64_t next_periodic_time = 0;
    std::uint64_t next_attack_time = 0;
    std::uint64_t state_end_time = 0;
    std::uint64_t death_time = 0;
    PendingHit hit;
    std::uint64_t return_home_start = 0;
    bool returning_home = false;
    bool walking_to_point = false;
    MonsterPoint walk_to;
    std::vector<MonsterPoint> path;
    std::uint64_t next_waypoint = 0;
    MonsterPoint path_goal;
    std::uint64_t next_replan_time = 0;
    std::uint64_t path_revision = 0;
    std::uint64_t stuck_since = 0;
    std::uint8_t navigation_mode = 0;
    std::uint8_t collision_mode = 0;
    MoveGoal move_goal;

    template <class T, std::size_t Offset>
    T get() const { return image.read<T, Offset>(); }
    template <class T, std::size_t Offset>
    void put(T value) { image.write<T, Offset>(value); }

    std::uint16_t flags() const { return get<std::uint16_t, MonsterImage::kFlags>(); }
    void set_flags(std::uint16_t value) { put<std::uint16_t, MonsterImage::kFlags>(value); }
    std::uint8_t state() const { return get<std::uint8_t, MonsterImage::kState>(); }
    void set_state(std::uint8_t value) { put<std::uint8_t, MonsterImage::kState>(value); }
    std::uint16_t type_id() const { return get<std::uint16_t, MonsterImage::kType>(); }
    MonsterPoint position() const { return {get<float, MonsterImage::kX>(), get<float, MonsterImage::kY>(), get<float, MonsterImage::kZ>()}; }
    void set_position(MonsterPoint p) {
        put<float, MonsterImage::kX>(p.x);
        put<float, MonsterImage::kY>(p.y);
        put<float, MonsterImage::kZ>(p.z);
    }
    float health() const { return get<float, MonsterImage::kHealth>(); }
    float max_health() const { return get<float, MonsterImage::kMaxHealth>(); }
    bool dead() const { return state() == MonsterImage::kStateDead || (flags() & MonsterImage::kFlagDead) != 0; }
    // Alive in the sense of every capsule list: not dead and still present.
    bool living() const {
        return state() != MonsterImage::kStateDead && (flags() & MonsterImage::kFlagPresent) != 0 && (flags() & MonsterImage::kFlagDead) == 0;
    }
    void set_yaw(float yaw) { put<float, MonsterImage::kYaw>(std::remainder(yaw, 360.0f)); }
    void stop() {
        put<float, MonsterImage::kVelocityX>(0.0f);
        put<float, MonsterImage::kVelocityY>(0.0f);
        put<float, MonsterImage::kVelocityZ>(0.0f);
    }
    void set_action(std::uint8_t kind) { put<std::uint8_t, MonsterImage::kActionKind>(kind); }
    void set_target(std::uint32_t player) { put<std::uint32_t, MonsterImage::kTarget>(player); }
    void bump_sequence() { put<std::uint32_t, MonsterImage::kActionSequence>(get<std::uint32_t, MonsterImage::kActionSequence>() + 1); }
    void touch(std::uint64_t now) {
        put<std::uint32_t, MonsterImage::kRevision>(get<std::uint32_t, MonsterImage::kRevision>() + 1);
        put<std::uint64_t, MonsterImage::kChangeTime>(now);
    }

    // The standard resets.
    void clear_path() {
        path.clear();
        next_waypoint = 0;
        next_replan_time = 0;
    }
    void clear_walk_to() {
        walking_to_point = false;
        walk_to = {};
        stuck_since = 0;
    }
    void clear_return() {
        return_home_start = 0;
        returning_home = false;
        walking_to_point = false;
    }
    void clear_pending_attack() {
        hit = {};
        clear_return();
    }
    void clear_move_goal() { move_goal = {}; }
};

// The step's index of monster positions for the movement sweeps: square cells, each listing the
// monsters whose centre lies in it. A query visits every cell a widened box touches.
class MonsterCellIndex {
public:
    static constexpr float kCell = 512.0f;

    void insert(std::uint64_t id, MonsterPoint p) { cells_[key(p.x, p.y)].push_back(id); }
    void move(std::uint64_t id, MonsterPoint from, MonsterPoint to) {
        const std::uint64_t a = key(from.x, from.y), b = key(to.x, to.y);
        if (a == b) return;
        auto& old = cells_[a];
        old.erase(std::find(old.begin(), old.end(), id));
        cells_[b].push_back(id);
    }
    template <class Visit>
    void visit(float min_x, float min_y, float max_x, float max_y, Visit&& visit) const {
        const std::int64_t x0 = cell(min_x), x1 = cell(max_x), y0 = cell(min_y), y1 = cell(max_y);
        for (std::int64_t cx = x0; cx <= x1; ++cx) {
            for (std::int64_t cy = y0; cy <= y1; ++cy) {
                const auto found = cells_.find(pack(cx, cy));
                if (found == cells_.end()) continue;
                for (const std::uint64_t id : found->second) visit(id);
            }
        }
    }

private:
    static std::int64_t cell(float v) { return static_cast<std::int64_t>(std::floor(double(v) / kCell)); }
    static std::uint64_t pack(std::int64_t cx, std::int64_t cy) {
        return (static_cast<std::uint64_t>(cx) << 32) ^ static_cast<std::uint32_t>(cy);
    }
    static std::uint64_t key(float x, float y) { return pack(cell(x), cell(y)); }

    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> cells_;
};

struct MonsterSystem::Impl {
    std::shared_ptr<MonsterNavigation> navigation;
    std::unordered_map<std::uint64_t, MonsterRecord> monsters;
    std::unordered_map<std::uint32_t, std::uint64_t> engagements;
    std::vector<MonsterMoveEvent> events;
    std::uint64_t id_counter = kFirstMonsterIdBase;
    std::uint64_t change_counter = 1;
    // Set only while a step runs (the step keeps it up to date as monsters move).
    MonsterCellIndex* cells = nullptr;

    MonsterRecord* find(std::uint64_t id) {
        const auto it = monsters.find(id);
        return it == monsters.end() ? nullptr : &it->second;
    }
    const MonsterRecord* find(std::uint64_t id) const {
        const auto it = monsters.find(id);
        return it == monsters.end() ? nullptr : &it->second;
    }
    // A full list drops its oldest event first.
    void queue_event(const MonsterMoveEvent& event) {
        if (events.size() >= kMaxMonsterMoveEvents) events.erase(events.begin());
        events.push_back(event);
    }
    void remove_events(std::uint64_t id) {
        std::erase_if(events, [id](const MonsterMoveEvent& event) { return event.monster_id == id; });
    }
};

}  // namespace QELMP::Server
