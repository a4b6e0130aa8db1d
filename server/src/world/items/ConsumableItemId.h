#pragma once
#include <cstdint>

namespace QELMP::Consumables {

// Wire id of a consumable item: the wire id (core/foundation/WireId.h) of its lower-case item code.
using ItemId = std::uint32_t;

}  // namespace QELMP::Consumables
