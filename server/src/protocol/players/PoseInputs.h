#pragma once
// What the magic and ranged pose refreshes read from a session, kept by the refresh that last ran,
// so that a refresh can tell that running again would only write what the record already holds.
// Kept in the session (one stamp per refresh); the pose refresh code reads and writes it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"

namespace QELMP::Server {

class ItemTypeRegistry;

struct PoseInputs {
    // Snapshot bytes 23 to 42 (position, then the angles with the yaw at 39).
    static constexpr std::size_t kSnapshotOffset = Net::PlayerMovementPacket::x.offset;
    static constexpr std::size_t kSnapshotBytes = 20;
    // Progression bytes 23 to 282: presence bits, base values, talent flags.
    static constexpr std::size_t kProgressionOffset = Net::ProgressionSnapshotPacket::stat_present.offset;
    static constexpr std::size_t kProgressionBytes = 260;

    bool joined = false;
    bool has_snapshot = false;
    bool has_progression = false;
    bool trinkets_enabled = false;
    bool figures_valid = false;
    std::uint32_t player_id = 0;
    std::uint32_t dimension = 0;
    std::uint32_t health = 0;  // the bits of the session's health, as every float here
    std::uint64_t snapshot_ms = 0;
    std::array<std::uint8_t, kSnapshotBytes> snapshot{};
    // The combat figures' edge, blunt and point resistances, dexterity and strength.
    std::array<std::uint32_t, 5> figures{};
    const ItemTypeRegistry* registry = nullptr;
    std::uint64_t registry_revision = 0;
    std::uint8_t armor_index = 0;
    std::string armor_code;
    // What the player wears, and of it what counts (owned, passing the re-check): only what is
    // worn depends on the inventory.
    ArmorUpgradeSlots worn_upgrades{};
    std::array<std::uint32_t, 3> worn_trinkets{};
    ArmorUpgradeSlots upgrades{};
    std::array<std::uint32_t, 3> trinkets{};
    std::array<std::uint8_t, kProgressionBytes> progression{};
};

// A refresh runs unless the inputs and the actor record are as the last two runs left them: a run
// over unchanged inputs and an untouched record leaves the record as it found it once the
// previous run did the same (the ranged record's previous pose becomes the current one on the
// second run), so from the third on nothing would change.
struct PoseRefreshStamp {
    PoseInputs inputs;
    std::uint64_t record_revision = 0;  // the record's revision the last run left
    std::uint32_t runs = 0;             // runs in a row over these inputs and an untouched record
};

struct PoseRefreshStamps {
    PoseRefreshStamp magic;
    PoseRefreshStamp ranged;
};

}  // namespace QELMP::Server
