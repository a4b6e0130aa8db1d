#include "protocol/players/PoseSweep.h"

#include <cstdio>
#include <cstdlib>

namespace QELMP::Server {

namespace {

const char* kind_name(PoseRefreshKind kind) { return kind == PoseRefreshKind::magic ? "magic" : "ranged"; }

void mark_all(PlayerSessionMap& sessions, PoseRefreshKind kind) {
    PoseMarks& marks = sessions.pose_marks();
    for (PlayerSession& session : sessions) marks.mark(session, kind);
}

void mark_player(PlayerSessionMap& sessions, PoseRefreshKind kind, std::uint32_t player_id) {
    PoseMarks& marks = sessions.pose_marks();
    if (!marks.ids_may_repeat()) {
        if (PlayerSession* session = marks.indexed(player_id)) marks.mark(*session, kind);
        return;
    }
    for (PlayerSession& session : sessions) {
        if (session.player_id == player_id) marks.mark(session, kind);
    }
}

// A session that is not marked must be one whose refresh a visit would skip: any other is a write
// of a pose input that forgot its mark. Test builds only (QELMP_VERIFY_POSE_MARKS).
[[maybe_unused]] void verify_unmarked(PlayerSessionMap& sessions, const PoseSweep& sweep) {
    const PoseMarks& marks = sessions.pose_marks();
    for (const PlayerSession& session : sessions) {
        if (marks.marked(session, sweep.kind)) continue;
        const char* input = sweep.due_input(session);
        if (input == nullptr) continue;
        if (sweep.kind == PoseRefreshKind::weapon_mode) {
            std::fprintf(stdout, "WEAPON_MODE_UNMARKED player=%u\n", session.player_id);
            std::fprintf(stderr, "WEAPON_MODE_UNMARKED player=%u\n", session.player_id);
            std::fflush(stdout);
            std::abort();
        }
        std::fprintf(stdout, "POSE_UNMARKED player=%u input=%s refresh=%s\n", session.player_id, input,
                     kind_name(sweep.kind));
        std::fprintf(stderr, "POSE_UNMARKED player=%u input=%s refresh=%s\n", session.player_id, input,
                     kind_name(sweep.kind));
        std::fflush(stdout);
        std::abort();
    }
}

}  // namespace

void sweep_pose_refresh(PlayerSessionMap& sessions, const PoseSweep& sweep) {
    PoseMarks& marks = sessions.pose_marks();
    for (const std::uint32_t player_id : sweep.changed_players) mark_player(sessions, sweep.kind, player_id);
    // The registries are looked at on every sweep (a change is rare, the look is cheap); the
    // backstop's full sweep marks everyone as well.
    const bool registry_changed = marks.registries_changed(sweep.kind);
    if (marks.full_sweep_due(sweep.kind, sweep.now_ms) || registry_changed || sweep.all_changed) {
        mark_all(sessions, sweep.kind);
    }
#ifdef QELMP_VERIFY_POSE_MARKS
    verify_unmarked(sessions, sweep);
#endif
    for (PlayerSession* session : marks.take(sweep.kind)) {
        if (session == nullptr) continue;
        marks.visited(*session);
        if (sweep.refresh(*session)) marks.mark(*session, sweep.kind);
    }
}

}  // namespace QELMP::Server
