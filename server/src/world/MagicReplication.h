#pragma once
// Server-side replication of player and NPC spell casting: actors, spells, mana and projectiles.
#include <cstdint>
#include <unordered_map>

#include "core/ServerConfig.h"

namespace QELMP::Server {

class MagicReplication {
public:
    // The spell catalogue's fixed catalog value and hash, which clients compare with their own.
    static constexpr std::uint32_t kSpellCatalogValue = 3;
    static constexpr std::uint32_t kSpellCatalogHash = 0x674149A3u;

    void init(MagicConfig config);
    bool enabled() const { return config_.enabled; }
    const MagicConfig& config() const { return config_; }

    // A player's actor lives from admission to quit. The removal packets of an actor's live
    // projectiles join the removal with the projectile step.
    void add_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    void remove_actor(std::uint32_t actor_id, std::uint64_t now_ms);
    bool has_actor(std::uint32_t actor_id) const { return actors_.count(actor_id) != 0; }
    std::size_t actor_count() const { return actors_.size(); }

private:
    struct Actor {
        std::uint64_t created_ms = 0;
    };

    MagicConfig config_;
    std::unordered_map<std::uint32_t, Actor> actors_;
};

}  // namespace QELMP::Server
