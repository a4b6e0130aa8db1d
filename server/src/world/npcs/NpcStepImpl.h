#pragma once
// The private parts of the NPC simulation step, shared by its route, move-goal and combat files.
#include <cstdint>
#include <span>

#include "world/npcs/NpcSystemImpl.h"

namespace QELMP::Server {

// `test_move_step`: whether the NPC (collider `index` of the grid) may move straight to `to`:
// 0 clear, 4 the world is in the way, 5 an actor is (with its id and kind), 2 the grid refused.
NpcMoveTestResult npc_test_move_step(const MonsterNavigation& navigation, const NpcRecord& npc,
                                     const ColliderGrid& actors, std::uint64_t index, const NavigationPosition& to);

// A pose counts when valid is 1, the position is finite and 0 < radius <= half height.
bool npc_pose_counts(const NpcPlayerPose& pose);

// Sets the yaw toward (dx, dy) when the direction has a horizontal part.
void face_npc_toward(NpcRecord& npc, double dx, double dy);

// One step's shared state: the NPC system, the actor grid its NPCs move through, the players and
// what the step has reported so far.
struct NpcStepRun {
    NpcSystem& system;
    NpcSystem::Impl& s;
    NpcActorGrid& actors;
    std::span<const NpcPlayerPose> players;
    NpcUpdateResult& out;
    std::uint64_t now = 0;
    // The reported records so far: the list keeps the last step's records past this, and a report
    // copies over one of them, whose strings keep their memory.
    std::size_t recordsUsed = 0;

    // Revision, update and touch times, then a copy into the records list.
    void report(NpcEntry& entry, std::uint8_t changed, std::uint8_t action_changed = 0);
    // A request already bumped the record: only the touch time and the copy.
    void report_bumped(NpcEntry& entry, std::uint8_t changed, std::uint8_t action_changed = 0);
    // `stop_motion_or_heartbeat`: a moving NPC stops (changed), a still one reports once a second.
    void stop_motion_or_heartbeat(NpcEntry& entry);
    // `sweep_against_actors`: the NPC's capsule from its position to `to`, skipping its own collider.
    CapsuleSweepResult sweep_against_actors(const NpcEntry& entry, std::uint64_t index,
                                            const NavigationPosition& to) const;
    NpcMoveTestResult test_move_step(const NpcEntry& entry, std::uint64_t index, const NavigationPosition& to) const;
    // Moves the collider, then the NPC; false (nothing moved) when the grid refuses.
    bool move_to(NpcEntry& entry, std::uint64_t index, const NavigationPosition& to);
    // To the end of the pending list, the oldest dropped when it is full.
    void queue_move_event(const NpcMoveEvent& event);
    void append_record(const NpcEntry& entry, std::uint8_t changed, std::uint8_t action_changed);
    // Drops the last step's records that this one did not overwrite.
    void finish_records();
};

void step_npc_route(NpcStepRun& run, NpcEntry& entry, std::uint64_t index, double dt);
void step_npc_move_goal(NpcStepRun& run, NpcEntry& entry, std::uint64_t index, double dt);
void step_npc_combat(NpcStepRun& run, NpcEntry& entry, std::uint64_t index, std::uint64_t previous, double dt);

// Time spent not walking (dead, fighting, playing) does not count against a route point's wait.
inline void hold_npc_route_wait(NpcEntry& entry, std::uint64_t previous, std::uint64_t now) {
    if (previous < entry.waitUntilMs && previous < now) entry.waitUntilMs += now - previous;
}

}  // namespace QELMP::Server
