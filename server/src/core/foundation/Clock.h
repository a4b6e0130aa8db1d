#pragma once
// Wall-clock time for the things that outlive a run (bans, listings). Loop timers
// use the steady clock instead; this one can jump when the system time is set.
#include <cstdint>
#include <functional>

namespace QELMP::Server {

// The system clock in Unix milliseconds, truncated to whole milliseconds
// (0 for a clock set before 1970).
std::uint64_t unix_time_ms();

// A replaceable source of Unix milliseconds, so tests can fix the time.
using UnixMsClock = std::function<std::uint64_t()>;

}  // namespace QELMP::Server
