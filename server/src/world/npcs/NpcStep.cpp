// The NPC simulation step: dead NPCs first, then every living one in id order through the one
// actor grid of the step, where each NPC moves its own collider as it goes so that later NPCs
// meet earlier ones where they now stand (of two NPCs stepping into one spot the lower id wins).
// This file holds the driver, the route and the move-goal branches; the combat branch has its own.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "protocol/packets/records/PlayerRecords.h"
#include "world/npcs/NpcStepImpl.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kHeartbeatMs = 1000;
constexpr std::uint64_t kSwingCloseMs = 1400;
constexpr std::uint8_t kInteractionClosed = 6;
// Caps the time one step may cover: after a gap of 400 ms an NPC moves as if 100 ms had passed,
// instead of leaping ahead.
constexpr double kMaxStepSeconds = 0.1;
constexpr double kWaypointReach = 3.0;
constexpr double kMinDirection = 0.0001;
constexpr double kAvoidanceOffsets[] = {45.0, -45.0, 90.0, -90.0};
constexpr std::uint16_t kActionPlaying = 1;

double distance3(const NavigationPosition& a, const NavigationPosition& b) {
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y, dz = double(b.z) - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

struct Direction {
    double x = 0, y = 0, z = 0;
};

Direction unit_toward(const NavigationPosition& from, const NavigationPosition& to, double length) {
    // Written as a negated comparison so that NaN as well as 0 gives the zero direction instead of
    // a bad division. The length must be the distance between the two points, as the callers have
    // already computed it.
    if (!(length > 0.0)) return {};
    return {(double(to.x) - from.x) / length, (double(to.y) - from.y) / length, (double(to.z) - from.z) / length};
}

NavigationPosition advance(const NavigationPosition& from, const Direction& d, double length) {
    return {static_cast<float>(from.x + d.x * length), static_cast<float>(from.y + d.y * length),
            static_cast<float>(from.z + d.z * length)};
}

// Expects a direction of length 1 or 0; the reported speed is stored as given, not derived from
// the vector.
void set_velocity(NpcRecord& r, const Direction& d, float speed) {
    r.velocity = {static_cast<float>(d.x * speed), static_cast<float>(d.y * speed), static_cast<float>(d.z * speed)};
    r.speed = speed;
}

// Mode 1 uses the builtin world alone, so changes among script blockers can't affect such an NPC's
// path.
bool sees_script_blockers(const NpcRecord& r) { return r.navigationCollisionMode != 1; }

bool straight_move_clear(const NpcSystem::Impl& s, const NpcRecord& r, const NavigationPosition& to) {
    return s.navigation->test_straight_move(npc_position(r), to, npc_collision_mode(r), kNpcRadius, kNpcHalfHeight,
                                            kNpcStepHeight);
}

}  // namespace

// Tests the world first and the actors second, so a step stopped by both is reported as a world
// collision with no blocker. The index is the NPC's own place in the grid; its capsule is left out
// of the sweep, or it would collide with itself.
NpcMoveTestResult npc_test_move_step(const MonsterNavigation& navigation, const NpcRecord& r,
                                     const ColliderGrid& actors, std::uint64_t index, const NavigationPosition& to) {
    if (index >= actors.capsules().size()) return {2, 0, 0};
    if (!navigation.test_straight_move(npc_position(r), to, npc_collision_mode(r), kNpcRadius, kNpcHalfHeight,
                                       kNpcStepHeight)) {
        return {4, 0, 0};
    }
    // The sweep starts from the record's position, not the grid's, so both must agree; move_to
    // keeps them together.
    const CapsuleSweepQuery query{
        r.id, r.x, r.y, r.z, to.x, to.y, to.z, kNpcRadius, kNpcHalfHeight, kSweepWholeMove, r.dimension};
    const CapsuleSweepResult sweep = actors.sweep_capsule_excluding(query, index);
    switch (sweep.status) {
        case CapsuleSweepStatus::clear: return {0, 0, 0};
        case CapsuleSweepStatus::blocked_at_end:
        case CapsuleSweepStatus::blocked_on_path: return {5, sweep.collider_id, sweep.collider_kind};
        // A sweep that ends neither clear nor blocked refuses the move as invalid input.
        default: return {2, sweep.collider_id, sweep.collider_kind};
    }
}

void face_npc_toward(NpcRecord& r, double dx, double dy) {
    // Near-zero offsets, as on a vertical move, keep the old yaw, since the angle would be noise.
    if (std::abs(dx) <= kMinDirection && std::abs(dy) <= kMinDirection) return;
    r.yaw = reduce_npc_yaw(static_cast<float>(std::atan2(dy, dx) * 180.0 / std::numbers::pi));
}

// Overwrites records left in the result from an earlier step before it adds new ones, which lets
// their strings reuse storage. Until finish_records runs, recordsUsed and not the vector's size
// tells how many belong to this step.
void NpcStepRun::append_record(const NpcEntry& entry, std::uint8_t changed, std::uint8_t action_changed) {
    if (recordsUsed < out.records.size()) {
        NpcRecordUpdate& update = out.records[recordsUsed];
        update.record = entry.record;
        update.changed = changed;
        update.actionStateChanged = action_changed;
    } else {
        out.records.push_back({entry.record, changed, action_changed});
    }
    ++recordsUsed;
}

void NpcStepRun::finish_records() {
    // Cuts off leftovers of a longer earlier step, so this must follow the last report. If 10
    // records remain from before and 4 were used, 6 are removed.
    if (recordsUsed < out.records.size())
        out.records.erase(out.records.begin() + std::ptrdiff_t(recordsUsed), out.records.end());
}

void NpcStepRun::report(NpcEntry& entry, std::uint8_t changed, std::uint8_t action_changed) {
    NpcSystem::Impl::touch(entry, now);
    append_record(entry, changed, action_changed);
}

// For changes whose revision has already been dealt with, such as an applied control request; it
// marks the time and leaves the revision alone.
void NpcStepRun::report_bumped(NpcEntry& entry, std::uint8_t changed, std::uint8_t action_changed) {
    entry.lastTouchMs = now;
    append_record(entry, changed, action_changed);
}

void NpcStepRun::stop_motion_or_heartbeat(NpcEntry& entry) {
    NpcRecord& r = entry.record;
    // The stop is reported once as a change, because the speed is 0 from then on; after that the
    // NPC is repeated only when a second has passed without a report.
    if (r.speed > 0.0f) {
        clear_npc_velocity(r);
        // The first comparison protects the unsigned subtraction: with now at 500 and the last
        // touch at 700 the difference would wrap to a huge number and force a report.
        report(entry, 1);
    } else if (now >= entry.lastTouchMs && now - entry.lastTouchMs >= kHeartbeatMs) {
        report(entry, 0);
    }
}

CapsuleSweepResult NpcStepRun::sweep_against_actors(const NpcEntry& entry, std::uint64_t index,
                                                    const NavigationPosition& to) const {
    const NpcRecord& r = entry.record;
    const CapsuleSweepQuery query{
        r.id, r.x, r.y, r.z, to.x, to.y, to.z, kNpcRadius, kNpcHalfHeight, kSweepWholeMove, r.dimension};
    return actors.grid.sweep_capsule_excluding(query, index);
}

NpcMoveTestResult NpcStepRun::test_move_step(const NpcEntry& entry, std::uint64_t index,
                                             const NavigationPosition& to) const {
    return npc_test_move_step(*s.navigation, entry.record, actors.grid, index, to);
}

bool NpcStepRun::move_to(NpcEntry& entry, std::uint64_t index, const NavigationPosition& to) {
    // The grid goes first: if it refuses, the record is untouched and the two still agree. Later
    // NPCs in this step then sweep against the new place.
    if (!actors.grid.move_collider(index, to.x, to.y, to.z)) return false;
    NpcRecord& r = entry.record;
    r.x = to.x;
    r.y = to.y;
    r.z = to.z;
    ++s.changeCounter;
    return true;
}

void NpcStepRun::queue_move_event(const NpcMoveEvent& event) {
    // When the queue is full the oldest event gives way, so a reader that falls behind loses the
    // earliest news and memory stays bounded.
    if (s.events.size() >= kMaxNpcMoveEvents) s.events.pop_front();
    s.events.push_back(event);
}

namespace {

// `replan_route_path`: the path to the current route point; false when there is none.
bool replan_route_path(NpcSystem::Impl& s, NpcEntry& entry) {
    NpcRecord& r = entry.record;
    const NpcRoutePoint& point = entry.route[r.routeIndex];
    NavigationPathResult found = s.navigation->find_path(npc_position(r), {point.x, point.y, point.z},
                                                         npc_collision_mode(r), kNpcRadius, kNpcHalfHeight,
                                                         kNpcStepHeight);
    // Stored even when the search fails, so that revalidate_route compares a blocked route with
    // the blockers as they were at this attempt.
    entry.pathBlockerRevision = s.navigation->blocker_revision();
    // Leaves the old path in place on failure; both callers then call block_route, which clears
    // it.
    if (found.status != NavigationPathStatus::found) return false;
    entry.path = std::move(found.waypoints);
    // Skips the first waypoint when there are more, and aims at the single one when there is just
    // one.
    entry.pathCursor = entry.path.size() > 1 ? 1 : 0;
    entry.routeBlocked = 0;
    return true;
}

// With the flag set, step_npc_route won't search again each step; the NPC waits until
// revalidate_route lifts the block.
void block_route(NpcEntry& entry) {
    clear_npc_path(entry);
    entry.routeBlocked = 1;
    clear_npc_velocity(entry.record);
}

// Script blockers changed since the path was planned: a blocked route may be free again, a
// planned one may now cross a new blocker.
void revalidate_route(NpcSystem::Impl& s, NpcEntry& entry) {
    const std::uint64_t revision = s.navigation->blocker_revision();
    NpcRecord& r = entry.record;
    if (!sees_script_blockers(r) || entry.pathBlockerRevision == revision) return;
    const NavigationPosition here = npc_position(r);
    if (entry.routeBlocked != 0) {
        const NpcRoutePoint& point = entry.route[r.routeIndex];
        const PathRevalidation check = s.navigation->revalidate_search_area(entry.pathBlockerRevision, here,
                                                                            {point.x, point.y, point.z}, kNpcRadius,
                                                                            kNpcHalfHeight);
        entry.pathBlockerRevision = revision;
        // Only a removed blocker can open a way, so added ones don't trigger a new search.
        // Clearing the flag lets step_npc_route replan in this same step.
        if (check.touched_by_removed) entry.routeBlocked = 0;
        return;
    }
    if (entry.pathCursor >= entry.path.size()) {
        entry.pathBlockerRevision = revision;
        return;
    }
    const PathRevalidation check =
        s.navigation->revalidate_path(entry.pathBlockerRevision, here, entry.path.data() + entry.pathCursor,
                                      entry.path.size() - entry.pathCursor, kNpcRadius, kNpcHalfHeight);
    // Moves on only after the check above has used the old revision, which marks the start of the
    // changes to look at.
    entry.pathBlockerRevision = revision;
    // Removed blockers can't spoil a valid path, so the NPC keeps its course, even if a shorter
    // way has opened.
    if (!check.touched_by_added) return;
    NavigationPosition from = here;
    // A new blocker near the path need not cut it, so each remaining leg is tested from the NPC's
    // place onward. The first failing leg empties the path, and step_npc_route plans a new one at
    // once.
    for (std::size_t i = entry.pathCursor; i < entry.path.size(); ++i) {
        if (!s.navigation->test_straight_move(from, entry.path[i], npc_collision_mode(r), kNpcRadius, kNpcHalfHeight,
                                              kNpcStepHeight)) {
            entry.path.clear();
            entry.pathCursor = 0;
            return;
        }
        from = entry.path[i];
    }
}

// `find_avoidance_step`: the first side step (45 then 90 degrees, to the left first for even
// ids) that the world and the actors let through; it replaces `next` and `direction`.
bool find_avoidance_step(NpcStepRun& run, const NpcEntry& entry, std::uint64_t index, double length,
                         NavigationPosition& next, Direction& direction) {
    // The horizontal share of the direction; scaling the turned direction by it keeps the slope
    // and the step length. A purely vertical move has no side to step to.
    const double s = std::hypot(direction.x, direction.y);
    if (s <= kMinDirection || length <= kMinDirection) return false;
    const double heading = std::atan2(direction.y, direction.x);
    // An even id tries +45, -45, +90, -90 degrees from its heading, an odd id the mirror image:
    // -45, +45, -90, +90.
    const double sign = (entry.record.id & 1) != 0 ? -1.0 : 1.0;
    const NavigationPosition here = npc_position(entry.record);
    for (const double offset : kAvoidanceOffsets) {
        const double angle = heading + sign * offset * std::numbers::pi / 180.0;
        const Direction turned{std::cos(angle) * s, std::sin(angle) * s, direction.z};
        const NavigationPosition candidate = advance(here, turned, length);
        // A side step must pass both the world and the actor test, and is only chosen here; the
        // caller makes the move.
        if (!straight_move_clear(run.s, entry.record, candidate)) continue;
        if (run.sweep_against_actors(entry, index, candidate).status != CapsuleSweepStatus::clear) continue;
        next = candidate;
        direction = turned;
        return true;
    }
    return false;
}

// The route point itself was reached: the next one, the end of the route, or the loop round.
void arrive_at_route_point(NpcStepRun& run, NpcEntry& entry, std::uint64_t index) {
    NpcRecord& r = entry.record;
    // Kept because routeIndex changes below, while the event must name the point just reached.
    const std::uint64_t reached = r.routeIndex;
    const NpcRoutePoint& point = entry.route[reached];
    // Takes the route point's exact position, since the path's last waypoint may differ from it.
    // The grid collider is moved along so that record and grid still agree.
    r.x = point.x;
    r.y = point.y;
    r.z = point.z;
    run.actors.grid.move_collider(index, point.x, point.y, point.z);
    if (point.hasYaw != 0) r.yaw = reduce_npc_yaw(point.yaw);
    clear_npc_velocity(r);
    const std::uint64_t next = reached + 1;
    // A looping route never completes. With 3 points, reaching index 2 ends a plain route but
    // sends a looping one back to index 0.
    const bool completed = next >= entry.route.size() && r.routeLoop == 0;
    if (completed) {
        r.routeActive = 0;
        clear_npc_path(entry);
    } else {
        r.routeIndex = next >= entry.route.size() ? 0 : next;
        // The next path is planned now, but step_npc_route won't walk it until the wait is over. A
        // failed plan blocks the route without losing the report and event of this arrival.
        entry.waitUntilMs = run.now + point.waitMs;
        if (!replan_route_path(run.s, entry)) block_route(entry);
    }
    run.report(entry, 1);
    run.out.routeEvents.push_back({r.id, reached, static_cast<std::uint8_t>(completed ? 1 : 0)});
}

}  // namespace

void step_npc_route(NpcStepRun& run, NpcEntry& entry, std::uint64_t index, double dt) {
    NpcRecord& r = entry.record;
    if (r.routeActive != 1 || entry.route.empty() || run.now < entry.waitUntilMs)
        return run.stop_motion_or_heartbeat(entry);
    // Without elapsed time there is no step to make, as on an NPC's first update.
    if (dt <= 0.0) return;
    // Must run before the cursor check, because it can empty the path or lift the block that the
    // next lines look at.
    revalidate_route(run.s, entry);
    if (entry.pathCursor >= entry.path.size()) {
        if (entry.routeBlocked != 0) return run.stop_motion_or_heartbeat(entry);
        // Reached with no path left and no block, as after a revalidation emptied the path. A
        // failure is reported once; later steps stop at the flag above.
        if (!replan_route_path(run.s, entry)) {
            block_route(entry);
            return run.report(entry, 1);
        }
    }
    const NavigationPosition here = npc_position(r);
    const NavigationPosition waypoint = entry.path[entry.pathCursor];
    const double d = distance3(here, waypoint);
    const double step = dt * entry.routeSpeed;
    // Counts as reached when the step would arrive or pass it, so the NPC can't overshoot: at
    // speed 180 and dt 0.05 the step is 9, and a waypoint 8 away is landed on exactly.
    bool reached = d <= kWaypointReach || d <= step;
    Direction direction = unit_toward(here, waypoint, d);
    NavigationPosition next = reached ? waypoint : advance(here, direction, step);
    // The world doesn't move out of the way, so a refusal here blocks the route, whereas an actor
    // in the way below costs the NPC just this step.
    if (!straight_move_clear(run.s, r, next)) {
        block_route(entry);
        return run.report(entry, 1);
    }
    if (run.sweep_against_actors(entry, index, next).status != CapsuleSweepStatus::clear) {
        // The side step is as long as the intended move: the distance left if the waypoint was in
        // range, otherwise the full step.
        const bool avoided = r.obstacleBehavior == 1 &&
                             find_avoidance_step(run, entry, index, reached ? d : step, next, direction);
        if (!avoided) return run.stop_motion_or_heartbeat(entry);
        // A side step ends elsewhere than the waypoint, so the cursor stays and the next step
        // heads for the same waypoint from the new place.
        reached = false;
    }
    if (!run.move_to(entry, index, next)) return run.stop_motion_or_heartbeat(entry);
    face_npc_toward(r, direction.x, direction.y);
    // The last waypoint ends the path to the current route point, so arrival takes over and does
    // its own report.
    if (reached && entry.pathCursor + 1 >= entry.path.size()) return arrive_at_route_point(run, entry, index);
    if (reached) ++entry.pathCursor;
    // An NPC already standing on the waypoint hasn't moved, so it shows speed 0.
    set_velocity(r, direction, reached && d <= 0.000001 ? 0.0f : entry.routeSpeed);
    run.report(entry, 0);
}

namespace {

void reach_move_goal(NpcStepRun& run, NpcEntry& entry) {
    NpcRecord& r = entry.record;
    r.moveGoalActive = 0;
    entry.goalBlockedNotified = 0;
    // The goal is wiped before the report, so the reported record shows the NPC at rest with no
    // goal left.
    r.goal = {};
    r.goalSpeed = 0;
    r.goalAcceptRadius = 0;
    clear_npc_velocity(r);
    run.report(entry, 1);
    run.queue_move_event({r.id, 0, 0, 0, 0});
}

// Told once until the NPC moves again.
void block_move_goal(NpcStepRun& run, NpcEntry& entry, const NpcMoveTestResult& why) {
    // The goal itself stays active, so the move is tried again in later steps while the event
    // isn't repeated.
    if (entry.goalBlockedNotified == 0) {
        entry.goalBlockedNotified = 1;
        run.queue_move_event({entry.record.id, 1, why.reason, why.blockerId, why.blockerKind});
    }
    run.stop_motion_or_heartbeat(entry);
}

}  // namespace

void step_npc_move_goal(NpcStepRun& run, NpcEntry& entry, std::uint64_t index, double dt) {
    if (dt <= 0.0) return;
    NpcRecord& r = entry.record;
    const NavigationPosition here = npc_position(r);
    const NavigationPosition goal{r.goal[0], r.goal[1], r.goal[2]};
    const double d = distance3(here, goal);
    if (r.goalAcceptRadius >= d) return reach_move_goal(run, entry);
    // The NPC stops at the edge of the accept radius, not at the goal: 100 away with a radius of
    // 20 leaves 80 to go.
    const double remaining = d - r.goalAcceptRadius;
    const double step = dt * r.goalSpeed;
    const Direction direction = unit_toward(here, goal, d);
    const NavigationPosition next = advance(here, direction, std::min(remaining, step));
    const NpcMoveTestResult test = run.test_move_step(entry, index, next);
    if (test.reason != 0) return block_move_goal(run, entry, test);
    if (!run.move_to(entry, index, next)) return block_move_goal(run, entry, {2, 0, 0});
    // A completed move arms the notice again, so the next obstacle is told anew.
    entry.goalBlockedNotified = 0;
    face_npc_toward(r, direction.x, direction.y);
    // Finishes in the same step that covers the rest, so the NPC isn't reported as moving for one
    // step more.
    if (remaining <= step) return reach_move_goal(run, entry);
    set_velocity(r, direction, r.goalSpeed);
    run.report(entry, 0);
}

namespace {

// A melee swing's image is closed 1400 ms after it began.
void close_finished_swing(NpcStepRun& run, NpcEntry& entry) {
    Net::InteractionStatePacket& image = entry.interactionState;
    // Sequence 0 marks an empty image, with nothing to close.
    if (image.get(Net::InteractionStatePacket::sequence) == 0) return;
    const std::uint64_t start = image.get(Net::InteractionStatePacket::start_time_ms);
    // A start later than now would make the unsigned difference wrap, so it is ruled out first.
    if (run.now < start || run.now - start < kSwingCloseMs) return;
    // The closing message keeps the swing's sequence and other fields and changes only the state;
    // emptying the stored image afterwards makes sure it is sent once.
    Net::InteractionStatePacket closing = image;
    closing.set(Net::InteractionStatePacket::state, kInteractionClosed);
    run.out.interactions.push_back(closing);
    image = empty_npc_interaction();
}

void step_dead_npc(NpcStepRun& run, NpcEntry& entry) {
    entry.interactionState = empty_npc_interaction();
    hold_npc_route_wait(entry, entry.lastStepMs, run.now);
    // Kept up to date while dead, so an NPC that comes back to life doesn't count the time it lay
    // dead as one step.
    entry.lastStepMs = run.now;
    if (run.now >= entry.lastTouchMs + kHeartbeatMs) run.report(entry, 0);
}

// A playing animation holds the NPC where it is until its end, which stops it.
void step_playing_npc(NpcStepRun& run, NpcEntry& entry, std::uint64_t previous) {
    hold_npc_route_wait(entry, previous, run.now);
    const NpcRecord& r = entry.record;
    // An end time of 0 means the animation has no set end and plays until something else stops it.
    if (r.animationEndMs == 0 || r.animationEndMs > run.now) return;
    const std::uint32_t revision = r.revision;
    NpcControlRequest stop;
    stop.kind = NpcControlRequest::kStopAnimation;
    if (!run.system.apply_control_request(r.id, stop, run.now)) return;
    // The stop may leave the revision as it was; it is then raised here, so that the report below
    // carries a new one.
    if (entry.record.revision == revision) NpcSystem::Impl::bump(entry, run.now);
    run.report_bumped(entry, 1, 1);
}

void step_live_npc(NpcStepRun& run, NpcEntry& entry, std::uint64_t index) {
    // Saved before it is overwritten, because the step length and the held route wait both need
    // the earlier time.
    const std::uint64_t previous = entry.lastStepMs;
    entry.lastStepMs = run.now;
    close_finished_swing(run, entry);
    // An NPC's first step, or one with a clock that stood still or ran back, gets 0 seconds: it
    // may turn or start a swing but doesn't move.
    const double dt =
        previous != 0 && previous < run.now ? std::min(double(run.now - previous) / 1000.0, kMaxStepSeconds) : 0.0;
    const NpcRecord& r = entry.record;
    // The order sets the priority: combat beats a playing animation, an animation beats a pause,
    // and a pause beats route and move goal.
    if (r.combatTarget != 0) return step_npc_combat(run, entry, index, previous, dt);
    if ((r.action_flags() & kActionPlaying) != 0) return step_playing_npc(run, entry, previous);
    if (r.paused != 0) return run.stop_motion_or_heartbeat(entry);
    if (r.navigationMode == 0) return step_npc_route(run, entry, index, dt);
    if (r.navigationMode == 1 && r.moveGoalActive != 0) return step_npc_move_goal(run, entry, index, dt);
    run.stop_motion_or_heartbeat(entry);
}

}  // namespace

NpcUpdateResult NpcSystem::update(std::uint64_t now, std::span<const NpcPlayerPose> players,
                                  std::span<const ActorCapsule> extra) {
    Impl& s = *impl_;
    // Takes the storage handed back through recycle. The records are deliberately not cleared, as
    // append_record overwrites them and finish_records trims the rest.
    NpcUpdateResult out = std::move(s.spareResult);
    out.routeEvents.clear();
    out.meleeAttacks.clear();
    out.interactions.clear();
    std::vector<std::uint32_t> dead;
    for (const auto& [id, entry] : s.entries) {
        if (entry.record.health <= 0.0f) dead.push_back(id);
    }
    // Gives the dead a fixed order by id, whatever order the entries are stored in.
    std::sort(dead.begin(), dead.end());
    NpcActorGrid& actors = s.stepActors;
    // Only a living NPC steps against the grid; without one, filing every player's capsule each
    // step would be work for nobody.
    if (dead.size() < s.entries.size()) {
        build_actor_grid(players, extra, actors, s.stepCapsules);
    } else {
        // With no ids the loop over living NPCs does nothing, so what the grid still holds from an
        // earlier step isn't used.
        actors.ids.clear();
    }
    NpcStepRun run{*this, s, actors, players, out, now};
    for (const std::uint32_t id : dead) step_dead_npc(run, *s.entry(id));
    // The same index must name the NPC in the id list and its capsule in the grid, since moves and
    // sweeps use it to find the NPC's own collider.
    for (std::uint64_t i = 0; i < actors.ids.size(); ++i) {
        NpcEntry* entry = s.entry(actors.ids[i]);
        // The entry is looked up afresh by id, and an id that no longer has one is passed over.
        if (entry != nullptr) step_live_npc(run, *entry, i);
    }
    run.finish_records();
    return out;
}

// The caller gives up a result it has finished with so that the next update can reuse its memory;
// its contents don't carry over.
void NpcSystem::recycle(NpcUpdateResult&& used) { impl_->spareResult = std::move(used); }

}  // namespace QELMP::Server
