#pragma once
// Server-side replication of player and NPC spell casting: actors, spells, mana and projectiles.
#include <cstdint>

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

private:
    MagicConfig config_;
};

}  // namespace QELMP::Server
