#pragma once
// Server-side replication of bows and crossbows: ranged actors, shots, ammunition and projectiles.
#include <cstdint>
#include <unordered_map>

#include "core/ServerConfig.h"

namespace QELMP::Server {

// Ammunition kinds, the weapon modes that use them.
inline constexpr std::uint8_t kRangedAmmoArrows = 7;
inline constexpr std::uint8_t kRangedAmmoBolts = 8;

class RangedReplication {
public:
    void init(RangedConfig config);
    bool enabled() const { return config_.enabled; }
    const RangedConfig& config() const { return config_; }

    // A player's actor lives from admission to quit. The removal packets of an actor's live
    // projectiles join the removal with the projectile step.
    void add_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    void remove_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    bool has_actor(std::uint32_t actor_id) const { return actors_.count(actor_id) != 0; }
    std::size_t actor_count() const { return actors_.size(); }

    // The actor's count of arrows (kind 7) or bolts (kind 8); other kinds and unknown actors are
    // ignored.
    void set_ammo(std::uint32_t actor_id, std::uint8_t kind, std::uint32_t count);
    std::uint32_t ammo(std::uint32_t actor_id, std::uint8_t kind) const;

private:
    struct Actor {
        std::uint64_t created_ms = 0;
        std::uint32_t arrows = 0;
        std::uint32_t bolts = 0;
    };

    RangedConfig config_;
    std::unordered_map<std::uint32_t, Actor> actors_;
};

}  // namespace QELMP::Server
