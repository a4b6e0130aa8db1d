#include "world/RangedReplication.h"

namespace QELMP::Server {

void RangedReplication::init(RangedConfig config) { config_ = std::move(config); }

void RangedReplication::add_actor(std::uint32_t actor_id, std::uint64_t now_ms) { actors_[actor_id] = Actor{now_ms}; }

void RangedReplication::remove_actor(std::uint32_t actor_id, std::uint64_t /*now_ms*/) { actors_.erase(actor_id); }

}  // namespace QELMP::Server
