#pragma once
// Steady-clock readings as unsigned 64-bit values: the loop timers, time-outs and guards count in
// milliseconds, the trace recorder in microseconds, the relay's stream-in budget in nanoseconds.
#include <chrono>
#include <cstdint>

namespace QELMP::Server {

inline std::uint64_t steady_now_ms() {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count()) / 1000000u;
}

inline std::uint64_t steady_now_us() {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count()) / 1000u;
}

inline std::uint64_t steady_now_ns() {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count());
}

}  // namespace QELMP::Server
