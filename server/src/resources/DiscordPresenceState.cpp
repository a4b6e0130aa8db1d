#include "resources/DiscordPresenceState.h"

#include <iterator>

namespace QELMP::Server {

void DiscordPresenceState::release_owner(const std::string& resource) {
    for (auto it = records_.begin(); it != records_.end();) {
        it = it->second.owner == resource ? records_.erase(it) : std::next(it);
    }
}

}  // namespace QELMP::Server
