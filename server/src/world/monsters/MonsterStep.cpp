// The monsters' 16 ms simulation step: target choice, one engaged attacker per player with the
// others circling it, actions (attacks, chases, walks, the way home, move goals) and the removal
// of monsters dead for 30 s.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <tuple>
#include <utility>

#include "protocol/packets/records/MonsterRecords.h"
#include "world/monsters/MonsterRecord.h"
#include "world/monsters/MonsterSystem.h"
#include "world/monsters/MonsterTypeCatalogue.h"
#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {

namespace {

namespace F = MonsterImage;
using namespace MonsterLimits;

// The longest time one step may simulate for a monster: after a gap of 400 ms it still moves for
// just 100 ms, so it cannot leap.
constexpr std::uint64_t kStepCapMs = 100;
constexpr std::uint64_t kDeadRemovalMs = 30000;
// The pause between losing a target and setting off for home.
constexpr std::uint64_t kReturnHomeDelayMs = 900;
// How long an engaged monster may stand without progress before another member of its group gets
// the place.
constexpr std::uint64_t kEngagementRotationMs = 1250;
constexpr std::uint64_t kMoveGoalRetryMs = 100;
constexpr float kVerticalReach = 180.0f;
constexpr float kHitReachExtra = 35.0f;
// In radians, about 120 degrees: the circling monsters stand well away from the side the engaged
// one holds.
constexpr float kSurroundAngle = 2.0943952f;
// Added per ring, about 20 degrees, so that a monster further out does not stand straight behind
// the one before it.
constexpr float kSurroundRingAngle = 0.35f;
constexpr float kSurroundRingSpacing = 120.0f;
constexpr float kSurroundMinRadius = 360.0f;
constexpr float kSurroundClearance = 160.0f;
constexpr float kSurroundStop = 25.0f;
constexpr float kArrivalSnap = 20.0f;
constexpr float kWaypointPass = 20.0f;
// Serves both as a length and as the smallest horizontal share of a unit direction, below which a
// division by either would blow up.
constexpr float kMinDistance = 0.001f;
constexpr double kDegrees = 180.0 / std::numbers::pi;
// The target choice's player cells: about one aggro radius wide, so a search reads a few cells.
constexpr double kPlayerCellSize = 2048.0;
constexpr double kCellLimit = 1099511627776.0;   // 2^40: far-out players stay in the edge cells
constexpr std::int64_t kMostCellsSearched = 64;  // past that a search reads every player

// A difference of two points in double precision. h() leaves the height out, l() includes it, and
// squared() spares the root where distances are merely compared.
struct Horizontal {
    double dx = 0.0, dy = 0.0, dz = 0.0;
    double h() const { return std::sqrt(dx * dx + dy * dy); }
    double l() const { return std::sqrt(dx * dx + dy * dy + dz * dz); }
    double squared() const { return dx * dx + dy * dy + dz * dz; }
};

Horizontal between(MonsterPoint from, MonsterPoint to) {
    // One operand is widened before the subtraction, so the difference itself is not rounded to
    // float.
    return {double(to.x) - from.x, double(to.y) - from.y, double(to.z) - from.z};
}

MonsterPoint view_point(const MonsterPlayerView& view) { return {view.x, view.y, view.z}; }

// Walkers reach horizontally within the vertical limit, flyers by 3-D distance. A chase stops at
// the attack range in f32 positions, which can land a rounding step beyond it: the minimum
// distance absorbs that, else the monster would stand there for ever without striking.
bool within_reach(const MonsterType& type, Horizontal d, double range) {
    range += kMinDistance;
    if (type.walker) return d.h() <= range && std::fabs(d.dz) <= kVerticalReach;
    return d.l() <= range;
}

// In degrees from the x axis. With both arguments zero there is no direction to find, so
// act_on_target checks the horizontal distance before it asks.
float yaw_toward(double dx, double dy) { return static_cast<float>(std::atan2(dy, dx) * kDegrees); }

// The outcome of a move goal's step for the senders: changed asks for a reliable state at once,
// moved alone for a periodic one.
struct MoveGoalAnswer {
    bool moved = false;
    bool changed = false;
};

// The box a mover's gathered neighbours cover.
struct Neighbourhood {
    // Cleared when a monster's turn begins and whenever it moves, since the box is laid around its
    // position at that time.
    bool valid = false;
    std::uint64_t mover = 0;
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

// The cells a gathering read: x and y from and to.
struct CellSpan {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const CellSpan&) const = default;
};

// The four coordinates are the cache key and angle, in radians, is the answer for them. A leader
// that moves between two members' turns therefore gets a fresh angle.
struct Bearing {
    bool valid = false;
    float lead_x = 0.0f, lead_y = 0.0f, at_x = 0.0f, at_y = 0.0f;
    double angle = 0.0;
};

// The members are a view into the step's sorted groups table, so this must not outlive a change to
// that table.
struct SurroundGroup {
    bool valid = false;
    std::uint32_t player = 0;
    std::span<const std::pair<std::uint32_t, std::uint64_t>> members;
    std::uint64_t leader_id = 0;
    const MonsterRecord* leader = nullptr;
};

// Past this many cells a gathering of extra colliders reads the whole list.
constexpr std::int64_t kMostExtraCellsRead = 64;

}  // namespace

// One step over the whole map; its working tables live only as long as the step.
class MonsterStepRun {
public:
    // Keeps references and spans, not copies: the players and the extra colliders must stay in
    // place until run() returns.
    MonsterStepRun(MonsterSystem& system, MonsterSystem::Impl& impl, std::span<const MonsterPlayerView> players,
                   std::uint64_t now, std::span<const ActorCapsule> extra)
        : system_(system), impl_(impl), t_(impl.step_tables), players_(players), now_(now), extra_(extra) {}

    // Runs the phases in order: A sets each monster's time slice and target, B picks who may
    // strike each player, C lets the monsters act, and D removes the long dead. Each phase needs
    // the one before it complete for the whole map. The result is moved out at the end, so an
    // object serves one run.
    MonsterUpdateResult run() {
        result_.states.reserve(t_.last_state_count);
        index_players();
        // Nothing spawns or vanishes before phase D, so the order holds through phases A to C.
        t_.dt.assign(impl_.order.size(), 0.0);
        t_.groups.clear();
        t_.removals.clear();
        for (std::size_t i = 0; i < impl_.order.size(); ++i) check_target(i);
        // By target, each group's ids ascending.
        std::sort(t_.groups.begin(), t_.groups.end());
        // Needs the sorted groups, and must finish before anyone acts, because holds_target and
        // the circling positions read the engagements.
        engage();
        for (std::size_t i = 0; i < impl_.order.size(); ++i) act(i);
        // The ids were collected in phase A and are destroyed here, when no loop by index over the
        // order is running any more. The last image goes out as a reliable state.
        for (const std::uint64_t id : t_.removals) {
            if (auto last = system_.destroy(id, now_)) result_.states.push_back({*last, 1});
        }
        t_.last_state_count = result_.states.size();
        return std::move(result_);
    }

private:
    // The players by id (the first view of an id wins) and in square cells of the target choice,
    // so that no monster walks the whole player list. Views with a coordinate that is not finite
    // have no cell and are offered to every search.
    void index_players() {
        // The map points into this step's player list, so entries of an earlier step must not
        // survive.
        t_.views_by_id.clear();
        t_.player_cells.clear();
        t_.unplaced_players.clear();
        for (std::size_t i = 0; i < players_.size(); ++i) {
            const MonsterPlayerView& v = players_[i];
            // Id 0 stands for no target, so a view with that id can never be looked up.
            if (v.id != 0) t_.views_by_id.emplace(v.id, &v);
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
                t_.unplaced_players.push_back(i);
            } else {
                t_.player_cells.emplace_back(v.dimension, cell_coordinate(v.x), cell_coordinate(v.y), i);
            }
        }
        // The cell search finds its runs by binary search, which needs this order.
        std::sort(t_.player_cells.begin(), t_.player_cells.end());
    }

    static std::int64_t cell_coordinate(double value) {
        // Rounds down rather than towards zero: 3000 falls in cell 1 and -1 in cell -1. The clamp
        // comes before the cast because converting a double outside the integer's range is
        // undefined. Callers keep values that are not finite away.
        return static_cast<std::int64_t>(std::clamp(std::floor(value / kPlayerCellSize), -kCellLimit, kCellLimit));
    }

    // Indices into players_, ascending, of every player within `radius` (on x and y) of `at`,
    // and every unplaced one: the candidates a full scan would not skip for distance.
    const std::vector<std::size_t>& players_near(MonsterPoint at, std::uint32_t dimension, double radius) {
        // The result lives in the shared table, so it holds until the next call.
        std::vector<std::size_t>& near = t_.near_players;
        near.clear();
        // Without a finite box there are no cells to read, so the whole list is offered and the
        // caller's own distance test decides.
        if (!std::isfinite(at.x) || !std::isfinite(at.y) || !std::isfinite(radius)) return all_players();
        // Example: x = 1000 with a radius of 1500 spans -500 to 2500, which is cells -1 to 1. With
        // the same span on y that makes nine cells.
        const std::int64_t x0 = cell_coordinate(at.x - radius), x1 = cell_coordinate(at.x + radius);
        const std::int64_t y0 = cell_coordinate(at.y - radius), y1 = cell_coordinate(at.y + radius);
        // The two widths are tested first: once both are below 64 the product is small, while
        // far-apart edge cells could overflow it.
        if (x1 - x0 >= kMostCellsSearched || y1 - y0 >= kMostCellsSearched ||
            (x1 - x0 + 1) * (y1 - y0 + 1) > kMostCellsSearched) {
            return all_players();
        }
        const auto& cells = t_.player_cells;
        for (std::int64_t cx = x0; cx <= x1; ++cx) {
            for (std::int64_t cy = y0; cy <= y1; ++cy) {
                // Index 0 sorts before any other in the same cell, so this lands on the cell's
                // first view, or just past where it would be.
                auto it =
                    std::lower_bound(cells.begin(), cells.end(), std::make_tuple(dimension, cx, cy, std::size_t{0}));
                for (; it != cells.end() && std::get<0>(*it) == dimension && std::get<1>(*it) == cx &&
                       std::get<2>(*it) == cy;
                     ++it) {
                    near.push_back(std::get<3>(*it));
                }
            }
        }
        near.insert(near.end(), t_.unplaced_players.begin(), t_.unplaced_players.end());
        // Back to list order, as a scan of the whole list would meet them.
        std::sort(near.begin(), near.end());
        return near;
    }

    // Appends without clearing, so it relies on players_near having emptied the table just before.
    const std::vector<std::size_t>& all_players() {
        for (std::size_t i = 0; i < players_.size(); ++i) t_.near_players.push_back(i);
        return t_.near_players;
    }

    const MonsterPlayerView* view(std::uint32_t player) const {
        if (player == 0) return nullptr;
        const auto found = t_.views_by_id.find(player);
        return found == t_.views_by_id.end() ? nullptr : found->second;
    }

    // A monster may target a player without holding it: the engagement names the one monster per
    // player that may strike.
    bool holds_target(std::uint64_t id, const MonsterRecord& record) const {
        const std::uint32_t target = record.get(F::kTarget);
        const auto it = impl_.engagements.find(target);
        return target != 0 && it != impl_.engagements.end() && it->second == id;
    }

    void push_reliable(MonsterRecord& record, std::uint16_t extra_flags = 0) {
        // Raises the revision and the change time before the image is copied, so that the copy
        // sent out carries both.
        record.touch(now_);
        MonsterStateRecord out{record.image, 1};
        // The extra bits go into the copy alone. The stored flags stay clean, and the next state
        // sent does not repeat the event.
        if (extra_flags)
            out.image.set(Net::MonsterStatePacket::flags, static_cast<std::uint16_t>(record.flags() | extra_flags));
        result_.states.push_back(out);
    }

    void push_periodic(MonsterRecord& record) {
        // Sends at most once per 50 ms. With steps of 16 ms, a state sent at 0 is followed by one
        // at 64, since 16, 32 and 48 come too early. A skipped call leaves the revision alone.
        if (now_ < record.next_periodic_time) return;
        record.next_periodic_time = now_ + kPeriodicBroadcastMs;
        record.touch(now_);
        result_.states.push_back({record.image, 0});
    }

    // Changes the record only; velocity and sending are left to the caller.
    void idle(MonsterRecord& record) {
        record.set_state(F::kStateIdle);
        record.set_action(0);
    }

    // ---- phase A ----

    void check_target(std::size_t index) {
        const std::uint64_t id = impl_.order[index].first;
        MonsterRecord& record = *impl_.order[index].second;
        if (record.state() == F::kStateDead) {
            // A death time of 0 means no removal is due. The comparison with now_ comes before the
            // subtraction, which would wrap for a time in the future.
            if (record.death_time != 0 && record.death_time <= now_ && now_ - record.death_time >= kDeadRemovalMs) {
                t_.removals.push_back(id);
            }
            return;
        }
        const std::uint64_t last = record.last_step_time;
        // Zero on a monster's first step or when the clock went backwards, which stops movement
        // for this step. Otherwise 16 ms gives 0.016 s, and anything from 100 ms up gives 0.1 s.
        t_.dt[index] = (last == 0 || last > now_) ? 0.0 : double(std::min(now_ - last, kStepCapMs)) / 1000.0;
        record.last_step_time = now_;
        // In this mode a monster moves by move goals alone, so walks, the way home and a planned
        // path are dropped before a target is chosen.
        if (record.navigation_mode == 1) {
            if (record.walking_to_point) record.clear_walk_to();
            record.return_home_start = 0;
            record.returning_home = false;
            record.clear_path();
        } else if (record.walking_to_point) {
            // A walk to a point rules out a target. Returning here also keeps the monster out of
            // the groups, so phase B ends an engagement it may hold.
            record.set_target(0);
            return;
        }
        const std::uint32_t old_target = record.get(F::kTarget);
        const std::uint32_t new_target = choose_target(record, old_target);
        // What belonged to the old target goes with it: the stuck timer, a hit still to land and
        // the planned path.
        if (new_target != old_target) {
            record.stuck_since = 0;
            record.hit = {};
            record.clear_path();
            result_.target_changes.push_back({id, old_target, new_target});
            record.set_target(new_target);
            if (new_target == 0) {
                record.set_state(F::kStateIdle);
            } else {
                // With navigation the new target is chased at once. In the other modes an active
                // move goal decides: 1 is chasing and 0 is idle.
                record.set_state(record.navigation_mode == 0
                                     ? F::kStateChasing
                                     : static_cast<std::uint8_t>(record.move_goal.active ? 1 : 0));
            }
            record.stop();
            push_reliable(record);
        }
        // Listed even when the target is unchanged, because the groups are built anew by each
        // step.
        if (new_target != 0) t_.groups.emplace_back(new_target, id);
    }

    // Keeps the current target while it is targetable, in the same dimension and within the leash.
    // Otherwise a navigating monster starts its way home, and only a monster that is not returning
    // and is aggressive looks for a new player. Returns 0 for no target.
    std::uint32_t choose_target(MonsterRecord& record, std::uint32_t current) {
        const MonsterType* type = MonsterTypeCatalogue::find(record.type_id());
        // The leash is measured from home to the player, not to the monster, so a player who stays
        // near the home can be followed. An unknown type has a leash of 0.
        const double leash = type ? type->leash_distance : 0.0;
        const auto leashed = [&](const MonsterPlayerView& v) {
            return between(record.home, view_point(v)).squared() <= leash * leash;
        };
        if (const MonsterPlayerView* v = view(current);
            v && v->targetable && v->dimension == record.dimension && leashed(*v)) {
            return current;
        }
        // Losing a target answers 0 even when another player stands close. The flag set here
        // blocks the search below until the monster is home. A loss at time 10000 lets it set off
        // at 10900.
        if (record.navigation_mode == 0 && current != 0 && !record.returning_home) {
            record.returning_home = true;
            record.return_home_start = now_ + kReturnHomeDelayMs;
            record.clear_path();
            return 0;
        }
        if (record.returning_home || !(record.flags() & F::kFlagAggressive) || !type || !(type->aggro_radius > 0.0f)) {
            return 0;
        }
        // Squared once, so that the candidates can be compared without a root.
        const double aggro = double(type->aggro_radius) * type->aggro_radius;
        const MonsterPlayerView* best = nullptr;
        double best_distance = 0.0;
        const MonsterPoint at = record.position();
        // The cells give candidates by x and y only; the dimension, leash and 3-D distance tests
        // below still decide.
        for (const std::size_t i : players_near(at, record.dimension, double(type->aggro_radius))) {
            const MonsterPlayerView& v = players_[i];
            if (!v.targetable || v.id == 0 || v.dimension != record.dimension || !leashed(v)) continue;
            const double d = between(record.position(), view_point(v)).squared();
            if (d > aggro) continue;
            // Equal distances go to the lower id, so the choice does not depend on the order of
            // the list.
            if (!best || d < best_distance || (d == best_distance && v.id < best->id)) {
                best = &v;
                best_distance = d;
            }
        }
        return best ? best->id : 0;
    }

    // ---- phase B ----

    // The ids of a player's group, ascending (empty when nobody targets the player).
    std::span<const std::pair<std::uint32_t, std::uint64_t>> group_of(std::uint32_t player) const {
        // The search compares an entry with a bare player id in both orders, so both overloads are
        // needed.
        struct ByPlayer {
            bool operator()(const std::pair<std::uint32_t, std::uint64_t>& entry, std::uint32_t p) const {
                return entry.first < p;
            }
            bool operator()(std::uint32_t p, const std::pair<std::uint32_t, std::uint64_t>& entry) const {
                return p < entry.first;
            }
        };
        const auto [first, last] = std::equal_range(t_.groups.begin(), t_.groups.end(), player, ByPlayer{});
        return {first, last};
    }

    bool in_group(std::uint32_t player, std::uint64_t id) const {
        return std::binary_search(t_.groups.begin(), t_.groups.end(), std::make_pair(player, id));
    }

    void engage() {
        // Drops engagements whose monster died, changed its target or left on a walk. What remains
        // names a member of a current group, which is why engage_group can look up the held id
        // with at().
        std::erase_if(impl_.engagements, [this](const auto& entry) { return !in_group(entry.first, entry.second); });
        // The sort put equal targets side by side, so each run from begin to end is one player's
        // group.
        for (std::size_t begin = 0; begin < t_.groups.size();) {
            const std::uint32_t player = t_.groups[begin].first;
            std::size_t end = begin;
            while (end < t_.groups.size() && t_.groups[end].first == player) ++end;
            engage_group(player, std::span(t_.groups).subspan(begin, end - begin));
            begin = end;
        }
    }

    // Keeps the engaged monster unless should_release says otherwise, then gives a free place to
    // the nearest member that qualifies.
    void engage_group(std::uint32_t player, std::span<const std::pair<std::uint32_t, std::uint64_t>> members) {
        const MonsterPlayerView* p = view(player);
        if (!p) return;
        const auto entry = impl_.engagements.find(player);
        std::uint64_t held = entry == impl_.engagements.end() ? 0 : entry->second;
        std::uint64_t released = 0;
        if (held != 0 && should_release(impl_.monsters.at(held), *p, members.size())) {
            impl_.monsters.at(held).stuck_since = 0;
            impl_.engagements.erase(player);
            // Remembered so that the monster that just gave up the place does not win it straight
            // back by being nearest.
            released = held;
            held = 0;
        }
        if (held != 0) return;
        // A monster alone in its group is not skipped, as nobody else could take over.
        const std::uint64_t skipped = members.size() >= 2 ? released : 0;
        std::uint64_t best = 0;
        double best_distance = 0.0;
        for (const auto& [target, id] : members) {
            if (id == skipped) continue;
            const MonsterRecord& m = impl_.monsters.at(id);
            const Horizontal d = between(m.position(), view_point(*p));
            // Outside navigation mode 0 a monster does not chase its target by itself, so it can
            // hold the place only while already in reach.
            if (m.navigation_mode != 0) {
                const MonsterType* type = MonsterTypeCatalogue::find(m.type_id());
                if (!type || !within_reach(*type, d, type->attack_range)) continue;
            }
            // The strict comparison, with ids ascending, gives a tie to the lower id.
            if (best == 0 || d.squared() < best_distance) {
                best = id;
                best_distance = d.squared();
            }
        }
        if (best == 0) return;
        // A stuck time left from before would count against the new holder and could end its
        // engagement early.
        impl_.monsters.at(best).stuck_since = 0;
        impl_.engagements[player] = best;
    }

    // Gives the place up for one of two reasons: a monster outside navigation mode 0 is out of
    // reach, or a member of a larger group has stood stuck for too long. One stuck since 5000 is
    // released from 6250 on.
    bool should_release(const MonsterRecord& held, const MonsterPlayerView& p, std::size_t group_size) const {
        if (held.navigation_mode != 0) {
            const MonsterType* type = MonsterTypeCatalogue::find(held.type_id());
            if (!type || !within_reach(*type, between(held.position(), view_point(p)), type->attack_range)) return true;
        }
        return group_size >= 2 && held.stuck_since != 0 && held.stuck_since <= now_ &&
               now_ - held.stuck_since >= kEngagementRotationMs;
    }

    // ---- phase C ----

    void act(std::size_t index) {
        const std::uint64_t id = impl_.order[index].first;
        MonsterRecord& record = *impl_.order[index].second;
        const MonsterType* type = MonsterTypeCatalogue::find(record.type_id());
        if (record.state() == F::kStateDead || !type) return;
        neighbourhood_.valid = false;
        const double dt = t_.dt[index];
        // Comes before the reaction and movement code, so a hit that is due is judged by where the
        // monster stood at the start of its turn.
        land_pending_hit(id, record, *type);
        if (record.state() == F::kStateHitReact) {
            // A reaction to a hit holds back everything else until its end time; the monster then
            // acts in the same turn.
            if (now_ < record.state_end_time) return;
            idle(record);
            push_reliable(record);
        }
        // A commanded walk goes before any target.
        if (record.navigation_mode == 0 && record.walking_to_point) return walk_to_point(id, record, *type, dt);
        const MonsterPlayerView* target = view(record.get(F::kTarget));
        if (!target || !target->targetable) return act_without_target(id, record, *type, dt);
        act_on_target(id, record, *type, *target, dt);
    }

    void land_pending_hit(std::uint64_t id, MonsterRecord& record, const MonsterType& type) {
        // A time of 0 means no hit is waiting.
        if (record.hit.time == 0 || record.hit.time > now_) return;
        const MonsterPlayerView* v = view(record.hit.target);
        const std::uint32_t sequence = record.get(F::kActionSequence);
        // The swing must still be the current one. A monster that lost the engagement, left the
        // attacking state or has since raised its sequence does not land the old hit.
        if (v && v->targetable && v->dimension == record.dimension && holds_target(id, record) &&
            record.state() == F::kStateAttacking && sequence == record.hit.sequence) {
            const Horizontal d = between(record.position(), view_point(*v));
            // Allows 35 units beyond the attack range, so a range of 200 lands up to 235. Walkers
            // must also be within the vertical limit.
            const double reach = double(type.attack_range) + kHitReachExtra;
            if (d.squared() <= reach * reach && (!type.walker || std::fabs(d.dz) <= kVerticalReach)) {
                const MonsterPoint at = record.position();
                result_.attacks.push_back({id, v->id, sequence, record.attack_damage, at.x, at.y, at.z});
            }
        }
        // Cleared whether or not it landed: a hit that is due gets a single chance.
        record.hit = {};
    }

    bool within_snap(MonsterPoint from, MonsterPoint to) const {
        const Horizontal d = between(from, to);
        return d.h() <= kArrivalSnap && std::fabs(d.dz) <= kArrivalSnap;
    }

    // The segment test of the step: the world, then the monsters and extra colliders near the
    // mover, which it gathers once per turn for all its candidate moves.
    MonsterMoveTest test_segment(std::uint64_t id, const MonsterRecord& record, const MonsterType& type,
                                 MonsterPoint to) {
        const MonsterPoint at = record.position();
        // The world comes first: a move it blocks needs no gathering of neighbours.
        if (!impl_.world_clear(&record, type, at, to)) return {MonsterMoveCode::world_collision, 0, 0};
        const CapsuleSweepQuery query{
            id, at.x, at.y, at.z, to.x, to.y, to.z, type.radius, type.half_height, kSweepWholeMove, record.dimension};
        // A query that is not valid cannot be bounded by cells, so the system's own test takes it
        // instead.
        if (!sweep_query_is_valid(query)) {
            return system_.test_against_monsters(id, type, at, to, false, extra_, record.dimension);
        }
        gather_neighbourhood(id, type, at, to);
        const MonsterMoveTest monsters = impl_.test_near_monsters(id, query, t_.near_monsters);
        // A blocking monster is reported ahead of an extra collider, even when both are in the
        // way.
        if (monsters.code != MonsterMoveCode::clear) return monsters;
        return test_near_extra(query);
    }

    // The first extra collider in list order that blocks, as a sweep over the whole list finds it.
    MonsterMoveTest test_near_extra(const CapsuleSweepQuery& query) const {
        detail::SweepScan scan{query};
        CapsuleSweepResult result;
        for (const std::uint32_t index : t_.near_extra) {
            const ActorCapsule& capsule = extra_[index];
            // A quick rejection before the full sweep of this capsule.
            if (capsule_beyond_sweep(query, capsule)) continue;
            if (detail::sweep_one_capsule(scan, capsule, index, result)) {
                return {MonsterMoveCode::dynamic_collision, result.collider_id, result.collider_kind};
            }
        }
        return {};
    }

    // The extra colliders by the cell of their centre, built on the first movement test of a step
    // so that a step of idle monsters costs none.
    void index_extra() {
        if (extra_indexed_) return;
        extra_indexed_ = true;
        t_.extra_cells.clear();
        t_.extra_invalid.clear();
        extra_radius_ = 0.0f;
        for (std::uint32_t i = 0; i < extra_.size(); ++i) {
            const ActorCapsule& c = extra_[i];
            // These are kept out of the cells and the largest radius, but stay in the candidate
            // list of every gathering.
            if (!capsule_is_valid(c)) {
                t_.extra_invalid.push_back(i);
                continue;
            }
            // The cells file a capsule by its centre alone, so a gathering must reach out by the
            // largest radius to find one whose edge sticks into the box.
            extra_radius_ = std::max(extra_radius_, c.radius);
            t_.extra_cells.emplace_back(collider_cell_key(MonsterCellIndex::cell(c.x), MonsterCellIndex::cell(c.y)), i);
        }
        std::sort(t_.extra_cells.begin(), t_.extra_cells.end());
        index_extra_cells();
    }

    // Each cell's run of extra_cells by hash, so that a gathering finds a cell in one probe or two.
    void index_extra_cells() {
        const auto& cells = t_.extra_cells;
        std::size_t distinct = 0;
        // Counts the places where a new key begins, which in sorted entries is the number of
        // different cells.
        for (std::size_t i = 0; i < cells.size(); ++i) distinct += (i == 0 || cells[i].first != cells[i - 1].first);
        extra_slot_bits_ = 4;
        while ((std::size_t{1} << extra_slot_bits_) < 2 * distinct) ++extra_slot_bits_;
        // At least twice as many slots as cells: 20 cells need 40 and get 64. Half the table thus
        // stays empty, and probing always comes to an end.
        t_.extra_slots.assign(std::size_t{1} << extra_slot_bits_, {});
        for (std::size_t i = 0; i < cells.size();) {
            std::size_t end = i;
            while (end < cells.size() && cells[end].first == cells[i].first) ++end;
            std::size_t slot = extra_slot_of(cells[i].first);
            while (t_.extra_slots[slot].count != 0) slot = (slot + 1) & (t_.extra_slots.size() - 1);
            // Stores where the cell's run begins and how long it is; a count of 0 marks a free
            // slot, and a real run has at least one entry.
            t_.extra_slots[slot] = {cells[i].first, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i)};
            i = end;
        }
    }

    std::size_t extra_slot_of(std::uint64_t key) const {
        // The product wraps at 64 bits and its top bits pick the slot. At least 4 bits are used,
        // so the shift stays below 64, where it would be undefined.
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - extra_slot_bits_));
    }

    const MonsterStepTables::ExtraSlot* find_extra_cell(std::uint64_t key) const {
        if (t_.extra_slots.empty()) return nullptr;
        for (std::size_t slot = extra_slot_of(key);; slot = (slot + 1) & (t_.extra_slots.size() - 1)) {
            const MonsterStepTables::ExtraSlot& s = t_.extra_slots[slot];
            // Entries are placed by the same probing and never removed, so a free slot proves that
            // the cell has none.
            if (s.count == 0) return nullptr;
            if (s.key == key) return &s;
        }
    }

    // Everything that may touch a sweep of the mover from `at` to `to`, and to any other point as
    // far from `at`: the candidate moves of one turn all start there and are about as long.
    void gather_neighbourhood(std::uint64_t id, const MonsterType& type, MonsterPoint at, MonsterPoint to) {
        index_extra();
        // How far another centre can lie from the mover's path and still touch it: the largest
        // radius of the others plus the mover's own, with 1 to spare.
        const double reach =
            std::max(double(kMaxMonsterRadius) + kMonsterTestWidening, double(extra_radius_)) + type.radius + 1.0;
        const double min_x = std::min(at.x, to.x) - reach, max_x = std::max(at.x, to.x) + reach;
        const double min_y = std::min(at.y, to.y) - reach, max_y = std::max(at.y, to.y) + reach;
        Neighbourhood& n = neighbourhood_;
        // A box gathered earlier in this turn serves again if it contains the new one.
        if (n.valid && n.mover == id && n.min_x <= min_x && n.min_y <= min_y && n.max_x >= max_x && n.max_y >= max_y) {
            return;
        }
        // Takes the longer axis of the move for both directions, so that a turned move often fits
        // as well. A move of (30, 40) gives a spread of 41; turned to (50, 0) it sticks out, and
        // the test above makes it gather again.
        const double spread = std::max(std::fabs(double(to.x) - at.x), std::fabs(double(to.y) - at.y)) + 1.0;
        n = {true, id, at.x - spread - reach, at.y - spread - reach, at.x + spread + reach, at.y + spread + reach};
        // The box must not be smaller than the one this move asked for, whatever the rounding did.
        n.min_x = std::min(n.min_x, min_x);
        n.min_y = std::min(n.min_y, min_y);
        n.max_x = std::max(n.max_x, max_x);
        n.max_y = std::max(n.max_y, max_y);
        // The members of a group stand close and come one after another: they often read the
        // same cells, which then need no second look-up.
        const CellSpan span{MonsterCellIndex::cell(n.min_x), MonsterCellIndex::cell(n.min_y),
                            MonsterCellIndex::cell(n.max_x), MonsterCellIndex::cell(n.max_y)};
        // The revision tells of monsters that changed cells since the last gathering. The gathered
        // flag matters at first, when the default span could equal a real one.
        if (!(cell_span_ == span) || cells_revision_ != impl_.cells.revision() || !cells_gathered_) {
            t_.cell_monsters.clear();
            impl_.cells.gather(n.min_x, n.min_y, n.max_x, n.max_y, t_.cell_monsters);
            cells_revision_ = impl_.cells.revision();
        }
        // The extra colliders do not change during a step, so a new revision alone is no reason to
        // gather them again.
        if (!(cell_span_ == span) || !cells_gathered_) gather_extra(n);
        cell_span_ = span;
        cells_gathered_ = true;
        // The cells reach past the box; what stands outside it cannot touch any of the turn's moves.
        t_.near_monsters.clear();
        for (const MonsterCellEntry& entry : t_.cell_monsters) {
            // Read from the record now, because a move within one cell leaves the revision and the
            // reused list as they were.
            const MonsterPoint p = entry.record->position();
            if (p.x < n.min_x || p.x > n.max_x || p.y < n.min_y || p.y > n.max_y) continue;
            t_.near_monsters.push_back(entry);
        }
    }

    void gather_extra(const Neighbourhood& n) {
        std::vector<std::uint32_t>& near = t_.near_extra;
        near.clear();
        // Colliders without a cell are offered to every query.
        near.insert(near.end(), t_.extra_invalid.begin(), t_.extra_invalid.end());
        const std::int64_t x0 = MonsterCellIndex::cell(n.min_x), x1 = MonsterCellIndex::cell(n.max_x);
        const std::int64_t y0 = MonsterCellIndex::cell(n.min_y), y1 = MonsterCellIndex::cell(n.max_y);
        const auto& cells = t_.extra_cells;
        if (!(n.min_x <= n.max_x && n.min_y <= n.max_y) || (x1 - x0 + 1) * (y1 - y0 + 1) > kMostExtraCellsRead ||
            x1 - x0 >= kMostExtraCellsRead || y1 - y0 >= kMostExtraCellsRead) {
            // Too many cells to probe: the whole list costs less.
            for (const auto& [key, index] : cells) near.push_back(index);
        } else {
            for (std::int64_t cx = x0; cx <= x1; ++cx) {
                for (std::int64_t cy = y0; cy <= y1; ++cy) {
                    const MonsterStepTables::ExtraSlot* slot = find_extra_cell(collider_cell_key(cx, cy));
                    if (slot == nullptr) continue;
                    for (std::uint32_t i = slot->begin; i < slot->begin + slot->count; ++i)
                        near.push_back(cells[i].second);
                }
            }
        }
        // The cells deliver their colliders mixed. test_near_extra stops at the first that blocks,
        // so it needs them in list order.
        std::sort(near.begin(), near.end());
    }

    bool segment_clear(std::uint64_t id, const MonsterRecord& record, const MonsterType& type, MonsterPoint to) {
        return test_segment(id, record, type, to).code == MonsterMoveCode::clear;
    }

    // Sets the monster exactly on a point. The callers have already checked that the point is
    // close and the way to it clear; they also send the state.
    void snap_to(MonsterRecord& record, MonsterPoint at) {
        impl_.place(F::id(record.image), record, at);
        neighbourhood_.valid = false;
        ++impl_.change_counter;
        idle(record);
        record.stop();
        record.clear_path();
    }

    void walk_to_point(std::uint64_t id, MonsterRecord& record, const MonsterType& type, double dt) {
        const MonsterPoint goal = record.walk_to;
        // Close but blocked is not an arrival: the monster then goes on along its path.
        if (within_snap(record.position(), goal) && segment_clear(id, record, type, goal)) {
            snap_to(record, goal);
            record.clear_walk_to();
            push_reliable(record);
            return;
        }
        record.set_state(F::kStateChasing);
        record.set_action(0);
        path_step(id, record, type, goal, 0.0f, dt);
        push_periodic(record);
    }

    void after_move_goal(MonsterRecord& record, MoveGoalAnswer answer) {
        if (answer.changed) {
            // The reliable state does the periodic one's work, so the next periodic one is put off
            // by a full period.
            record.next_periodic_time = now_ + kPeriodicBroadcastMs;
            push_reliable(record);
        } else if (answer.moved) {
            push_periodic(record);
        }
    }

    void act_without_target(std::uint64_t id, MonsterRecord& record, const MonsterType& type, double dt) {
        // Without a target there is nobody left for a swing to hit.
        record.hit = {};
        if (record.navigation_mode == 1) return after_move_goal(record, move_goal_step(id, record, type, dt));
        const MonsterPoint home = record.home;
        if (record.returning_home && within_snap(record.position(), home) && segment_clear(id, record, type, home)) {
            snap_to(record, home);
            record.returning_home = false;
            record.return_home_start = 0;
            push_reliable(record);
            return;
        }
        // Until the delay has passed this is skipped, and the code below leaves the monster
        // standing idle.
        if (record.returning_home && between(record.position(), home).h() > kMinDistance &&
            now_ >= record.return_home_start) {
            record.set_state(F::kStateChasing);
            record.set_action(0);
            path_step(id, record, type, home, 0.0f, dt);
            push_periodic(record);
            return;
        }
        // Sends just on the change to idle, so a monster that keeps standing causes no traffic.
        if (record.state() != F::kStateIdle) {
            record.set_state(F::kStateIdle);
            record.stop();
            push_reliable(record);
        }
    }

    void act_on_target(std::uint64_t id, MonsterRecord& record, const MonsterType& type,
                       const MonsterPlayerView& target, double dt) {
        const Horizontal d = between(record.position(), view_point(target));
        // Directly above or below the target there is no heading to face, so the old yaw stays.
        const bool facing = d.h() > kMinDistance;
        const auto face_target = [&] {
            if (facing) record.set_yaw(yaw_toward(d.dx, d.dy));
        };
        const bool holds = holds_target(id, record);
        // Being in reach is not enough: a monster that does not hold the engagement goes on to
        // circle.
        if (holds && within_reach(type, d, type.attack_range)) {
            face_target();
            return act_in_reach(record, type, target);
        }
        // Out of reach, or without the engagement, a hit still waiting is dropped.
        record.hit = {};
        if (record.navigation_mode == 1) {
            face_target();
            const MoveGoalAnswer answer = move_goal_step(id, record, type, dt);
            // The timer keeps the time of the first step without movement; should_release reads it
            // in a later step.
            if (holds && !answer.moved) {
                if (record.stuck_since == 0) record.stuck_since = now_;
            } else {
                record.stuck_since = 0;
            }
            return after_move_goal(record, answer);
        }
        float stop = type.attack_range;
        MonsterPoint goal = view_point(target);
        if (!holds) {
            // A circling monster goes almost to its own place in the ring, whereas the engaged one
            // stops at its attack range.
            stop = kSurroundStop;
            goal = surround_goal(id, type, target);
        }
        record.set_state(F::kStateChasing);
        record.set_action(0);
        // Facing the target is the heading unless the step turns the monster its own way: the
        // bearing is worked out only then.
        path_step_yawed_ = false;
        const bool moved = path_step(id, record, type, goal, stop, dt);
        // A sidestep has already turned the monster the way it moves, and facing the target would
        // undo that.
        if (!path_step_yawed_) face_target();
        if (holds) {
            if (moved) {
                record.stuck_since = 0;
            } else if (record.stuck_since == 0) {
                record.stuck_since = now_;
            }
        } else {
            // The timer counts against the engaged monster alone; a circling one that cannot move
            // just stands idle.
            record.stuck_since = 0;
            if (!moved) {
                idle(record);
                record.stop();
            }
        }
        push_periodic(record);
    }

    void act_in_reach(MonsterRecord& record, const MonsterType& type, const MonsterPlayerView& target) {
        record.stuck_since = 0;
        record.stop();
        // Starts a swing when the interval has passed. The interval runs from the start of one
        // swing to the start of the next, not from its end.
        if (now_ >= record.next_attack_time) {
            record.set_state(F::kStateAttacking);
            record.set_action(1);
            record.put(F::kLastAttacker, 0);
            // Must come before the hit is recorded: the hit stores the new number, and
            // land_pending_hit compares it with the record's.
            record.bump_sequence();
            record.next_attack_time = now_ + type.attack_interval_ms;
            record.state_end_time = now_ + type.attack_duration_ms;
            record.hit = {now_ + type.hit_delay_ms, target.id, record.get(F::kActionSequence)};
            push_reliable(record, F::kFlagEvent);
        } else if (record.state() == F::kStateAttacking && now_ >= record.state_end_time) {
            idle(record);
            push_reliable(record);
        }
    }

    // Rank k among the circling members of the target's group: even ranks on one side, odd on the
    // other, one ring further out per pair. Without an engaged monster it closes in directly.
    MonsterPoint surround_goal(std::uint64_t id, const MonsterType& type, const MonsterPlayerView& target) {
        const MonsterPoint at = view_point(target);
        const SurroundGroup& g = surround_group(target.id);
        // Nobody is engaged, so there is no side to keep clear of.
        if (g.leader == nullptr) return at;
        const auto group = g.members;
        // The members below this id, less the engaged one when it is among them.
        const auto below = std::lower_bound(group.begin(), group.end(), std::make_pair(target.id, id));
        // The position among the group's sorted ids, which stays the same while the group does. In
        // a group of 3, 5, 8 and 9 with 5 engaged, 3 gets rank 0, 8 gets 2 - 1 = 1, and 9 gets 2.
        auto k = static_cast<std::uint32_t>(below - group.begin());
        if (g.leader_id < id && std::binary_search(group.begin(), below, std::make_pair(target.id, g.leader_id))) {
            --k;
        }
        // Ranks 0 and 1 take the two sides of ring 0, ranks 2 and 3 those of ring 1.
        const double side = (k % 2 == 0) ? 1.0 : -1.0;
        const double ring = double(k / 2);
        const MonsterPoint lead = g.leader->position();
        // Measured from the engaged monster's side of the target: rank 0 stands 2.094 rad on, rank
        // 1 as far the other way, and rank 2 at 2.444 rad.
        const double angle = bearing(lead, at) + side * kSurroundAngle + side * ring * kSurroundRingAngle;
        // With a range of 200 and a body radius of 50 the first ring lies at 410, above the
        // minimum of 360, and the second at 530.
        const double radius =
            std::max(double(kSurroundMinRadius), double(type.attack_range) + type.radius + kSurroundClearance) +
            ring * kSurroundRingSpacing;
        return {static_cast<float>(at.x + radius * std::cos(angle)),
                static_cast<float>(at.y + radius * std::sin(angle)), at.z};
    }

    // A target's group and engaged monster (no leader: none, or it is gone). Groups and
    // engagements are settled before the monsters act and nothing spawns or vanishes while they
    // do, so the answer for the last target asked holds for the whole turn.
    const SurroundGroup& surround_group(std::uint32_t player) {
        SurroundGroup& g = surround_group_;
        if (g.valid && g.player == player) return g;
        // Stored with no leader first, so the early returns below also leave a valid answer in the
        // cache.
        g = {true, player, group_of(player), 0, nullptr};
        const auto engaged = impl_.engagements.find(player);
        if (engaged == impl_.engagements.end() || g.members.empty()) return g;
        const auto leader = impl_.monsters.find(engaged->second);
        if (leader == impl_.monsters.end()) return g;
        g.leader_id = engaged->second;
        g.leader = &leader->second;
        return g;
    }

    // The direction from the target to its engaged monster; the circling members of a group come
    // one after another and ask with the same two positions, so the last answer is kept.
    double bearing(MonsterPoint lead, MonsterPoint at) {
        Bearing& b = bearing_;
        if (!b.valid || b.lead_x != lead.x || b.lead_y != lead.y || b.at_x != at.x || b.at_y != at.y) {
            b = {true, lead.x, lead.y, at.x, at.y, std::atan2(double(lead.y) - at.y, double(lead.x) - at.x)};
        }
        return b.angle;
    }

    // ---- movement ----

    bool halt(MonsterRecord& record) {
        // Returns false so that a movement method can stop the monster and report no move in one
        // statement.
        record.stop();
        return false;
    }

    bool path_step(std::uint64_t id, MonsterRecord& record, const MonsterType& type, MonsterPoint goal, float stop,
                   double dt) {
        // Moves the monster one step along its path and returns whether it moved. Without elapsed
        // time or a path it stops. The goal is reached through record.path, whose last waypoint
        // alone honours the stop distance.
        if (dt <= 0.0 || !system_.refresh_path(id, goal, false, now_)) return halt(record);
        const MonsterPoint at = record.position();
        // Passes waypoints that are already close, but never the last one, which is approached
        // down to the stop distance.
        while (record.next_waypoint + 1 < record.path.size() &&
               between(at, record.path[record.next_waypoint]).h() <= kWaypointPass) {
            ++record.next_waypoint;
        }
        // Also catches an empty path, before the waypoint is read.
        if (record.next_waypoint >= record.path.size()) return halt(record);
        const bool last = record.next_waypoint + 1 == record.path.size();
        const Horizontal d = between(at, record.path[record.next_waypoint]);
        const double h = d.h(), l = d.l();
        // With 500 left to the last waypoint and a stop of 200, 300 remain; an earlier waypoint is
        // walked to in full.
        const double remaining = last ? std::max(h - stop, 0.0) : h;
        if (l <= kMinDistance || (type.walker && remaining <= kMinDistance)) return halt(record);
        const double ux = d.dx / l, uy = d.dy / l, uz = d.dz / l;
        // The horizontal share of the direction: 1 on level ground, 0.6 for a way that rises 400
        // over 300.
        const double hu = std::sqrt(ux * ux + uy * uy);
        if (type.walker && hu <= kMinDistance) return halt(record);
        // A walker's remaining way is horizontal, so it is stretched to the length along the
        // slope: 300 at a share of 0.6 gives 500. The next line caps it by time and speed.
        double move = type.walker ? remaining / hu : (last ? std::max(l - stop, 0.0) : l);
        move = std::min(move, dt * type.speed);
        if (move <= kMinDistance) return halt(record);

        const double heading = hu > kMinDistance ? std::atan2(uy, ux) : 0.0;
        // Odd and even ids try the two sides in opposite order, so that monsters blocked at the
        // same spot tend to part.
        const double turn = (id % 2 == 1) ? -1.0 : 1.0;
        const double quarter = std::numbers::pi / 4.0;
        // Straight on first, then 45 degrees to one side and the other, then 90. The first clear
        // move wins.
        for (const double offset : {0.0, quarter, -quarter, 2.0 * quarter, -2.0 * quarter}) {
            const double a = heading + turn * offset;
            const double cos_a = std::cos(a), sin_a = std::sin(a);
            // Turning changes the heading only; the horizontal length and the change in height
            // stay those of the straight move.
            const MonsterPoint to{static_cast<float>(at.x + cos_a * hu * move),
                                  static_cast<float>(at.y + sin_a * hu * move), static_cast<float>(at.z + uz * move)};
            if (!segment_clear(id, record, type, to)) continue;
            moved_to(record, to);
            record.set_yaw(static_cast<float>(a * kDegrees));
            path_step_yawed_ = true;
            // The velocity is the full speed along the chosen way, even when the step itself was
            // cut short at the goal.
            record.put(F::kVelocityX, static_cast<float>(cos_a * hu * type.speed));
            record.put(F::kVelocityY, static_cast<float>(sin_a * hu * type.speed));
            record.put(F::kVelocityZ, static_cast<float>(uz * type.speed));
            return true;
        }
        // A walker has no more ways to try; a flyer may still back off or change height.
        if (type.walker) return halt(record);
        return flyer_fallback(id, record, type, d, uz, hu, move);
    }

    // Sideways, backwards (when the way is mostly vertical), up or down.
    bool flyer_fallback(std::uint64_t id, MonsterRecord& record, const MonsterType& type, Horizontal d, double uz,
                        double hu, double move) {
        const double s = (id % 2 == 0) ? -1.0 : 1.0;
        const double h = d.h();
        // Used when the way is straight up or down and gives no horizontal direction to work from.
        double ex = 1.0, ey = 0.0;
        if (h > kMinDistance) {
            const double px = d.dx / h, py = d.dy / h;
            // On a mostly level way the first try is at right angles to it; on a steep one it lies
            // along it. The sign comes from the id, and the second try is the opposite of the
            // first.
            if (std::fabs(uz) <= hu) {
                ex = s * -py;
                ey = s * px;
            } else {
                ex = s * -px;
                ey = s * -py;
            }
        }
        const MonsterPoint at = record.position();
        const double fallbacks[4][3] = {{ex, ey, 0.0}, {-ex, -ey, 0.0}, {0.0, 0.0, 1.0}, {0.0, 0.0, -1.0}};
        for (const auto& v : fallbacks) {
            const MonsterPoint to{static_cast<float>(at.x + v[0] * move), static_cast<float>(at.y + v[1] * move),
                                  static_cast<float>(at.z + v[2] * move)};
            if (!segment_clear(id, record, type, to)) continue;
            moved_to(record, to);
            // A vertical move has no heading, so the yaw is left for the caller to set towards the
            // target.
            if (v[2] == 0.0) {
                record.set_yaw(yaw_toward(v[0], v[1]));
                path_step_yawed_ = true;
            }
            record.put(F::kVelocityX, static_cast<float>(v[0] * type.speed));
            record.put(F::kVelocityY, static_cast<float>(v[1] * type.speed));
            record.put(F::kVelocityZ, static_cast<float>(v[2] * type.speed));
            return true;
        }
        return halt(record);
    }

    void moved_to(MonsterRecord& record, MonsterPoint to) {
        // Goes through place so that the cell index follows. The gathered box was laid around the
        // old position and cannot serve from the new one.
        impl_.place(F::id(record.image), record, to);
        neighbourhood_.valid = false;
        ++impl_.change_counter;
    }

    // The height is checked apart from the horizontal radius, so a monster right below its goal
    // has not arrived.
    bool arrived(const MonsterRecord& record, const MonsterType& type) const {
        const MoveGoal& goal = record.move_goal;
        const Horizontal d = between(record.position(), goal.goal);
        return d.h() <= goal.acceptance_radius &&
               std::fabs(d.dz) <= monster_goal_tolerance(type, goal.acceptance_radius);
    }

    MoveGoalAnswer arrive(std::uint64_t id, MonsterRecord& record, bool moved) {
        // The second value tells the kinds of event apart: 0 for an arrival here, 1 for a blocked
        // goal.
        impl_.queue_event({id, 0, 0, 0, 0});
        record.clear_move_goal();
        record.stop();
        idle(record);
        return {moved, true};
    }

    MoveGoalAnswer block_goal(std::uint64_t id, MonsterRecord& record, MonsterMoveTest test) {
        MoveGoal& goal = record.move_goal;
        // Both earlier conditions are read before the fields below overwrite them.
        const bool was_blocked = goal.blocked;
        const bool was_moving = record.state() == F::kStateChasing || record.get(F::kVelocityX) != 0.0f ||
                                record.get(F::kVelocityY) != 0.0f || record.get(F::kVelocityZ) != 0.0f;
        goal.blocked = true;
        goal.reason = static_cast<std::uint8_t>(test.code);
        goal.collider_id = test.collider_id;
        goal.collider_kind = test.collider_kind;
        goal.retry_time = now_ + kMoveGoalRetryMs;
        // An event is queued when the goal becomes blocked, not for each failed retry.
        if (!was_blocked) {
            impl_.queue_event({id, 1, goal.reason, test.collider_id, test.collider_kind});
        }
        record.stop();
        record.set_state(F::kStateIdle);
        // A retry that fails while the monster already stands blocked reports no change and so
        // sends nothing.
        return {false, was_moving || !was_blocked};
    }

    MoveGoalAnswer move_goal_step(std::uint64_t id, MonsterRecord& record, const MonsterType& type, double dt) {
        MoveGoal& goal = record.move_goal;
        // With no goal, a monster still marked as chasing becomes idle once, which is the one
        // change reported.
        if (!goal.active) {
            record.stop();
            if (record.state() != F::kStateChasing) return {};
            record.set_state(F::kStateIdle);
            return {false, true};
        }
        if (arrived(record, type)) return arrive(id, record, false);
        // A blocked goal is tried again after 100 ms, not in each step.
        if (dt <= 0.0 || (goal.blocked && now_ < goal.retry_time)) return {};
        const Horizontal d = between(record.position(), goal.goal);
        const double remaining = std::max(d.h() - goal.acceptance_radius, 0.0);
        // Not arrived, yet no horizontal way is left: the height is wrong and moving on cannot
        // mend it, so the goal counts as blocked by the world.
        if (remaining <= kMinDistance || d.l() <= kMinDistance) {
            return block_goal(id, record, {MonsterMoveCode::world_collision, 0, 0});
        }
        const double l = d.l();
        const double ux = d.dx / l, uy = d.dy / l, uz = d.dz / l;
        const double hu = std::sqrt(ux * ux + uy * uy);
        if (hu <= kMinDistance) return {};
        // The horizontal remainder is stretched to the sloped length, as in path_step, so the step
        // ends at the edge of the acceptance radius.
        const double move = std::min(remaining / hu, dt * type.speed * goal.speed_factor);
        if (move <= kMinDistance) return {};
        const MonsterPoint at = record.position();
        const MonsterPoint to{static_cast<float>(at.x + ux * move), static_cast<float>(at.y + uy * move),
                              static_cast<float>(at.z + uz * move)};
        const MonsterMoveTest test = test_segment(id, record, type, to);
        // A move goal is followed in a straight line, with no sidesteps; the obstacle is reported
        // instead.
        if (test.code != MonsterMoveCode::clear) return block_goal(id, record, test);
        // Needed for the answer below, after the goal and state have been reset.
        const bool was_blocked = goal.blocked;
        const bool was_chasing = record.state() == F::kStateChasing;
        goal.blocked = false;
        goal.reason = 0;
        goal.collider_id = 0;
        goal.collider_kind = 0;
        moved_to(record, to);
        record.set_yaw(yaw_toward(ux, uy));
        const double speed = double(type.speed) * goal.speed_factor;
        record.put(F::kVelocityX, static_cast<float>(ux * speed));
        record.put(F::kVelocityY, static_cast<float>(uy * speed));
        record.put(F::kVelocityZ, static_cast<float>(uz * speed));
        record.set_state(F::kStateChasing);
        record.set_action(0);
        // Checked again after the move, so the arrival is reported in the step that reaches the
        // goal.
        if (arrived(record, type)) return arrive(id, record, true);
        // Steady movement is no change: setting off or getting free again is sent reliably, the
        // steps between periodically.
        return {true, !was_chasing || was_blocked};
    }

    MonsterSystem& system_;
    MonsterSystem::Impl& impl_;
    MonsterStepTables& t_;
    std::span<const MonsterPlayerView> players_;
    std::uint64_t now_;
    std::span<const ActorCapsule> extra_;
    bool extra_indexed_ = false;
    unsigned extra_slot_bits_ = 4;
    // Valid once index_extra has run; gather_neighbourhood calls it before reading this.
    float extra_radius_ = 0.0f;
    Neighbourhood neighbourhood_;
    CellSpan cell_span_;
    // The cell index's revision when the monsters were last gathered.
    std::uint64_t cells_revision_ = 0;
    bool cells_gathered_ = false;
    Bearing bearing_;
    SurroundGroup surround_group_;
    bool path_step_yawed_ = false;  // the last path step set the heading
    MonsterUpdateResult result_;
};

MonsterUpdateResult MonsterSystem::update(std::span<const MonsterPlayerView> players, std::uint64_t now,
                                          std::span<const ActorCapsule> extra) {
    // Skips building a run and its tables when there is nothing to simulate.
    if (step_idle()) return {};
    return MonsterStepRun(*this, *impl_, players, now, extra).run();
}

// Engagements count too: one left behind after the last monster is gone needs one more step, in
// which engage() erases it.
bool MonsterSystem::step_idle() const { return impl_->order.empty() && impl_->engagements.empty(); }

}  // namespace QELMP::Server
