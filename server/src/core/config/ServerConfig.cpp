/*
 * Returns the endpoint compiled in from QELMP_MASTER_URL; without that macro the build stops.
 */
#include "core/config/ServerConfig.h"

#ifndef QELMP_MASTER_URL
#error "QELMP_MASTER_URL must be defined by the build"
#endif

namespace QELMP::Server {

const char* builtin_master_url() { return QELMP_MASTER_URL; }

}  // namespace QELMP::Server
