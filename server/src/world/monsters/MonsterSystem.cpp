/*
 * Keeps the server's monster records and answers requests to spawn, remove, place, steer and
 * damage them. The records live in one map inside Impl, while a cell index and an id-ordered list
 * point into that same map, so spawn and destroy have to update all three together. A typical
 * change looks up the record, checks the request, edits the record, stamps it with touch and hands
 * back a copy of its image, or an empty optional when refused. Movement checks ask the navigation
 * about the world first, then test other monsters, then the capsules the caller passes in. Path
 * planning in refresh_path stores its result in the record, where later calls can reuse it.
 */
#include "world/monsters/MonsterSystem.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "world/monsters/MonsterRecord.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterTypeCatalogue.h"
#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {

namespace {

namespace F = MonsterImage;
using namespace MonsterLimits;

}  // namespace

namespace {

bool finite(float a) { return std::isfinite(a); }
// One NaN or infinite coordinate rejects the whole point, so the public entry points can filter
// bad input before it reaches the distance and navigation calls.
bool finite(MonsterPoint p) { return finite(p.x) && finite(p.y) && finite(p.z); }

NavigationPosition nav(MonsterPoint p) { return {p.x, p.y, p.z}; }
MonsterPoint point(const NavigationPosition& p) { return {p.x, p.y, p.z}; }

// Plain cast without a range check: spawn and set_navigation_collision_mode admit only 0 to 2, and
// the stored mode relies on that.
NavigationCollisionMode collision(std::uint8_t mode) { return static_cast<NavigationCollisionMode>(mode); }

// Works in double so that squaring large float differences neither overflows nor loses much
// precision; only the final root is narrowed back to float.
float distance_3d(MonsterPoint a, MonsterPoint b) {
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y, dz = double(b.z) - a.z;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
}

// Returning an optional gives the conditional in find_state_packet a type that std::nullopt can
// convert to.
std::optional<Net::MonsterStatePacket> copy_of(const MonsterRecord& record) { return record.image; }

// A world hit has no collider to name, so id and kind are both 0.
MonsterMoveTest blocked_by_world() { return {MonsterMoveCode::world_collision, 0, 0}; }

}  // namespace

// The switch has no default, which lets a compiler warn when a new enumerator lacks a name; a
// value outside the enum falls through to "unknown".
const char* monster_move_code_name(MonsterMoveCode code) {
    switch (code) {
        case MonsterMoveCode::clear: return "clear";
        case MonsterMoveCode::unknown_monster: return "unknown-monster";
        case MonsterMoveCode::monster_dead: return "monster-dead";
        case MonsterMoveCode::unsupported_movement: return "unsupported-movement";
        case MonsterMoveCode::invalid_goal: return "invalid-goal";
        case MonsterMoveCode::distance_limit: return "distance-limit";
        case MonsterMoveCode::world_collision: return "world-collision";
        case MonsterMoveCode::dynamic_collision: return "dynamic-collision";
    }
    return "unknown";
}

// The kind counts only for a dynamic collision. A world hit gives "world" whatever the kind is,
// and other codes, clear included, give "none".
const char* monster_blocker_type_name(std::uint8_t code, std::uint32_t kind) {
    if (code == static_cast<std::uint8_t>(MonsterMoveCode::world_collision)) return "world";
    if (code != static_cast<std::uint8_t>(MonsterMoveCode::dynamic_collision)) return "none";
    switch (kind) {
        case kColliderKindPlayer: return "player";
        case kColliderKindNpc: return "npc";
        case kColliderKindMonster: return "monster";
        default: return "unknown";
    }
}

// Matches exact lower-case names only. The codes returned, 0 to 2, are the range that spawn and
// set_navigation_collision_mode accept.
std::optional<std::uint8_t> monster_collision_mode_code(std::string_view name) {
    if (name == "combined") return 0;
    if (name == "builtin") return 1;
    if (name == "custom") return 2;
    return std::nullopt;
}

// A null argument is replaced by a test navigation built from empty input, so impl_->navigation is
// set from here on and the other methods dereference it without checking.
MonsterSystem::MonsterSystem(std::shared_ptr<MonsterNavigation> navigation) : impl_(std::make_unique<Impl>()) {
    if (!navigation) {
        navigation = std::make_shared<MonsterNavigation>(
            MonsterNavigation::make_test_navigation({}, MonsterNavigationSettings{}));
    }
    impl_->navigation = std::move(navigation);
    impl_->monsters.max_load_factor(1.0f);
}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
MonsterSystem::~MonsterSystem() = default;

const MonsterNavigation& MonsterSystem::navigation() const { return *impl_->navigation; }

MonsterSystem::MaybeImage MonsterSystem::find_state_packet(std::uint64_t id) const {
    const MonsterRecord* record = impl_->find(id);
    return record ? copy_of(*record) : std::nullopt;
}

// Copies the images of records that have the present flag, then sorts by id, since the map's own
// iteration order is not one callers could rely on.
std::vector<MonsterSystem::Image> MonsterSystem::list_states() const {
    std::vector<Image> out;
    for (const auto& [id, record] : impl_->monsters) {
        if (record.flags() & F::kFlagPresent) out.push_back(record.image);
    }
    std::sort(out.begin(), out.end(), [](const Image& a, const Image& b) { return F::id(a) < F::id(b); });
    return out;
}

std::vector<std::uint64_t> MonsterSystem::list_ids() const {
    std::vector<std::uint64_t> out;
    for (const auto& [id, record] : impl_->monsters) {
        if (record.flags() & F::kFlagPresent) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Counts by walking the whole map, so the cost grows with the number of records; spawn pays it on
// each request that passes its first checks.
std::size_t MonsterSystem::present_count() const {
    return static_cast<std::size_t>(
        std::count_if(impl_->monsters.begin(), impl_->monsters.end(),
                      [](const auto& entry) { return (entry.second.flags() & F::kFlagPresent) != 0; }));
}

std::optional<std::uint32_t> MonsterSystem::find_dimension(std::uint64_t id) const {
    const MonsterRecord* record = impl_->find(id);
    return record ? std::optional(record->dimension) : std::nullopt;
}

std::optional<float> MonsterSystem::attack_damage(std::uint64_t id) const {
    const MonsterRecord* record = impl_->find(id);
    return record ? std::optional(record->attack_damage) : std::nullopt;
}

std::optional<std::uint8_t> MonsterSystem::navigation_mode(std::uint64_t id) const {
    const MonsterRecord* record = impl_->find(id);
    return record ? std::optional(record->navigation_mode) : std::nullopt;
}

std::optional<std::uint8_t> MonsterSystem::navigation_collision_mode(std::uint64_t id) const {
    const MonsterRecord* record = impl_->find(id);
    return record ? std::optional(record->collision_mode) : std::nullopt;
}

// Adds to whatever the caller already has in the vector. Records that are not living or whose type
// is not in the catalogue are left out.
void MonsterSystem::append_capsules(std::vector<ActorCapsule>& out) const {
    for (const auto& [id, record] : impl_->monsters) {
        if (!record.living()) continue;
        const MonsterType* type = MonsterTypeCatalogue::find(record.type_id());
        if (!type) continue;
        const MonsterPoint p = record.position();
        // Uses the hit radius, not the movement radius that widened_capsule uses. The half height
        // is raised to at least the radius, so a type with hit radius 50 and half height 30 yields
        // 50 and 50.
        out.push_back(ActorCapsule{id, p.x, p.y, p.z, type->hit_radius, std::max(type->hit_radius, type->half_height),
                                   0, record.dimension});
    }
}

std::vector<ActorCapsule> MonsterSystem::collect_capsules() const {
    std::vector<ActorCapsule> out;
    out.reserve(impl_->monsters.size());
    append_capsules(out);
    return out;
}

// Hands over the queued events and leaves an empty queue, so each event is taken once;
// pending_events looks without taking.
std::vector<MonsterMoveEvent> MonsterSystem::take_events() { return std::exchange(impl_->events, {}); }

const std::vector<MonsterMoveEvent>& MonsterSystem::pending_events() const { return impl_->events; }

// Within these methods it advances on a spawn, a removal, a successful set_position, a real
// dimension change and a change between alive and dead. Health changes that do not cross that line
// leave it alone.
std::uint64_t MonsterSystem::change_counter() const { return impl_->change_counter; }

// ---- tests shared with the step ----

namespace {

// The capsule another monster presents to a mover: its own, widened.
ActorCapsule widened_capsule(std::uint64_t id, const MonsterRecord& other, const MonsterType& type) {
    const MonsterPoint p = other.position();
    return {id,
            p.x,
            p.y,
            p.z,
            type.radius + kMonsterTestWidening,
            type.half_height + kMonsterTestWidening,
            kColliderKindMonster,
            other.dimension};
}

}  // namespace

// Reports the lowest touching id, not the nearest monster, so the answer does not depend on the
// order of the candidates. With 9, 4 and 7 all touching and visited in that order, 9 is recorded,
// 4 replaces it, and 7 is skipped unswept because it is above 4.
MonsterMoveTest MonsterSystem::Impl::test_near_monsters(std::uint64_t mover, const CapsuleSweepQuery& query,
                                                        std::span<const MonsterCellEntry> near) const {
    // Zero stands for "nothing found yet", which works because spawn increments the id counter
    // before using it.
    std::uint64_t lowest = 0;
    for (const MonsterCellEntry& entry : near) {
        const std::uint64_t id = entry.id;
        const MonsterRecord& other = *entry.record;
        // The cheap rejections come first: the mover itself, ids that can no longer win, other
        // dimensions and monsters that are not living.
        if (id == mover || (lowest != 0 && id > lowest) || other.dimension != query.dimension || !other.living()) {
            continue;
        }
        const MonsterType* other_type = MonsterTypeCatalogue::find(other.type_id());
        if (!other_type) continue;
        const ActorCapsule capsule = widened_capsule(id, other, *other_type);
        if (capsule_beyond_sweep(query, capsule)) continue;
        // A new scan and result for each candidate keep one capsule's sweep from influencing the
        // next; the question here is only whether this capsule is touched.
        detail::SweepScan scan{query};
        CapsuleSweepResult result;
        if (detail::sweep_one_capsule(scan, capsule, 0, result)) lowest = id;
    }
    if (lowest == 0) return {};
    return {MonsterMoveCode::dynamic_collision, lowest, static_cast<std::uint8_t>(kColliderKindMonster)};
}

// Slower counterpart of test_near_monsters that walks the whole map, used when the query fails its
// validity check. It picks the lowest id in the same way but leaves the dimension to the sweep
// function.
MonsterMoveTest MonsterSystem::Impl::test_all_monsters(std::uint64_t mover, const CapsuleSweepQuery& query) const {
    std::optional<CapsuleSweepResult> lowest;
    for (const auto& [id, other] : monsters) {
        if (id == mover || !other.living() || (lowest && id > lowest->collider_id)) continue;
        const MonsterType* other_type = MonsterTypeCatalogue::find(other.type_id());
        if (!other_type) continue;
        const ActorCapsule capsule = widened_capsule(id, other, *other_type);
        const CapsuleSweepResult result = sweep_capsule_against_colliders(query, std::span(&capsule, 1));
        // Any status other than clear counts as a collision, not just a touch. The id is then
        // written in explicitly, because the comparison at the top of the loop and the returned
        // result both read it.
        if (result.status != CapsuleSweepStatus::clear) {
            lowest = result;
            lowest->collider_id = id;
        }
    }
    if (!lowest) return {};
    return {MonsterMoveCode::dynamic_collision, lowest->collider_id, lowest->collider_kind};
}

// Tests the straight move with the mover's own collision mode. A null self, meaning a mover
// without a record, falls back to mode 0.
bool MonsterSystem::Impl::world_clear(const MonsterRecord* self, const MonsterType& type, MonsterPoint start,
                                      MonsterPoint end) const {
    const std::uint8_t mode = self ? self->collision_mode : 0;
    return navigation->test_straight_move(nav(start), nav(end), collision(mode), type.radius, type.half_height,
                                          monster_step_limit(type));
}

// Checks a move, or with overlap set only its end point, against monsters and then against the
// extra capsules. For a mover that has a record, the record's dimension wins over the argument;
// the argument matters only for one that has none, as during spawn.
MonsterMoveTest MonsterSystem::test_against_monsters(std::uint64_t mover, const MonsterType& type, MonsterPoint start,
                                                     MonsterPoint end, bool overlap,
                                                     std::span<const ActorCapsule> extra,
                                                     std::uint32_t dimension) const {
    const MonsterRecord* self = impl_->find(mover);
    const CapsuleSweepQuery query{mover,
                                  start.x,
                                  start.y,
                                  start.z,
                                  end.x,
                                  end.y,
                                  end.z,
                                  type.radius,
                                  type.half_height,
                                  overlap ? kSweepEndOnly : kSweepWholeMove,
                                  self ? self->dimension : dimension};
    MonsterMoveTest test;
    if (sweep_query_is_valid(query)) {
        // Only monsters whose centre lies within reach of the swept box can touch it.
        const double reach = double(type.radius) + kMaxMonsterRadius + kMonsterTestWidening + 1.0;
        std::vector<MonsterCellEntry> near;
        // The box covers both ends of the move plus the reach: a move from x 100 to x 300 gathers
        // from 100 minus reach to 300 plus reach. Only x and y are narrowed, so height differences
        // are left to the sweep.
        impl_->cells.gather(std::min(start.x, end.x) - reach, std::min(start.y, end.y) - reach,
                            std::max(start.x, end.x) + reach, std::max(start.y, end.y) + reach, near);
        test = impl_->test_near_monsters(mover, query, near);
    } else {
        // Without a valid query there is no dependable box to gather from, so every monster is
        // considered.
        test = impl_->test_all_monsters(mover, query);
    }
    // Monsters take precedence: a touched monster is reported even if one of the extra capsules
    // lies closer to the start.
    if (test.code != MonsterMoveCode::clear) return test;
    const CapsuleSweepResult result = sweep_capsule_against_colliders(query, extra);
    if (result.status == CapsuleSweepStatus::clear) return {};
    return {MonsterMoveCode::dynamic_collision, result.collider_id, result.collider_kind};
}

// The world is tested first, so a move blocked by both terrain and a monster is reported as a
// world collision with no collider id.
MonsterMoveTest MonsterSystem::test_segment(std::uint64_t mover, const MonsterType& type, MonsterPoint start,
                                            MonsterPoint end, std::span<const ActorCapsule> extra,
                                            std::uint32_t dimension) const {
    if (!impl_->world_clear(impl_->find(mover), type, start, end)) return blocked_by_world();
    return test_against_monsters(mover, type, start, end, false, extra, dimension);
}

// ---- spawning and removal ----

MonsterSystem::MaybeImage MonsterSystem::spawn(const MonsterSpawnRequest& request, std::uint64_t now) {
    const MonsterType* type = MonsterTypeCatalogue::find(request.type_id);
    const MonsterPoint at{request.x, request.y, request.z};
    // Everything is checked before an id is drawn, so a refused spawn leaves no trace. The
    // collision mode limit matters because the value is cast straight to the navigation enum.
    if (!type || !finite(at) || !finite(request.yaw) || request.collision_mode > 2) return std::nullopt;
    if (present_count() >= kMaxMonsters) return std::nullopt;
    if (!impl_->navigation->test_placement(nav(at), collision(request.collision_mode), type->radius,
                                           type->half_height)) {
        return std::nullopt;
    }
    // Mover 0 matches no monster, so none is excluded, and the same point as start and end with
    // overlap set tests standing there. No extra capsules are passed, so only other monsters can
    // block the spot.
    if (test_against_monsters(0, *type, at, at, true, {}, request.dimension).code != MonsterMoveCode::clear) {
        return std::nullopt;
    }
    // Ids only grow and are not reused, which keeps impl_->order sorted by id when entries are
    // appended; destroy's binary search depends on that.
    const std::uint64_t id = ++impl_->id_counter;
    // The address of this record is stored in the cell index and the order list below, so the map
    // must keep its elements in place while it grows.
    MonsterRecord& record = impl_->monsters[id];
    record.put(F::kId, id);
    record.put(F::kRevision, 1);
    record.put(F::kChangeTime, now);
    record.put(F::kType, type->id);
    // A type that may not be aggressive overrides the request.
    const bool aggressive = request.aggressive != 0 && type->may_be_aggressive != 0;
    record.set_flags(F::kFlagPresent | F::kFlagSpawned | (aggressive ? F::kFlagAggressive : 0));
    record.put(F::kLastAttacker, request.last_attacker);
    // The position is set to the same point the cell entry is filed under; destroy later uses the
    // record's position to find that entry.
    record.set_position(at);
    impl_->cells.insert(id, &record, at);
    impl_->order.emplace_back(id, &record);
    record.set_yaw(request.yaw);
    record.put(F::kHealth, type->health);
    record.put(F::kMaxHealth, type->health);
    record.dimension = request.dimension;
    record.attack_damage = type->attack_damage;
    record.home = at;
    record.last_step_time = now;
    record.next_periodic_time = now + kPeriodicBroadcastMs;
    record.collision_mode = request.collision_mode;
    ++impl_->change_counter;
    return record.image;
}

// Puts the record into its final state, copies the image for the caller and only then removes the
// monster from each container. An unknown id returns an empty optional.
MonsterSystem::MaybeImage MonsterSystem::destroy(std::uint64_t id, std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    if (!record) return std::nullopt;
    // Drops all flags except dead, the present flag among them, and sets spawned. The returned
    // image therefore shows a monster that is gone while still telling whether it had died.
    record->set_flags(static_cast<std::uint16_t>((record->flags() & F::kFlagDead) | F::kFlagSpawned));
    record->set_target(0);
    record->stop();
    record->clear_walk_to();
    record->clear_pending_attack();
    record->clear_path();
    record->clear_move_goal();
    impl_->remove_events(id);
    record->touch(now);
    // Copied after touch, so the stamp is included, and before the erase below, which ends the
    // record's life.
    const Image last = record->image;
    // Forgets engagements that point at this monster, so no entry keeps an id that no longer
    // resolves.
    std::erase_if(impl_->engagements, [id](const auto& entry) { return entry.second == id; });
    // The cell and order entries hold pointers to the record, so they have to go before the map
    // erases it. The cell is found through the position, which must still be the current one.
    impl_->cells.erase(id, record->position());
    // Binary search, valid only while the list stays sorted by id.
    const auto in_order = std::lower_bound(impl_->order.begin(), impl_->order.end(), id,
                                           [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    if (in_order != impl_->order.end() && in_order->first == id) impl_->order.erase(in_order);
    impl_->monsters.erase(id);
    ++impl_->change_counter;
    return last;
}

// ---- position, dimension and movement ----

MonsterSystem::MaybeImage MonsterSystem::set_position(std::uint64_t id, std::uint64_t now, float x, float y, float z,
                                                      float yaw) {
    const MonsterPoint at{x, y, z};
    MonsterRecord* record = impl_->find(id);
    // All checks run before the first write, so a refused placement leaves the monster exactly as
    // it was.
    if (!finite(at) || !finite(yaw) || !record) return std::nullopt;
    const MonsterType* type = MonsterTypeCatalogue::find(record->type_id());
    if (!type || !impl_->navigation->test_placement(nav(at), collision(record->collision_mode), type->radius,
                                                    type->half_height)) {
        return std::nullopt;
    }
    // Passing the monster's own id keeps it from colliding with itself when the new spot overlaps
    // the old one.
    if (test_against_monsters(id, *type, at, at, true, {}, record->dimension).code != MonsterMoveCode::clear) {
        return std::nullopt;
    }
    // Goes through Impl instead of the record's set_position, because the cell entry has to follow
    // the position; a bare set_position would leave it filed under the old spot.
    impl_->place(id, *record, at);
    record->set_yaw(yaw);
    record->stop();
    // The new point also becomes home, replacing the one set at spawn, and queued move events are
    // dropped below because they describe movement from before the jump.
    record->home = at;
    record->last_step_time = now;
    record->clear_walk_to();
    record->clear_pending_attack();
    record->clear_path();
    record->clear_move_goal();
    impl_->remove_events(id);
    ++impl_->change_counter;
    record->touch(now);
    return record->image;
}

MonsterSystem::MaybeImage MonsterSystem::set_dimension(std::uint64_t id, std::uint32_t dimension, std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    if (!record) return std::nullopt;
    // Asking for the dimension the monster is already in returns the image without stamping it or
    // advancing the change counter.
    if (record->dimension != dimension) {
        record->dimension = dimension;
        record->set_target(0);
        record->hit = {};
        // A dead monster stays dead across the change; any other state goes back to idle, since
        // its target and path belonged to the old dimension.
        if (record->state() != F::kStateDead) record->set_state(F::kStateIdle);
        record->stop();
        record->returning_home = false;
        record->walking_to_point = false;
        record->clear_path();
        record->last_step_time = now;
        record->touch(now);
        ++impl_->change_counter;
    }
    return record->image;
}

// Makes sure the record has a path to the goal and returns whether there is a waypoint to follow.
// It first checks whether blocker changes affect the stored path, then reuses that path if the
// goal has barely moved and the replan time has not come, and otherwise plans again. With force
// set, the stored path is never reused.
bool MonsterSystem::refresh_path(std::uint64_t id, MonsterPoint goal, bool force, std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    const MonsterType* type = record ? MonsterTypeCatalogue::find(record->type_id()) : nullptr;
    if (!type) return false;
    const MonsterNavigation& navigation = *impl_->navigation;
    const MonsterPoint at = record->position();
    const auto mode = collision(record->collision_mode);
    const std::uint64_t revision = navigation.blocker_revision();
    const bool remaining = record->next_waypoint < record->path.size();
    // Modes 0 and 2 react to a changed blocker revision. In mode 1 a blocker change alone does not
    // cause a replan.
    if ((record->collision_mode == 0 || record->collision_mode == 2) && revision != record->path_revision) {
        // With no waypoints left, the last search failed or the path is used up. Only a removed
        // blocker can open a way that was shut, so only that forces a new search; the revision is
        // stored so the same changes are not examined again.
        if (!remaining) {
            const PathRevalidation check = navigation.revalidate_search_area(record->path_revision, nav(at), nav(goal),
                                                                             type->radius, type->half_height);
            record->path_revision = revision;
            force = force || check.touched_by_removed;
        } else {
            std::vector<NavigationPosition> rest;
            for (std::size_t i = record->next_waypoint; i < record->path.size(); ++i)
                rest.push_back(nav(record->path[i]));
            const PathRevalidation check = navigation.revalidate_path(record->path_revision, nav(at), rest.data(),
                                                                      rest.size(), type->radius, type->half_height);
            bool passes = true;
            // For a path still being walked only added blockers matter, since a removed one cannot
            // obstruct it. The remaining legs are retested from where the monster stands now: with
            // four points and next waypoint 1, that is current position to point 1, 1 to 2, and 2
            // to 3.
            if (check.touched_by_added) {
                NavigationPosition from = nav(at);
                for (const NavigationPosition& to : rest) {
                    if (!navigation.test_straight_move(from, to, mode, type->radius, type->half_height,
                                                       monster_step_limit(*type))) {
                        passes = false;
                        break;
                    }
                    from = to;
                }
            }
            // The revision is accepted only if the path still passes; otherwise the forced replan
            // below records it.
            if (passes) record->path_revision = revision;
            force = force || !passes;
        }
    }
    // Compares with the goal the path was planned for, not the one from the last call. A target
    // creeping along in small steps therefore triggers a replan once its total drift exceeds the
    // tolerance. Height is checked separately from the horizontal distance.
    const double gx = double(goal.x) - record->path_goal.x, gy = double(goal.y) - record->path_goal.y;
    if (!force && gx * gx + gy * gy <= kPathGoalTolerance * kPathGoalTolerance &&
        std::fabs(double(goal.z) - record->path_goal.z) <= kPathGoalTolerance && now < record->next_replan_time) {
        // After a failed search the path is empty, so this returns false and the search is not
        // repeated until the goal moves, the replan time arrives or a replan is forced.
        return record->next_waypoint < record->path.size();
    }
    // The goal, replan time and revision are stored before any test can fail, which is what lets a
    // failure be remembered as well as a success.
    record->path_goal = goal;
    record->path.clear();
    record->next_waypoint = 0;
    record->next_replan_time = now + kForcedReplanMs;
    record->path_revision = revision;
    // Both ends must have room for the body before a search is attempted.
    if (!navigation.test_placement(nav(at), mode, type->radius, type->half_height) ||
        !navigation.test_placement(nav(goal), mode, type->radius, type->half_height)) {
        return false;
    }
    if (type->walker) {
        const NavigationPathResult found =
            navigation.find_path(nav(at), nav(goal), mode, type->radius, type->half_height, monster_step_limit(*type));
        if (found.status != NavigationPathStatus::found || found.waypoints.empty()) return false;
        for (const NavigationPosition& p : found.waypoints) record->path.push_back(point(p));
    } else {
        // Types that do not walk get a straight two-point path limited only by distance; the line
        // between the points is not tested here.
        if (distance_3d(at, goal) > navigation.settings().max_path_distance) return false;
        record->path = {at, goal};
    }
    // Point 0 of a longer path is the start, so following begins at 1. A path of a single point
    // has to be followed from 0.
    record->next_waypoint = record->path.size() >= 2 ? 1 : 0;
    return true;
}

// Returns the full path, including waypoints already passed; an unknown id and a monster without a
// path both give an empty vector.
std::vector<MonsterPoint> MonsterSystem::planned_path(std::uint64_t id) const {
    const MonsterRecord* record = impl_->find(id);
    return record ? record->path : std::vector<MonsterPoint>{};
}

// Sends the monster to a point on a planned path. Navigation mode 1 is refused here, while
// set_move_goal accepts only that mode, so the two ways of steering do not mix.
MonsterSystem::MaybeImage MonsterSystem::walk_to(std::uint64_t id, std::uint64_t now, float x, float y, float z) {
    const MonsterPoint goal{x, y, z};
    MonsterRecord* record = impl_->find(id);
    if (!finite(goal) || !record || record->dead() || record->navigation_mode == 1) return std::nullopt;
    const MonsterType* type = MonsterTypeCatalogue::find(record->type_id());
    if (!type) return std::nullopt;
    // Only the destination is tested against other monsters; those standing along the way do not
    // refuse the walk.
    if (test_against_monsters(id, *type, goal, goal, true, {}, record->dimension).code != MonsterMoveCode::clear) {
        return std::nullopt;
    }
    // A refused walk keeps the path the monster had.
    MonsterRecord saved = *record;
    // Force rules out reuse of the old path, and a failed plan has already cleared it, hence the
    // restore from the saved copy. Assigning back into the same record keeps its address, which
    // the cell index and order list hold.
    if (!refresh_path(id, goal, true, now)) {
        *record = std::move(saved);
        return std::nullopt;
    }
    record->hit = {};
    record->return_home_start = 0;
    record->returning_home = false;
    record->walking_to_point = true;
    record->walk_to = goal;
    record->set_target(0);
    // A walk to a point shares the chasing state with pursuit, but with the target cleared and
    // walking_to_point set.
    record->set_state(F::kStateChasing);
    record->set_action(0);
    record->stop();
    record->touch(now);
    return record->image;
}

// Accepts 0 or 1, and 1 only for walker types. Asking for the current mode changes nothing and
// does not stamp the record.
MonsterSystem::MaybeImage MonsterSystem::set_navigation_mode(std::uint64_t id, std::uint8_t mode, std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    if (mode >= 2 || !record || record->dead()) return std::nullopt;
    const MonsterType* type = MonsterTypeCatalogue::find(record->type_id());
    if (!type || (mode == 1 && !type->walker)) return std::nullopt;
    if (record->navigation_mode != mode) {
        // Goals and paths of the old mode are dropped before the switch, so neither mode inherits
        // movement set up for the other.
        impl_->remove_events(id);
        record->clear_move_goal();
        record->clear_walk_to();
        record->clear_path();
        record->clear_return();
        record->navigation_mode = mode;
        record->last_step_time = now;
        record->next_periodic_time = now + kPeriodicBroadcastMs;
        record->stop();
        // Only chasing ends here; an attack or hit reaction in progress keeps its state.
        if (record->state() == F::kStateChasing) record->set_state(F::kStateIdle);
        record->touch(now);
    }
    return record->image;
}

bool MonsterSystem::set_navigation_collision_mode(std::uint64_t id, std::uint8_t mode) {
    MonsterRecord* record = impl_->find(id);
    if (mode >= 3 || !record) return false;
    if (record->collision_mode != mode) {
        record->collision_mode = mode;
        // The stored path was planned under the old collision rules. The move goal itself
        // survives, but what blocked it and when to retry are cleared, because the new mode may
        // let it through at once.
        record->clear_path();
        MoveGoal& goal = record->move_goal;
        goal.blocked = false;
        goal.reason = 0;
        goal.collider_id = 0;
        goal.collider_kind = 0;
        goal.retry_time = 0;
    }
    return true;
}

// Gives a walker in navigation mode 1 a goal to reach in a straight line. The caller supplies the
// route: the line must be clear of the world now, and other monsters are not considered here.
MonsterSystem::MaybeImage MonsterSystem::set_move_goal(std::uint64_t id, std::uint64_t now, float x, float y, float z,
                                                       float speed_factor, float acceptance_radius) {
    const MonsterPoint goal{x, y, z};
    if (!finite(goal) || !finite(speed_factor) || !finite(acceptance_radius)) return std::nullopt;
    // The speed factor must lie above 0 and at most 1, so 0 is refused and 1 accepted; the
    // acceptance radius may be 0 up to and including its limit.
    if (!(speed_factor > 0.0f && speed_factor <= 1.0f) || acceptance_radius < 0.0f ||
        acceptance_radius > kMaxAcceptanceRadius) {
        return std::nullopt;
    }
    MonsterRecord* record = impl_->find(id);
    const MonsterType* type = record ? MonsterTypeCatalogue::find(record->type_id()) : nullptr;
    if (!type || !type->walker || record->navigation_mode != 1 || record->dead()) return std::nullopt;
    const MonsterNavigation& navigation = *impl_->navigation;
    const MonsterPoint at = record->position();
    if (distance_3d(at, goal) > navigation.settings().max_path_distance) return std::nullopt;
    if (!navigation.test_straight_move(nav(at), nav(goal), collision(record->collision_mode), type->radius,
                                       type->half_height, monster_step_limit(*type))) {
        return std::nullopt;
    }
    // Clearing starts only after every check has passed, so a refused goal leaves the previous one
    // running.
    impl_->remove_events(id);
    record->clear_walk_to();
    record->clear_path();
    record->clear_return();
    // Assigning a whole new goal also discards the blocker details and retry time left from the
    // earlier one.
    record->move_goal = MoveGoal{true, false, goal, speed_factor, acceptance_radius};
    record->last_step_time = now;
    record->next_periodic_time = now + kPeriodicBroadcastMs;
    record->stop();
    // An attack or hit reaction is not interrupted; the goal is stored and the state is left for
    // that action to finish.
    if (record->state() != F::kStateAttacking && record->state() != F::kStateHitReact) {
        record->set_state(F::kStateChasing);
        record->set_action(0);
    }
    record->touch(now);
    return record->image;
}

// Cancels every kind of movement: move goal, walk, path and return home. Only a chasing monster
// changes state, and a dead one is refused.
MonsterSystem::MaybeImage MonsterSystem::stop_movement(std::uint64_t id, std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    if (!record || record->dead()) return std::nullopt;
    impl_->remove_events(id);
    record->clear_move_goal();
    record->clear_walk_to();
    record->clear_path();
    record->clear_return();
    record->last_step_time = now;
    record->stop();
    if (record->state() == F::kStateChasing) {
        record->set_state(F::kStateIdle);
        record->set_action(0);
    }
    record->touch(now);
    return record->image;
}

// Tries a straight move from the current position without changing anything. The order of checks
// decides the code: a non-finite goal for an unknown id gives invalid_goal, and a dead monster out
// of range gives monster_dead.
MonsterMoveTest MonsterSystem::test_move(std::uint64_t id, std::span<const ActorCapsule> extra, float x, float y,
                                         float z) const {
    const MonsterPoint goal{x, y, z};
    if (!finite(goal)) return {MonsterMoveCode::invalid_goal};
    const MonsterRecord* record = impl_->find(id);
    if (!record) return {MonsterMoveCode::unknown_monster};
    if (record->dead()) return {MonsterMoveCode::monster_dead};
    const MonsterType* type = MonsterTypeCatalogue::find(record->type_id());
    if (!type || !type->walker) return {MonsterMoveCode::unsupported_movement};
    const MonsterPoint at = record->position();
    if (distance_3d(at, goal) > impl_->navigation->settings().max_path_distance) {
        return {MonsterMoveCode::distance_limit};
    }
    return test_segment(id, *type, at, goal, extra, record->dimension);
}

// ---- combat state ----

MonsterSystem::MaybeImage MonsterSystem::set_target(std::uint64_t id, std::uint32_t player, std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    if (!record || record->state() == F::kStateDead) return std::nullopt;
    record->set_target(player);
    // Resets the attack time so that none set for the previous target carries over; the path is
    // cleared below because it led to the old target.
    record->next_attack_time = 0;
    record->clear_walk_to();
    record->clear_pending_attack();
    record->clear_path();
    record->touch(now);
    return record->image;
}

MonsterSystem::MaybeImage MonsterSystem::set_aggressive(std::uint64_t id, bool on, std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    if (!record) return std::nullopt;
    // Turning aggression on only sets the flag. Turning it off also ends the fight: target,
    // pending attack and path go, and a monster that is not dead becomes idle.
    if (on) {
        record->set_flags(record->flags() | F::kFlagAggressive);
    } else {
        // The complement is computed as int, so the result is cast back to the 16-bit flags.
        record->set_flags(static_cast<std::uint16_t>(record->flags() & ~F::kFlagAggressive));
        record->set_target(0);
        record->stop();
        record->clear_walk_to();
        record->clear_pending_attack();
        record->clear_path();
        if (record->state() != F::kStateDead) record->set_state(F::kStateIdle);
    }
    record->touch(now);
    return record->image;
}

namespace {

// Death by damage or a health change: what both do to the record.
void kill(MonsterSystem::Impl& impl, MonsterRecord& record, std::uint64_t id, std::uint64_t now) {
    // Health, sequence, touch and the change counter are left to the callers, since set_health and
    // damage handle them differently.
    record.clear_move_goal();
    impl.remove_events(id);
    // The dead flag and the dead state are set together because other methods rely on either one:
    // destroy preserves the flag, while set_target checks the state.
    record.set_flags(record.flags() | F::kFlagDead);
    record.set_target(0);
    record.death_time = now;
    record.set_state(F::kStateDead);
}

bool counted_alive(const MonsterRecord& record) { return record.living() && record.health() > 0.0f; }

}  // namespace

// Accepts 0 up to the current maximum. Zero kills the monster, and any positive value clears
// death, so this is also how a dead monster is revived.
MonsterSystem::MaybeImage MonsterSystem::set_health(std::uint64_t id, std::uint32_t attacker, std::uint64_t now,
                                                    float health) {
    MonsterRecord* record = impl_->find(id);
    if (!finite(health) || health < 0.0f || !record || health > record->max_health()) return std::nullopt;
    // Read before health changes, for the comparison further down. Going from 0 to 40 turns a dead
    // monster alive and advances the change counter; going from 100 to 40 does not.
    const bool was_alive = counted_alive(*record);
    record->put(F::kHealth, health);
    record->put(F::kLastAttacker, attacker);
    record->set_action(4);
    record->stop();
    record->clear_walk_to();
    record->clear_pending_attack();
    record->clear_path();
    bool event = false;
    if (health == 0.0f) {
        record->bump_sequence();
        kill(*impl_, *record, id, now);
        event = true;
    } else {
        record->set_flags(static_cast<std::uint16_t>(record->flags() & ~F::kFlagDead));
        record->set_state(F::kStateIdle);
        record->death_time = 0;
    }
    if (was_alive != counted_alive(*record)) ++impl_->change_counter;
    record->touch(now);
    Image copy = record->image;
    // The event bit goes only on the returned copy, so later reads of the record do not announce
    // the same death again.
    if (event) copy.set(Net::MonsterStatePacket::flags, static_cast<std::uint16_t>(record->flags() | F::kFlagEvent));
    return copy;
}

MonsterSystem::MaybeImage MonsterSystem::set_max_health(std::uint64_t id, std::uint32_t attacker, std::uint64_t now,
                                                        float value) {
    MonsterRecord* record = impl_->find(id);
    if (!finite(value) || value <= 0.0f || value > kMaxMaxHealth || !record) return std::nullopt;
    record->put(F::kMaxHealth, value);
    // Lowering the maximum cuts health down to it, raising it does not heal: 100 of 100 becomes 60
    // of 60 at 60, but 100 of 150 at 150. As the maximum must be above 0, the cut cannot kill a
    // living monster.
    record->put(F::kHealth, std::min(record->health(), value));
    record->put(F::kLastAttacker, attacker);
    record->set_action(4);
    record->touch(now);
    return record->image;
}

// The damage value is kept beside the image, not in it, so the change is not stamped with touch.
bool MonsterSystem::set_attack_damage(std::uint64_t id, float value) {
    MonsterRecord* record = impl_->find(id);
    if (!finite(value) || value < 0.0f || value > kMaxAttackDamage || !record) return false;
    record->attack_damage = value;
    return true;
}

namespace {

// What a hit and a hit reaction share; the copy carries the event bit, the record does not.
MonsterSystem::Image react(MonsterRecord& record, std::uint32_t attacker, std::uint8_t kind, std::uint64_t now,
                           const MonsterType* type) {
    record.put(F::kLastAttacker, attacker);
    record.set_action(kind);
    record.stop();
    record.bump_sequence();
    // The state itself is left for the caller to set, as a hit may end in a reaction or in death.
    // An unknown type uses the default duration.
    record.state_end_time = now + (type ? type->hit_reaction_ms : kDefaultHitReactionMs);
    record.clear_walk_to();
    record.clear_pending_attack();
    record.clear_path();
    return record.image;
}

MonsterSystem::Image with_event(MonsterRecord& record, std::uint64_t now) {
    // Stamps the record before copying, so the copy that carries the event also carries the stamp.
    record.touch(now);
    MonsterSystem::Image copy = record.image;
    copy.set(Net::MonsterStatePacket::flags, static_cast<std::uint16_t>(record.flags() | F::kFlagEvent));
    return copy;
}

// A damage call that changed nothing: the code says why.
MonsterDamageResult damage_refused(std::uint8_t code) {
    MonsterDamageResult result;
    result.code = code;
    return result;
}

}  // namespace

// Result code 0 means the damage was applied, 1 an unknown monster, 2 one already dead and 3 bad
// arguments. Arguments are checked before the lookup, so bad ones give 3 even for an unknown id.
MonsterDamageResult MonsterSystem::damage(std::uint64_t id, std::uint32_t attacker, std::uint8_t kind,
                                          std::uint64_t now, float amount) {
    // An attacker of 0 is accepted only with kind 4. Writing the amount check as a negated
    // comparison also keeps out zero and negative values.
    if (!finite(amount) || !(amount > 0.0f) || kind == 0 || (attacker == 0 && kind != 4)) return damage_refused(3);
    MonsterRecord* record = impl_->find(id);
    if (!record) return damage_refused(1);
    if (record->dead()) return {2, record->image, 0.0f, true};
    const float before = record->health();
    record->put(F::kHealth, std::max(before - amount, 0.0f));
    // Runs before the outcome is decided, because a fatal hit and a survivable one share these
    // changes; the branch below then sets the final state.
    react(*record, attacker, kind, now, MonsterTypeCatalogue::find(record->type_id()));
    const bool killed = record->health() <= 0.0f;
    if (killed) {
        kill(*impl_, *record, id, now);
        ++impl_->change_counter;
    } else {
        record->set_state(F::kStateHitReact);
    }
    // Reports the damage actually taken, not the amount asked for: 50 against 30 health leaves 0,
    // reports 30 and marks the kill.
    return {0, with_event(*record, now), std::min(amount, before), killed};
}

// Plays the same reaction as damage without touching health, so it cannot kill. Unlike damage, it
// refuses attacker 0 for every kind.
MonsterSystem::MaybeImage MonsterSystem::apply_hit_reaction(std::uint64_t id, std::uint32_t attacker, std::uint8_t kind,
                                                            std::uint64_t now) {
    MonsterRecord* record = impl_->find(id);
    if (attacker == 0 || kind == 0 || !record || record->dead()) return std::nullopt;
    react(*record, attacker, kind, now, MonsterTypeCatalogue::find(record->type_id()));
    record->set_state(F::kStateHitReact);
    return with_event(*record, now);
}

}  // namespace QELMP::Server
