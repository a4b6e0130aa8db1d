#pragma once
// The monster simulation over the shared navigation.
#include <memory>

namespace QELMP::Server {

class MonsterNavigation;

class MonsterSystem {
public:
    explicit MonsterSystem(std::shared_ptr<MonsterNavigation> navigation);

    const MonsterNavigation& navigation() const { return *navigation_; }

private:
    std::shared_ptr<MonsterNavigation> navigation_;  // queried read-only
};

}  // namespace QELMP::Server
