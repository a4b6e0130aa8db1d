#pragma once
// The NPC simulation over the shared navigation.
#include <memory>

namespace QELMP::Server {

class MonsterNavigation;

class NpcSystem {
public:
    // Throws std::invalid_argument when the navigation is not loaded.
    explicit NpcSystem(std::shared_ptr<MonsterNavigation> navigation);

    const MonsterNavigation& navigation() const { return *navigation_; }

private:
    std::shared_ptr<MonsterNavigation> navigation_;  // queried read-only
};

}  // namespace QELMP::Server
