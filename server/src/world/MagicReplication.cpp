#include "world/MagicReplication.h"

namespace QELMP::Server {

void MagicReplication::init(MagicConfig config) { config_ = std::move(config); }

void MagicReplication::add_actor(std::uint32_t actor_id, std::uint64_t now_ms) { actors_[actor_id] = Actor{now_ms}; }

void MagicReplication::remove_actor(std::uint32_t actor_id, std::uint64_t /*now_ms*/) { actors_.erase(actor_id); }

}  // namespace QELMP::Server
