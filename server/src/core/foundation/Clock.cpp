/*
 * Reads the system clock, turning a negative count into 0 because the unsigned result would wrap.
 */
#include "core/foundation/Clock.h"

#include <chrono>

namespace QELMP::Server {

std::uint64_t unix_time_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace QELMP::Server
