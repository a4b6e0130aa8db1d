#pragma once
// The player's server-authoritative progression (type 16): 59 stats with presence bits, 71
// talent flags and a guild. The session keeps the base values; players are sent the effective
// values (base plus the bonus of the worn equipment, clamped to the stat's limits). Clients only
// ask for snapshots (type 14); scripts change values through set_progression_value. Main thread
// only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <enet/enet.h>

#include "protocol/data/ItemLookups.h"
#include "protocol/items/ArmorStats.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/ProgressionValueKind.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class PacketHandlerTable;

inline constexpr std::size_t kProgressionStatCount = 59;
inline constexpr std::size_t kProgressionSkillCount = 71;
// Where the snapshot's blocks start, for the code that walks them slot by slot.
inline constexpr std::size_t kProgressionPresenceOffset = Net::ProgressionSnapshotPacket::stat_present.offset;
inline constexpr std::size_t kProgressionStatsOffset = Net::ProgressionSnapshotPacket::stats.offset;
inline constexpr std::size_t kProgressionSkillsOffset = Net::ProgressionSnapshotPacket::talent_flags_low.offset;
inline constexpr std::size_t kProgressionBaseStatsOffset = Net::ProgressionSnapshotPacket::base_stats.offset;
static_assert(Net::ProgressionSnapshotPacket::stats.size == 4 * kProgressionStatCount);
inline constexpr std::uint8_t kProgressionCatalog = 6;

// Stat numbers used outside the progression code.
inline constexpr std::size_t kStatResistanceBlunt = 5;
inline constexpr std::size_t kStatResistanceEdge = 6;
inline constexpr std::size_t kStatResistancePoint = 7;
inline constexpr std::size_t kStatDexterity = 13;
inline constexpr std::size_t kStatHealth = 20;
inline constexpr std::size_t kStatMaxHealth = 21;
inline constexpr std::size_t kStatDamageMultiplier = 22;
inline constexpr std::size_t kStatMana = 35;
inline constexpr std::size_t kStatMaxMana = 36;
inline constexpr std::size_t kStatMagicianLevel = 37;
inline constexpr std::size_t kStatStrength = 51;

using StatValues = std::array<float, kProgressionStatCount>;

bool stat_present(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat);
// Block A (the base values in the session's copy).
float stat_at(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat);
// Stores the value in block A and marks the stat present.
void set_stat(Net::ProgressionSnapshotPacket& snapshot, std::size_t stat, float value);
SkillSet talent_flags(const Net::ProgressionSnapshotPacket& snapshot);
void set_talent_flags(Net::ProgressionSnapshotPacket& snapshot, const SkillSet& flags);

// Completes the stat set of a snapshot from the item stats: the seven resistances at 0 and max
// health and max mana at 100 where absent, every stat the profile lends a bonus to, then
// clamp_health_and_mana. The profile is `record`, else the built-in stats of `armor_code`.
void fill_item_stats_defaults(Net::ProgressionSnapshotPacket& snapshot, std::string_view armor_code,
                              const ItemStatsRecord* record);
// Health within 0..(max health + bonus) and, when mana is present, mana within its maximum; the
// stored maxima are left as they are.
void clamp_health_and_mana(Net::ProgressionSnapshotPacket& snapshot, std::string_view armor_code,
                           const ItemStatsRecord* record);

// The equipment inputs of the effective values: the worn upgrade pieces the player still owns
// (the others count as empty) and, while trinkets are handled, the worn trinkets that pass their
// re-check. Nothing is worn without an item type registry.
struct WornEquipment {
    ArmorUpgradeSlots upgrades{};
    std::array<std::uint32_t, 3> trinkets{};
};
WornEquipment worn_equipment(const PlayerSession& session);

// The effective record of what the player wears; none without an item type registry.
std::optional<ItemStatsRecord> equipment_stats(const PlayerSession& session);
// Each present stat as the player sees it; absent stats keep their stored value.
StatValues effective_stat_values(const PlayerSession& session);
// Brings the session health, the life-state health and the combat figures in line with the
// effective stats.
void apply_equipped_stats(PlayerSession& session);
// The defences of melee hits: edge, blunt, point, fire, wind, ice, energy.
std::array<float, 7> effective_stats(const PlayerSession& session);
// (current, max).
std::pair<float, float> player_health_pair(const PlayerSession& session);
// What the magic and ranged poses read, from one look at the effective values: the pose refresh
// runs for every player on every pass.
struct PoseFigures {
    std::pair<float, float> health;  // player_health_pair
    std::array<float, 7> defences;   // effective_stats
    const StatValues& values;        // effective_stat_values; valid until the session changes
};
PoseFigures pose_figures(const PlayerSession& session);
bool player_meets_item_requirements(const PlayerSession& session, std::uint32_t item_id);

// The talent flags of a weapon kind (0..6) at a level (0..2); other values do nothing.
void set_weapon_talent_flags(SkillSet& flags, std::uint8_t weapon_kind, std::uint8_t level);
// An NPC's snapshot: its id and revision, catalog 6, the fist, one- and two-handed talents at
// its skill level, nothing else.
Net::ProgressionSnapshotPacket init_progression_snapshot_packet(std::uint32_t npc_id, std::uint32_t revision,
                                                                std::uint8_t skill_level);

// The session's snapshot with block B = block A: both hold the base values.
Net::ProgressionSnapshotPacket stored_progression_snapshot(const PlayerSession& session);
// The snapshot as players see it: effective values in block A, base values in block B.
Net::ProgressionSnapshotPacket effective_progression_snapshot(const PlayerSession& session);
// Nothing when the peer is missing or the session has no progression.
void send_progression_snapshot(ENetPeer* peer, const PlayerSession& session);
// `packet` to every viewer of the session (never to `sender`).
void broadcast_progression_snapshot(PlayerSessionMap& players, const ENetPeer* sender, const PlayerSession& session,
                                    const Net::ProgressionSnapshotPacket& packet);

// Changes one stat (kind stat: index 0..58, a finite value, clamped), talent flag (skill:
// 0..70) or the guild (guild: index 0..13) of a connected player and replicates it; false,
// changing nothing, otherwise. `value_counter` is the server-wide count of value changes.
bool set_progression_value(PlayerSessionMap& players, std::uint32_t player_id, Net::ProgressionValueKind kind,
                           std::uint16_t index, bool flag, std::uint32_t& value_counter, float value,
                           std::uint64_t now_ms);

// Type 14: a snapshot resend is answered, every other request refused with the own snapshot.
void handle_progression_request(PlayerSessionMap& players, ENetPeer* peer, PlayerSession& session,
                                const Net::ProgressionRequestPacket& packet, std::uint64_t now_ms);
void install_progression_requests(PacketHandlerTable& receive_path, PlayerSessionMap& players);

}  // namespace QELMP::Server
