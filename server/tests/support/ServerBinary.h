#pragma once
// The server binary the process tests start: the one this tree built, unless the environment's
// QELMP_SERVER_BINARY names another. scripts/test.sh runs the sanitized test binaries a second
// time against the optimised g++ server that way, instead of building every test binary twice.
#include <cstdlib>

namespace QELMP::Test {

inline const char* server_binary() {
    const char* chosen = std::getenv("QELMP_SERVER_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : QELMP_BUILT_SERVER_BINARY;
}

}  // namespace QELMP::Test

#define QELMP_SERVER_BINARY (::QELMP::Test::server_binary())
