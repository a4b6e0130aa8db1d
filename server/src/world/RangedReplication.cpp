#include "world/RangedReplication.h"

namespace QELMP::Server {

void RangedReplication::init(RangedConfig config) { config_ = std::move(config); }

}  // namespace QELMP::Server
