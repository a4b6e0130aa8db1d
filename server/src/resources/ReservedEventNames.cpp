/*
 * Tests a name against a fixed list of event names by a linear scan that compares whole strings,
 * so a prefix or another casing does not match.
 */
#include "resources/ReservedEventNames.h"

#include <array>

namespace QELMP::Server {

bool is_reserved_event_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kReserved = {
        "onWorldItemDrop",       "onWorldItemPickup",      "onWorldItemDropCommitted", "onWorldItemDropCancelled",
        "onWorldDoorLockChange", "onWorldDoorStateChange", "onWorldDoorAccessDenied",  "onPlayerKeyDefinitionReady",
    };
    for (std::string_view reserved : kReserved) {
        if (reserved == name) return true;
    }
    return false;
}

}  // namespace QELMP::Server
