#pragma once
#include <cstdint>

namespace QELMP::Server {

// Wrap-around order of u32 client sequences: `a` is newer than `b` when the signed 32-bit
// difference a - b is positive, so counting on past 0xFFFFFFFF keeps working.
inline bool sequence_is_newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Revision counters of replicated state step by one and skip 0: after 4294967295 comes 1.
inline std::uint32_t next_revision(std::uint32_t revision) { return revision == 0xFFFFFFFFu ? 1u : revision + 1u; }

}  // namespace QELMP::Server
