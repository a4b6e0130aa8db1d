#include "world/MagicReplication.h"

namespace QELMP::Server {

void MagicReplication::init(MagicConfig config) { config_ = std::move(config); }

}  // namespace QELMP::Server
