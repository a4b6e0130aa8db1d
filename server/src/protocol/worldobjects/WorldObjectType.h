#pragma once
// Kind of a world object whose state scripts and clients change.
#include <cstdint>

namespace QELMP::Net {

enum class WorldObjectType : std::uint8_t {
    campfire = 1,
    torch = 2,
    bed = 3,
    usable = 4,
};

}  // namespace QELMP::Net
