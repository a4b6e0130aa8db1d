#pragma once
// Which part of a player's progression one value change addresses.
#include <cstdint>

namespace QELMP::Net {

enum class ProgressionValueKind : std::uint8_t {
    stat = 0,   // index: stat 0..58; value: the new base value
    skill = 1,  // index: skill 0..70; the flag sets or clears it
    guild = 2,  // index: the new guild 0..13
};

}  // namespace QELMP::Net
