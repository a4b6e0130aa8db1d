#pragma once
#include <cstdint>

namespace QELMP::Magic {

// Spell number 1..27; 0 means no spell. Bit (id - 1) of a known-spell mask marks the spell.
using SpellId = std::uint16_t;

}  // namespace QELMP::Magic
