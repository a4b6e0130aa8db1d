/*
 * Keeps one list of due sessions per refresh kind, and each session stores its own index in each
 * list, so marking, testing and removing need no search. `adopt` enters a session for every kind
 * and later writes mark it again; `take` hands a kind's list to the sweep and unmarks its
 * sessions, and `visited` then records the player id and registry of each session the sweep looked
 * at. The lists and the id index hold plain pointers, so `forget` must run before a session is
 * destroyed.
 */
#include "protocol/sessions/PoseMarks.h"

#include <algorithm>

#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

// Every session is visited this often even when unmarked: a writer that forgets its mark can
// only delay a pose or a weapon mode change by this much, never lose it. (Test builds check every sweep instead, and
// stop at the first unmarked session whose refresh was due.)
constexpr std::uint64_t kFullSweepPeriodMs = 100;

std::uint64_t revision_of(const ItemTypeRegistry* registry) { return registry->revision(); }

}  // namespace

void PoseMarkPlace::mark() {
    if (owner != nullptr && !fully_marked()) owner->mark(*session);
}

void PoseMarks::adopt(PlayerSession& session) {
    session.pose_mark.owner = this;
    session.pose_mark.session = &session;
    session.pose_mark.order = next_order_++;
    session.health.place_ = &session.pose_mark;
    mark(session);
    mark(session, PoseRefreshKind::weapon_mode);
}

void PoseMarks::forget(PlayerSession& session) {
    for (std::size_t kind = 0; kind < kPoseRefreshKinds; ++kind) {
        unlink(session, kind);
        // A sweep may still be walking the taken buffer, so the entry becomes null instead of
        // being erased: the walk's positions stay valid, but it must skip nulls.
        std::replace(visiting_[kind].begin(), visiting_[kind].end(), &session, static_cast<PlayerSession*>(nullptr));
    }
    unindex(session);
    session.pose_mark.owner = nullptr;
    session.pose_mark.session = nullptr;
    session.health.place_ = nullptr;
}

void PoseMarks::mark(PlayerSession& session) {
    mark(session, PoseRefreshKind::magic);
    mark(session, PoseRefreshKind::ranged);
}

void PoseMarks::mark(PlayerSession& session, PoseRefreshKind kind) {
    std::uint32_t& slot = session.pose_mark.slot[index(kind)];
    if (slot != PoseMarkPlace::kUnmarked) return;
    std::vector<PlayerSession*>& list = lists_[index(kind)];
    // The size before the push is the index the session is about to get.
    slot = static_cast<std::uint32_t>(list.size());
    list.push_back(&session);
}

bool PoseMarks::marked(const PlayerSession& session, PoseRefreshKind kind) const {
    return session.pose_mark.slot[index(kind)] != PoseMarkPlace::kUnmarked;
}

void PoseMarks::unlink(PlayerSession& session, std::size_t kind) {
    std::uint32_t& slot = session.pose_mark.slot[kind];
    if (slot == PoseMarkPlace::kUnmarked) return;
    std::vector<PlayerSession*>& list = lists_[kind];
    // The last entry fills the gap: removing A from A, B, C gives C, B with C's slot now 0. When
    // the session is itself the last, these writes change nothing, and its slot is cleared only
    // afterwards.
    PlayerSession* last = list.back();
    list[slot] = last;
    last->pose_mark.slot[kind] = slot;
    list.pop_back();
    slot = PoseMarkPlace::kUnmarked;
}

PlayerSession* PoseMarks::indexed(std::uint32_t player_id) const {
    PlayerSession* found = by_player_id_.find(player_id);
    // An entry can be outdated until the next visit, when the session's id has changed since it
    // was registered.
    return found != nullptr && found->player_id == player_id ? found : nullptr;
}

void PoseMarks::unindex(PlayerSession& session) {
    PoseMarkPlace& place = session.pose_mark;
    if (!place.indexed) return;
    // Another session with the same id may have taken the entry over, and that one must stay.
    if (by_player_id_.find(place.indexed_id) == &session) by_player_id_.erase(place.indexed_id);
    place.indexed = false;
}

const std::vector<PlayerSession*>& PoseMarks::take(PoseRefreshKind kind) {
    const std::size_t k = index(kind);
    std::vector<PlayerSession*>& visiting = visiting_[k];
    visiting.swap(lists_[k]);
    lists_[k].clear();
    // Unmarked before any visit, so a mark made during the sweep enters the new list instead of
    // being dropped as a duplicate.
    for (PlayerSession* session : visiting) session->pose_mark.slot[k] = PoseMarkPlace::kUnmarked;
    // Node order, as a walk of every session has it: the replications see the same calls in the
    // same order.
    std::sort(visiting.begin(), visiting.end(),
              [](const PlayerSession* a, const PlayerSession* b) { return a->pose_mark.order < b->pose_mark.order; });
    return visiting;
}

void PoseMarks::visited(PlayerSession& session) {
    PoseMarkPlace& place = session.pose_mark;
    if (session.player_id == 0) {
        unindex(session);  // no record has id 0
    } else if (!place.indexed || place.indexed_id != session.player_id) {
        unindex(session);
        PlayerSession* held = by_player_id_.find(session.player_id);
        if (held != &session) {
            // An entry whose session has since changed its id is merely outdated and does not
            // count as a repeat.
            if (held != nullptr && held->player_id == session.player_id) ids_may_repeat_ = true;
            by_player_id_.set(session.player_id, &session);
        }
        place.indexed = true;
        place.indexed_id = session.player_id;
    }
    const ItemTypeRegistry* registry = session.item_types;
    if (registry == nullptr) return;
    for (const SeenRegistry& seen : registries_) {
        if (seen.registry == registry) return;
    }
    const std::uint64_t revision = revision_of(registry);
    SeenRegistry seen{registry, {}};
    // Starting at the current revision keeps a newly met registry from counting as changed.
    seen.revision.fill(revision);
    registries_.push_back(seen);
}

bool PoseMarks::registries_changed(PoseRefreshKind kind) {
    bool changed = false;
    for (SeenRegistry& seen : registries_) {
        const std::uint64_t revision = revision_of(seen.registry);
        // No early exit: each registry's revision must be stored, or a second change would be
        // reported again at the next call.
        changed |= seen.revision[index(kind)] != revision;
        seen.revision[index(kind)] = revision;
    }
    return changed;
}

bool PoseMarks::full_sweep_due(PoseRefreshKind kind, std::uint64_t now_ms) {
    std::uint64_t& last = last_full_sweep_ms_[index(kind)];
    // With the last sweep at 1000, 1099 is refused and 1100 is due; a clock that went backwards
    // also makes it due.
    if (last != 0 && now_ms >= last && now_ms - last < kFullSweepPeriodMs) return false;
    // 0 means never swept, so a sweep at time 0 is stored as 1.
    last = now_ms == 0 ? 1 : now_ms;
    return true;
}

}  // namespace QELMP::Server
