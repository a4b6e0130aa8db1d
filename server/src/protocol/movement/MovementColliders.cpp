/*
 * Gathers actor capsules in two forms. Movement checks go through refresh_collision_grid, which
 * compares both change counters with the pair stored at the last rebuild and refills the shared
 * grid when either differs. Hit tests call collect_dynamic_colliders, which builds a new list on
 * every call from the sessions and the same sources and leaves the grid alone.
 */
#include "protocol/movement/MovementColliders.h"

#include <algorithm>
#include <utility>

#include "protocol/packets/records/MovementRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// A radius of 45 with a half height of 30 yields 45 and 45.
PlayerCapsule PlayerCapsule::from_settings(float radius, float half_height) {
    return PlayerCapsule{radius, std::max(half_height, radius)};
}

MovementColliders::MovementColliders(ColliderGrid& grid, ColliderSources sources, PlayerCapsule player)
    : grid_(grid), sources_(std::move(sources)), player_(player) {}

// An unset source reports a constant 0, which is also the initial stored value, so it never causes
// a rebuild by itself.
std::uint64_t MovementColliders::npc_counter() const {
    return sources_.npc_change_counter ? sources_.npc_change_counter() : 0;
}

std::uint64_t MovementColliders::monster_counter() const {
    return sources_.monster_change_counter ? sources_.monster_change_counter() : 0;
}

const ColliderGrid& MovementColliders::refresh_collision_grid() {
    const std::uint64_t npcs = npc_counter();
    const std::uint64_t monsters = monster_counter();
    if (npcs == npcCounterAtRebuild_ && monsters == monsterCounterAtRebuild_) return grid_;
    std::vector<ActorCapsule> capsules;
    if (sources_.append_npcs) sources_.append_npcs(capsules);
    if (sources_.append_monsters) sources_.append_monsters(capsules);
    grid_.rebuild(capsules);
    // These are the values read before the capsules were gathered, so a counter that moved in
    // between still differs at the next call.
    npcCounterAtRebuild_ = npcs;
    monsterCounterAtRebuild_ = monsters;
    return grid_;
}

std::vector<ActorCapsule> MovementColliders::collect_dynamic_colliders(
    const PlayerSessionMap& sessions, bool include_players, bool include_npcs, bool include_monsters,
    std::optional<std::uint64_t> excluded_npc, std::optional<std::uint64_t> excluded_monster) const {
    std::vector<ActorCapsule> capsules;
    if (include_players) {
        for (const PlayerSession& session : sessions) {
            if (!is_broadcast_eligible(session) || !session.has_snapshot || session.life_state() != kLifeAlive)
                continue;
            capsules.push_back(ActorCapsule{session.player_id, session.snapshot.get(Net::PlayerMovementPacket::x),
                                            session.snapshot.get(Net::PlayerMovementPacket::y),
                                            session.snapshot.get(Net::PlayerMovementPacket::z), player_.radius,
                                            player_.half_height, kColliderKindPlayer, session.dimension});
        }
    }
    const auto append_except = [&capsules](const std::function<void(std::vector<ActorCapsule>&)>& append,
                                           std::optional<std::uint64_t> excluded) {
        if (!append) return;
        // The source fills a list of its own first, because the exclusion must test only this
        // kind's ids: an excluded NPC id does not remove a monster with the same number.
        std::vector<ActorCapsule> found;
        append(found);
        for (const ActorCapsule& capsule : found) {
            if (!excluded || capsule.id != *excluded) capsules.push_back(capsule);
        }
    };
    if (include_npcs) append_except(sources_.append_npcs, excluded_npc);
    if (include_monsters) append_except(sources_.append_monsters, excluded_monster);
    return capsules;
}

}  // namespace QELMP::Server
