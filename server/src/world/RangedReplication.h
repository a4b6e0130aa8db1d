#pragma once
// Server-side replication of bows and crossbows: ranged actors, shots, ammunition and projectiles.
#include "core/ServerConfig.h"

namespace QELMP::Server {

class RangedReplication {
public:
    void init(RangedConfig config);
    bool enabled() const { return config_.enabled; }
    const RangedConfig& config() const { return config_; }

private:
    RangedConfig config_;
};

}  // namespace QELMP::Server
