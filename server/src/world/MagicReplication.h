#pragma once
// Server-side replication of player and NPC spell casting: actors, spells, mana and projectiles.
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/ServerConfig.h"

namespace QELMP::Server {

// Where an actor stands and what it can take, as the movement intake and the health changes
// hand it over.
struct ActorPose {
    std::uint32_t actor_id = 0;
    std::uint64_t time_ms = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f, yaw = 0.0f;
    float health = 0.0f;
    float max_health = 0.0f;
    std::array<float, 5> protections{};  // magic, fire, ice, wind, energy
    std::uint8_t server_driven = 0;      // 1 for NPC combatants
    std::uint32_t dimension = 0;
};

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

    // Ignored for actor 0 or a position or health that is not finite; creates the actor.
    void update_actor_pose(const ActorPose& pose);
    // Mana within 0..max mana, max mana within 0..1000000 (not finite: 0), circle at most 6.
    void set_mana(std::uint32_t actor_id, std::uint8_t circle, float mana, float max_mana);
    // The last valid pose handed over.
    std::optional<ActorPose> actor_pose(std::uint32_t actor_id) const;

private:
    struct Actor {
        std::uint64_t created_ms = 0;
        ActorPose pose;
        bool pose_valid = false;
        float mana = 100.0f;
        float max_mana = 100.0f;
        std::uint8_t circle = 6;
    };

    MagicConfig config_;
    std::unordered_map<std::uint32_t, Actor> actors_;
};

}  // namespace QELMP::Server
