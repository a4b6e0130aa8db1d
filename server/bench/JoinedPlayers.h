#pragma once
// The joined player the pose and ranged benchmarks start from: an id, a registry, a movement
// snapshot taken at `now`, a progression snapshot present and full health.
#include <cstdint>

#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Bench {

inline void join_bench_player(Server::PlayerSession& session, std::uint32_t player_id,
                              const Server::ItemTypeRegistry& registry, std::uint64_t now) {
    session.player_id = player_id;
    session.joined = true;
    session.item_types = &registry;
    session.has_snapshot = true;
    session.snapshot_ms = now;
    session.state_images.has_progression = true;
    session.health = 100.0f;
}

}  // namespace QELMP::Bench
