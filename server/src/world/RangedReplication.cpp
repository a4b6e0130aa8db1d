/*
 * Keeps a record per actor with its arrow and bolt counts. add_actor has to come before set_ammo,
 * which does not create records, and ammo reads an unknown actor as having none.
 */
#include "world/RangedReplication.h"

namespace QELMP::Server {

void RangedReplication::init(RangedConfig config) { config_ = std::move(config); }

// Adding an id again overwrites its record and sets both counts back to 0.
void RangedReplication::add_actor(std::uint32_t actor_id, std::uint64_t now_ms) { actors_[actor_id] = Actor{now_ms}; }

void RangedReplication::remove_actor(std::uint32_t actor_id, std::uint64_t /*now_ms*/) { actors_.erase(actor_id); }

}  // namespace QELMP::Server

namespace QELMP::Server {

void RangedReplication::set_ammo(std::uint32_t actor_id, std::uint8_t kind, std::uint32_t count) {
    const auto found = actors_.find(actor_id);
    if (found == actors_.end()) return;
    // The count replaces the old one; it is not added to it.
    if (kind == kRangedAmmoArrows) found->second.arrows = count;
    if (kind == kRangedAmmoBolts) found->second.bolts = count;
}

std::uint32_t RangedReplication::ammo(std::uint32_t actor_id, std::uint8_t kind) const {
    const auto found = actors_.find(actor_id);
    if (found == actors_.end()) return 0;
    if (kind == kRangedAmmoArrows) return found->second.arrows;
    if (kind == kRangedAmmoBolts) return found->second.bolts;
    return 0;
}

}  // namespace QELMP::Server
