#pragma once
// The effective values of a player's progression as last worked out, with every input they were
// worked out from. Kept in the session, so it ends with the session; the progression code
// compares the inputs on each read and works the values out again only when one changed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/items/ArmorStats.h"

namespace QELMP::Server {

class ItemTypeRegistry;

struct EffectiveStatsCache {
    static constexpr std::size_t kStatCount = 59;
    static constexpr std::size_t kProgressionInputBytes = 8 + 4 * kStatCount;  // presence bits, base values

    // Inputs.
    bool valid = false;
    const ItemTypeRegistry* registry = nullptr;
    std::uint64_t registry_revision = 0;
    std::string armor_code;
    std::uint8_t armor_index = 0;
    ArmorUpgradeSlots upgrades{};  // the worn pieces the player still owns
    bool trinkets_enabled = false;
    std::array<std::uint32_t, 3> trinkets{};  // the worn trinkets that pass their re-check
    std::array<std::uint8_t, kProgressionInputBytes> progression{};

    // Results.
    std::optional<ItemStatsRecord> bonus;  // the equipment record, else the built-in armor row
    std::array<float, kStatCount> values{};
};

}  // namespace QELMP::Server
