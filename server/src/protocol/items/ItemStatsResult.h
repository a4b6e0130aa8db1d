#pragma once
// The outcome of one item stats change, as the registry fills it and the broadcast reads it.
#include <cstdint>
#include <string>
#include <vector>

namespace QELMP::ItemStats {

struct Result {
    bool ok = false;
    std::string error;                   // kebab-case reason; empty when ok
    std::uint64_t revision = 0;          // registry revision after the operation
    std::vector<std::uint64_t> changed;  // registry positions whose overrides changed
};

}  // namespace QELMP::ItemStats
