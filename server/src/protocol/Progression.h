#pragma once
// The player's server-authoritative progression (type 16): 59 stats with presence bits, talent
// flags, guild. The session keeps the base values; players are sent the effective values.
#include <cstddef>
#include <cstdint>

#include <enet/enet.h>

#include "core/PlayerSession.h"
#include "protocol/Packets.h"

namespace QELMP::Server {

inline constexpr std::size_t kProgressionStatCount = 59;
inline constexpr std::size_t kProgressionPresenceOffset = 23;
inline constexpr std::size_t kProgressionStatsOffset = 31;
inline constexpr std::size_t kProgressionBaseStatsOffset = 285;
inline constexpr std::uint8_t kProgressionCatalog = 6;

// Stat numbers used outside the progression code.
inline constexpr std::size_t kStatHealth = 20;
inline constexpr std::size_t kStatMaxHealth = 21;
inline constexpr std::size_t kStatDamageMultiplier = 22;
inline constexpr std::size_t kStatMana = 35;
inline constexpr std::size_t kStatMaxMana = 36;

struct StatRange {
    float min = 0.0f;
    float max = 100000.0f;
};

StatRange progression_stat_range(std::size_t stat);

bool stat_present(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat);
float stat_at(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat);
// Stores the value and marks the stat present.
void set_stat(Net::ProgressionSnapshotPacket& snapshot, std::size_t stat, float value);

// Completes the stat set of a snapshot of a player without item stats: the seven resistances at
// 0 and max health and max mana at 100 where absent, then clamp_health_and_mana.
void fill_item_stats_defaults(Net::ProgressionSnapshotPacket& snapshot);
// Health within 1..max health (100 when absent) and, when mana is present, mana within its
// maximum; the stored maxima are left as they are.
void clamp_health_and_mana(Net::ProgressionSnapshotPacket& snapshot);

// The snapshot as players see it: effective values at byte 31, the session's base values at
// byte 285.
Net::ProgressionSnapshotPacket effective_progression_snapshot(const PlayerSession& session);
// Nothing when the peer is missing or the session has no progression.
void send_progression_snapshot(ENetPeer* peer, const PlayerSession& session);

}  // namespace QELMP::Server
