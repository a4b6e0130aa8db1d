#pragma once
// Entity kinds of dimension queries.
#include <cstdint>

namespace QELMP::Dimensions {

enum class Kind : std::uint8_t {
    player = 0,
    npc = 1,
    monster = 2,
};

}  // namespace QELMP::Dimensions
