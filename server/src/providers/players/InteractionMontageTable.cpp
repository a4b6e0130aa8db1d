/*
 * Finds the crafting station for a montage known only by its path hash. The lookup hashes each
 * built-in path in turn until one equals the given value, then lets classify_station derive the
 * station from that path. All data is constant, so calls share no changing state.
 */
#include "providers/players/InteractionMontageTable.h"

#include <array>

#include "protocol/players/InteractionStations.h"

namespace QELMP::Server {

namespace {

// The standard 32-bit FNV parameters. Products wrap modulo 2^32, as unsigned arithmetic does.
constexpr std::uint32_t kFnvOffsetBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

// The order counts, since the first path with a matching hash wins. The array size must be kept
// equal to the number of rows: a larger one would add empty paths.
constexpr std::array<std::u32string_view, 15> kStationMontagePaths = {
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_AlchemyLab_Montage.NH_Interact_AlchemyLab_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Anvil_Montage.NH_Interact_Anvil_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Barrel_Montage.NH_Interact_Barrel_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Campfire_Montage.NH_Interact_Campfire_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Cauldron_Montage.NH_Interact_Cauldron_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Forge_Montage.NH_Interact_Forge_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Lactern_Montage.NH_Interact_Lactern_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_ST_Forge_Montage.NH_Interact_ST_Forge_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Whetstone_Montage.NH_Interact_Whetstone_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Actions/Crafting/NH_Interact_Workbench_Montage.NH_Interact_Workbench_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Living/Cook/Man_Digger_Cook_Pan_Montage.Man_Digger_Cook_Pan_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Living/Cook/Man_Interact_Cauldron_Montage.Man_Interact_Cauldron_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Living/Alchemy/Man_Interact_AlchemyLab_Montage.Man_Interact_AlchemyLab_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Living/Smith/Man_Interact_SmithFire_Montage.Man_Interact_SmithFire_Montage",
    U"/Game/AnimLibrary/Humanoid/Man/Living/Inscription/Man_Lactern_Montage.Man_Lactern_Montage",
};

// Mixing the byte in before multiplying is what makes this FNV-1a; the reverse order is FNV-1 and
// gives other hashes.
std::uint32_t fnv_byte(std::uint32_t hash, std::uint8_t byte) { return (hash ^ byte) * kFnvPrime; }

}  // namespace

// The span points at static data and stays valid for the whole run.
std::span<const std::u32string_view> station_montage_paths() { return kStationMontagePaths; }

std::uint32_t montage_path_hash(std::u32string_view path) {
    std::uint32_t hash = kFnvOffsetBasis;
    for (char32_t c : path) {
        // One UTF-16 code unit per character: the paths are ASCII.
        const auto unit = static_cast<std::uint16_t>(c);
        auto low = static_cast<std::uint8_t>(unit & 0xFF);
        // 'G' (71) becomes 71 - 65 + 97 = 103, 'g', so paths that differ only in ASCII case hash
        // alike.
        if (c >= U'A' && c <= U'Z') low = static_cast<std::uint8_t>(low - 'A' + 'a');
        // The high byte is hashed even though it is 0 for ASCII. That step still multiplies by the
        // prime, so leaving it out would change every hash.
        hash = fnv_byte(fnv_byte(hash, low), static_cast<std::uint8_t>(unit >> 8));
    }
    return hash == 0 ? 1u : hash;
}

std::string find_montage_station(std::uint32_t hash) {
    // Hashes are computed anew on each lookup. A hash of 0 finds nothing, because
    // montage_path_hash never returns it.
    for (std::u32string_view path : kStationMontagePaths) {
        if (montage_path_hash(path) == hash) return classify_station(path);
    }
    return {};
}

}  // namespace QELMP::Server
