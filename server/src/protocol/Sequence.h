#pragma once
#include <cstdint>

namespace QELMP::Server {

// Wrap-around order of u32 client sequences: `a` is newer than `b` when the signed 32-bit
// difference a - b is positive, so counting on past 0xFFFFFFFF keeps working.
inline bool sequence_is_newer(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

}  // namespace QELMP::Server
