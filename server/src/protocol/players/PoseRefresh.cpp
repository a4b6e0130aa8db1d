#include "protocol/players/PoseRefresh.h"

#include <bit>
#include <cstring>
#include <utility>

#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

static_assert(PoseInputs::kProgressionOffset == kProgressionPresenceOffset);
static_assert(PoseInputs::kProgressionOffset + PoseInputs::kProgressionBytes == kProgressionSkillsOffset + 16);

std::array<std::uint32_t, 5> figure_bits(const CombatFigures& figures) {
    return {std::bit_cast<std::uint32_t>(figures.resistance_edge),
            std::bit_cast<std::uint32_t>(figures.resistance_blunt),
            std::bit_cast<std::uint32_t>(figures.resistance_point), std::bit_cast<std::uint32_t>(figures.dexterity),
            std::bit_cast<std::uint32_t>(figures.strength)};
}

std::uint64_t registry_revision(const PlayerSession& session) {
    return session.item_types != nullptr ? session.item_types->revision() : 0;
}

const std::uint8_t* snapshot_bytes(const PlayerSession& session) {
    return session.snapshot.data() + PoseInputs::kSnapshotOffset;
}

const std::uint8_t* progression_bytes(const PlayerSession& session) {
    return session.state_images.progression.data() + PoseInputs::kProgressionOffset;
}

// Equality of N bytes without a branch per word: the compiler unrolls and vectorizes the constant
// length, where a call of memcmp costs more than the comparison itself.
template <std::size_t N>
bool same_bytes(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint64_t difference = 0;
    std::size_t i = 0;
    for (; i + 8 <= N; i += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        difference |= x ^ y;
    }
    for (; i < N; ++i) difference |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    return difference == 0;
}

template <class T, std::size_t N>
bool same_slots(const std::array<T, N>& a, const std::array<T, N>& b) {
    bool same = true;
    for (std::size_t i = 0; i < N; ++i) same &= a[i] == b[i];
    return same;
}

template <class T, std::size_t N>
bool wears_any(const std::array<T, N>& slots) {
    return !same_slots(slots, std::array<T, N>{});
}

std::uint8_t armor_index(const PlayerSession& session) {
    return session.state_images.appearance.get(Net::AppearanceStatePacket::armor_index);
}

}  // namespace

// The cheap comparisons first: a moving player fails on the snapshot. Small arrays are compared
// by hand: a call of memcmp costs more than the comparison.
bool pose_inputs_match(const PoseInputs& kept, const PlayerSession& session, PoseReads reads) {
    const bool snapshot = reads == PoseReads::pose;
    if ((snapshot && kept.snapshot_ms != session.snapshot_ms) || kept.player_id != session.player_id ||
        kept.joined != session.joined || kept.has_snapshot != session.has_snapshot ||
        kept.dimension != session.dimension || kept.health != std::bit_cast<std::uint32_t>(session.health.get()) ||
        kept.has_progression != session.state_images.has_progression ||
        kept.figures_valid != session.combat_figures.valid || kept.registry != session.item_types ||
        kept.registry_revision != registry_revision(session) || kept.armor_index != armor_index(session) ||
        kept.trinkets_enabled != session.trinkets.enabled) {
        return false;
    }
    const std::array<std::uint32_t, 5> figures = figure_bits(session.combat_figures);
    if (!same_bytes<sizeof figures>(reinterpret_cast<const std::uint8_t*>(kept.figures.data()),
                                    reinterpret_cast<const std::uint8_t*>(figures.data())) ||
        (snapshot && !same_bytes<PoseInputs::kSnapshotBytes>(kept.snapshot.data(), snapshot_bytes(session))) ||
        !same_bytes<PoseInputs::kProgressionBytes>(kept.progression.data(), progression_bytes(session)) ||
        kept.armor_code.size() != session.armor_code.size() ||
        (!kept.armor_code.empty() && kept.armor_code != session.armor_code)) {
        return false;
    }
    const ArmorUpgradeSlots worn_upgrades = stored_upgrade_slots(session);
    const std::array<std::uint32_t, 3>& worn_trinkets = session.trinkets.slots;
    if (!same_slots(kept.worn_upgrades, worn_upgrades) || !same_slots(kept.worn_trinkets, worn_trinkets)) return false;
    if (!wears_any(worn_upgrades) && !wears_any(worn_trinkets)) return true;
    const WornEquipment worn = worn_equipment(session);
    return same_slots(kept.upgrades, worn.upgrades) && same_slots(kept.trinkets, worn.trinkets);
}

void take_pose_inputs(PoseInputs& kept, const PlayerSession& session) {
    kept.joined = session.joined;
    kept.has_snapshot = session.has_snapshot;
    kept.has_progression = session.state_images.has_progression;
    kept.trinkets_enabled = session.trinkets.enabled;
    kept.figures_valid = session.combat_figures.valid;
    kept.player_id = session.player_id;
    kept.dimension = session.dimension;
    kept.health = std::bit_cast<std::uint32_t>(session.health.get());
    kept.snapshot_ms = session.snapshot_ms;
    std::memcpy(kept.snapshot.data(), snapshot_bytes(session), PoseInputs::kSnapshotBytes);
    kept.figures = figure_bits(session.combat_figures);
    kept.registry = session.item_types;
    kept.registry_revision = registry_revision(session);
    kept.armor_index = armor_index(session);
    kept.armor_code = session.armor_code;
    kept.worn_upgrades = stored_upgrade_slots(session);
    kept.worn_trinkets = session.trinkets.slots;
    // Nothing worn: nothing counts either (the inventory is not looked at).
    const WornEquipment worn = wears_any(kept.worn_upgrades) || wears_any(kept.worn_trinkets) ? worn_equipment(session)
                                                                                              : WornEquipment{};
    kept.upgrades = worn.upgrades;
    kept.trinkets = worn.trinkets;
    std::memcpy(kept.progression.data(), progression_bytes(session), PoseInputs::kProgressionBytes);
}

const char* pose_input_difference(const PoseInputs& kept, const PlayerSession& session, PoseReads reads) {
    PoseInputs now;
    take_pose_inputs(now, session);
    const bool snapshot = reads == PoseReads::pose;
    const std::pair<const char*, bool> same[] = {
        {"snapshot_ms", !snapshot || kept.snapshot_ms == now.snapshot_ms},
        {"player_id", kept.player_id == now.player_id},
        {"joined", kept.joined == now.joined},
        {"has_snapshot", kept.has_snapshot == now.has_snapshot},
        {"dimension", kept.dimension == now.dimension},
        {"health", kept.health == now.health},
        {"has_progression", kept.has_progression == now.has_progression},
        {"figures_valid", kept.figures_valid == now.figures_valid},
        {"item_types", kept.registry == now.registry},
        {"item_types_revision", kept.registry_revision == now.registry_revision},
        {"armor_index", kept.armor_index == now.armor_index},
        {"trinkets_enabled", kept.trinkets_enabled == now.trinkets_enabled},
        {"combat_figures", kept.figures == now.figures},
        {"snapshot", !snapshot || kept.snapshot == now.snapshot},
        {"progression", kept.progression == now.progression},
        {"armor_code", kept.armor_code == now.armor_code},
        {"worn_upgrades", kept.worn_upgrades == now.worn_upgrades},
        {"worn_trinkets", kept.worn_trinkets == now.worn_trinkets},
        {"counted_upgrades", kept.upgrades == now.upgrades},
        {"counted_trinkets", kept.trinkets == now.trinkets},
    };
    for (const auto& [name, equal] : same) {
        if (!equal) return name;
    }
    return nullptr;
}

const char* pose_refresh_due_input(const PoseRefreshStamp& stamp, const PlayerSession& session,
                                   std::uint64_t record_revision, PoseReads reads) {
    if (stamp.runs == 0) return "first run";
    if (const char* input = pose_input_difference(stamp.inputs, session, reads)) return input;
    if (record_revision != stamp.record_revision) return "record revision";
    if (stamp.runs < 2) return "second run";
    return nullptr;
}

void PoseRefreshGate::ran(std::uint64_t record_revision_after, bool settled) {
    if (unchanged_) {
        if (stamp_.runs < 2) ++stamp_.runs;
    } else {
        take_pose_inputs(stamp_.inputs, session_);
        stamp_.runs = 1;
    }
    if (settled) stamp_.runs = 2;
    stamp_.record_revision = record_revision_after;
}

}  // namespace QELMP::Server
