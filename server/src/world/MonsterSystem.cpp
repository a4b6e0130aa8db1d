/*
 * Shares ownership of the navigation, which must not be null because navigation() dereferences it.
 */
#include "world/MonsterSystem.h"

#include "world/MonsterNavigation.h"

namespace QELMP::Server {

MonsterSystem::MonsterSystem(std::shared_ptr<MonsterNavigation> navigation) : navigation_(std::move(navigation)) {}

}  // namespace QELMP::Server
