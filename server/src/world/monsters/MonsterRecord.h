#pragma once
// The monster system's own records, shared by its operations and its simulation step; nothing
// outside world/monsters/MonsterSystem*.cpp includes this.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/packets/records/MonsterRecords.h"
#include "world/collision/ColliderGrid.h"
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

    template <class Field>
    auto get(Field field) const {
        return image.get(field);
    }
    template <class Field>
    void put(Field field, typename Field::value_type value) {
        image.set(field, value);
    }

    std::uint16_t flags() const { return get(MonsterImage::kFlags); }
    void set_flags(std::uint16_t value) { put(MonsterImage::kFlags, value); }
    std::uint8_t state() const { return get(MonsterImage::kState); }
    void set_state(std::uint8_t value) { put(MonsterImage::kState, value); }
    std::uint16_t type_id() const { return get(MonsterImage::kType); }
    MonsterPoint position() const { return {get(MonsterImage::kX), get(MonsterImage::kY), get(MonsterImage::kZ)}; }
    void set_position(MonsterPoint p) {
        put(MonsterImage::kX, p.x);
        put(MonsterImage::kY, p.y);
        put(MonsterImage::kZ, p.z);
    }
    float health() const { return get(MonsterImage::kHealth); }
    float max_health() const { return get(MonsterImage::kMaxHealth); }
    bool dead() const { return state() == MonsterImage::kStateDead || (flags() & MonsterImage::kFlagDead) != 0; }
    // Alive in the sense of every capsule list: not dead and still present.
    bool living() const {
        return state() != MonsterImage::kStateDead && (flags() & MonsterImage::kFlagPresent) != 0 &&
               (flags() & MonsterImage::kFlagDead) == 0;
    }
    void set_yaw(float yaw) { put(MonsterImage::kYaw, std::remainder(yaw, 360.0f)); }
    void stop() {
        put(MonsterImage::kVelocityX, 0.0f);
        put(MonsterImage::kVelocityY, 0.0f);
        put(MonsterImage::kVelocityZ, 0.0f);
    }
    void set_action(std::uint8_t kind) { put(MonsterImage::kActionKind, kind); }
    void set_target(std::uint32_t player) { put(MonsterImage::kTarget, player); }
    void bump_sequence() { put(MonsterImage::kActionSequence, get(MonsterImage::kActionSequence) + 1); }
    void touch(std::uint64_t now) {
        put(MonsterImage::kRevision, get(MonsterImage::kRevision) + 1);
        put(MonsterImage::kChangeTime, now);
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

// Where the monsters stand, for the movement sweeps: square cells, each listing the monsters
// whose centre lies in it, kept up to date by every change of position, spawn and removal, so
// that a sweep reads only the few cells around the mover instead of every monster. A monster at
// a position that is not finite has no cell and is offered to every query.
struct MonsterCellEntry {
    std::uint64_t id = 0;
    const MonsterRecord* record = nullptr;
};

class MonsterCellIndex {
public:
    static constexpr float kCell = 512.0f;
    // A query box wider than this many cells reads every monster instead.
    static constexpr std::int64_t kMostCellsRead = 64;

    void insert(std::uint64_t id, const MonsterRecord* record, MonsterPoint p) {
        ++revision_;
        bucket(p).push_back({id, record});
    }
    void erase(std::uint64_t id, MonsterPoint p) {
        ++revision_;
        if (!placed(p)) return remove_from(unplaced_, id);
        const auto found = cells_.find(key(p.x, p.y));
        if (found == cells_.end()) return;
        remove_from(found->second, id);
        if (found->second.empty()) cells_.erase(found);
    }
    void move(std::uint64_t id, const MonsterRecord* record, MonsterPoint from, MonsterPoint to) {
        if (placed(from) && placed(to) && key(from.x, from.y) == key(to.x, to.y)) return;
        erase(id, from);
        insert(id, record, to);
    }
    // Appends every monster whose cell the box touches (a superset of those whose centre lies in
    // it), and every unplaced one. Order: cell by cell, not by id.
    void gather(double min_x, double min_y, double max_x, double max_y, std::vector<MonsterCellEntry>& out) const {
        out.insert(out.end(), unplaced_.begin(), unplaced_.end());
        if (!(min_x <= max_x) || !(min_y <= max_y)) return gather_all(out);
        const std::int64_t x0 = cell(min_x), x1 = cell(max_x), y0 = cell(min_y), y1 = cell(max_y);
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMostCellsRead || x1 - x0 >= kMostCellsRead || y1 - y0 >= kMostCellsRead) {
            return gather_all(out);
        }
        for (std::int64_t cx = x0; cx <= x1; ++cx) {
            for (std::int64_t cy = y0; cy <= y1; ++cy) {
                const auto found = cells_.find(collider_cell_key(cx, cy));
                if (found != cells_.end()) out.insert(out.end(), found->second.begin(), found->second.end());
            }
        }
    }
    std::size_t cell_count() const { return cells_.size(); }
    // Advances whenever a monster enters or leaves a cell: a gathering of the same cells at the
    // same revision finds the same monsters.
    std::uint64_t revision() const { return revision_; }
    // The cell a coordinate falls in (clamped to 32 bits), for tests of the borders.
    static std::int64_t cell(double v) {
        // Times the exact reciprocal of a power of two: the same as the division, and cheaper.
        constexpr double kPerCell = 1.0 / kCell;
        return static_cast<std::int64_t>(std::clamp(std::floor(v * kPerCell), double(INT32_MIN), double(INT32_MAX)));
    }

private:
    static bool placed(MonsterPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }
    static std::uint64_t key(float x, float y) { return collider_cell_key(cell(x), cell(y)); }
    std::vector<MonsterCellEntry>& bucket(MonsterPoint p) { return placed(p) ? cells_[key(p.x, p.y)] : unplaced_; }
    static void remove_from(std::vector<MonsterCellEntry>& list, std::uint64_t id) {
        const auto it = std::find_if(list.begin(), list.end(), [id](const MonsterCellEntry& e) { return e.id == id; });
        if (it == list.end()) return;
        *it = list.back();
        list.pop_back();
    }
    void gather_all(std::vector<MonsterCellEntry>& out) const {
        for (const auto& [key, entries] : cells_) out.insert(out.end(), entries.begin(), entries.end());
    }

    std::unordered_map<std::uint64_t, std::vector<MonsterCellEntry>> cells_;
    std::vector<MonsterCellEntry> unplaced_;
    std::uint64_t revision_ = 0;
};

// The step's working tables: rebuilt by every step, kept between steps only so that their
// memory is reused.
struct MonsterStepTables {
    std::vector<double> dt;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> groups;  // (target, monster), ascending
    std::vector<std::uint64_t> removals;
    std::unordered_map<std::uint32_t, const MonsterPlayerView*> views_by_id;
    // (dimension, cell x, cell y, view index), ascending; views off every cell listed apart.
    std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t, std::size_t>> player_cells;
    std::vector<std::size_t> unplaced_players;
    std::vector<std::size_t> near_players;
    // The extra colliders by cell: (cell key, index into the list), ascending; the invalid ones
    // apart, ascending.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> extra_cells;
    std::vector<std::uint32_t> extra_invalid;
    // An open-addressing table over the cells of extra_cells: a cell key, then its run there.
    struct ExtraSlot {
        std::uint64_t key = 0;
        std::uint32_t begin = 0, count = 0;  // count 0: an empty slot
    };
    std::vector<ExtraSlot> extra_slots;
    // The mover's neighbourhood: the monsters and extra colliders near it, gathered once for all
    // the candidate moves of its turn.
    std::vector<MonsterCellEntry> near_monsters;
    std::vector<std::uint32_t> near_extra;
    // What the cells of the last gathering held, before the cut to the mover's box.
    std::vector<MonsterCellEntry> cell_monsters;
    std::size_t last_state_count = 0;
};

struct MonsterSystem::Impl {
    std::shared_ptr<MonsterNavigation> navigation;
    std::unordered_map<std::uint64_t, MonsterRecord> monsters;
    std::unordered_map<std::uint32_t, std::uint64_t> engagements;
    std::vector<MonsterMoveEvent> events;
    std::uint64_t id_counter = kFirstMonsterIdBase;
    std::uint64_t change_counter = 1;
    // Every record is filed here under its position (records are never moved in memory).
    MonsterCellIndex cells;
    // Every record by ascending id: ids only grow, so a spawn appends and the step needs no sort.
    std::vector<std::pair<std::uint64_t, MonsterRecord*>> order;
    MonsterStepTables step_tables;

    // Every change of a monster's position goes through here, so that its cell follows it.
    void place(std::uint64_t id, MonsterRecord& record, MonsterPoint to) {
        cells.move(id, &record, record.position(), to);
        record.set_position(to);
    }
    // The capsule sweep of a mover against the monsters of `near` (a superset of those that can
    // touch the query, the mover itself included or not): the lowest id that blocks decides.
    MonsterMoveTest test_near_monsters(std::uint64_t mover, const CapsuleSweepQuery& query,
                                       std::span<const MonsterCellEntry> near) const;
    // The same over every monster, in map order (for a query the cells cannot bound).
    MonsterMoveTest test_all_monsters(std::uint64_t mover, const CapsuleSweepQuery& query) const;
    // The world part of the segment test: the navigation's straight move in the mover's
    // collision mode (0 for a monster not yet spawned).
    bool world_clear(const MonsterRecord* self, const MonsterType& type, MonsterPoint start, MonsterPoint end) const;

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
