#pragma once
// The pass's pose refresh of one kind (magic or ranged), and the weapon mode tracking
// in the same shape: it visits the sessions the pose marks hold, after marking the players whose records the
// replication changed, every session when an item type registry changed, and every session at the backstop's period. A
// visited session stays marked while its refresh still ran. Main thread only.
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

struct PoseSweep {
    PoseRefreshKind kind = PoseRefreshKind::magic;
    std::uint64_t now_ms = 0;
    // The ids of the records whose revision changed since the last sweep.
    const std::vector<std::uint32_t>& changed_players;
    bool all_changed = false;  // the replication lost count: every record may have changed
    // The gated refresh of one session; true when it ran (its gate may still be due next time).
    std::function<bool(PlayerSession&)> refresh;
    // Which input would make the refresh of a session due, or null: the test build asks it for
    // every unmarked session, and stops the process at the first answer.
    std::function<const char*(const PlayerSession&)> due_input;
};

void sweep_pose_refresh(PlayerSessionMap& sessions, const PoseSweep& sweep);

}  // namespace QELMP::Server
