/*
 * Keeps a player's stats inside a snapshot packet, where a 64-bit presence mask says which float
 * slots hold a value. Reads ask stat_present and then stat_at, while set_stat writes a slot and
 * its bit together, so the two stay in step. Filling in defaults ends by clamping health and mana
 * against their maxima. Sending builds a fresh copy of the session's stored packet, limits the
 * present stats in that copy and leaves the stored one untouched.
 */
#include "protocol/Progression.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/PacketSend.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kResistanceStats[] = {6, 5, 7, 8, 11, 10, 9};  // edge, blunt, point, fire, wind, ice, energy
constexpr float kDefaultMaximum = 100.0f;

std::uint64_t presence(const Net::ProgressionSnapshotPacket& snapshot) {
    return snapshot.read<std::uint64_t, kProgressionPresenceOffset>();
}

// A stored value when present and finite, else `fallback`.
float present_or(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat, float fallback) {
    if (!stat_present(snapshot, stat)) return fallback;
    const float value = stat_at(snapshot, stat);
    return std::isfinite(value) ? value : fallback;
}

}  // namespace

StatRange progression_stat_range(std::size_t stat) {
    switch (stat) {
        case 21: return {1.0f, 100000.0f};                      // max_health
        case 22: case 39: case 44: case 52: case 53: case 54: case 55:
            return {0.0f, 100.0f};                              // multipliers, percentages, criticals
        case 24: return {0.0f, 1000.0f};                        // level
        case 25: case 27: case 28: return {0.0f, 1000000000.0f};  // experience and bounties
        case 26: return {0.0f, 1000000.0f};                     // skill points
        case 37: return {0.0f, 6.0f};                           // magician level
        // Also the answer for numbers without a case, even those past the last stat, so the lookup
        // cannot fail.
        default: return {0.0f, 100000.0f};
    }
}

bool stat_present(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat) {
    // The bound comes first because shifting by 64 or more is undefined; it also hides mask bits
    // 59 to 63.
    return stat < kProgressionStatCount && ((presence(snapshot) >> stat) & 1u) != 0;
}

// Checks neither the bound nor the presence bit, so callers ask stat_present first or pass a known
// stat; stat 20 is read from byte 31 + 80 = 111.
float stat_at(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat) {
    return Net::load_le<float>(snapshot.data() + kProgressionStatsOffset + 4 * stat);
}

void set_stat(Net::ProgressionSnapshotPacket& snapshot, std::size_t stat, float value) {
    if (stat >= kProgressionStatCount) return;
    Net::store_le<float>(snapshot.data() + kProgressionStatsOffset + 4 * stat, value);
    snapshot.write<std::uint64_t, kProgressionPresenceOffset>(presence(snapshot) | (std::uint64_t{1} << stat));
}

void fill_item_stats_defaults(Net::ProgressionSnapshotPacket& snapshot) {
    for (const std::size_t stat : kResistanceStats) {
        if (!stat_present(snapshot, stat)) set_stat(snapshot, stat, 0.0f);
    }
    for (const std::size_t stat : {kStatMaxHealth, kStatMaxMana}) {
        if (!stat_present(snapshot, stat)) set_stat(snapshot, stat, kDefaultMaximum);
    }
    clamp_health_and_mana(snapshot);
}

void clamp_health_and_mana(Net::ProgressionSnapshotPacket& snapshot) {
    const bool had_mana = stat_present(snapshot, kStatMana);
    // Only the limit used here is clamped. With a stored maximum of 80 and no health, the fallback
    // of 100 comes down to 80; negative health becomes 0.
    const float max_health = std::clamp(present_or(snapshot, kStatMaxHealth, kDefaultMaximum), 1.0f, 100000.0f);
    const float health = present_or(snapshot, kStatHealth, kDefaultMaximum);
    set_stat(snapshot, kStatHealth, health < 0.0f ? 0.0f : std::min(health, max_health));
    if (!had_mana) return;
    const float max_mana = std::clamp(present_or(snapshot, kStatMaxMana, kDefaultMaximum), 0.0f, 100000.0f);
    const float stored = stat_at(snapshot, kStatMana);
    // Mana that is not finite counts as 0, whereas such health falls back to 100.
    const float mana = std::isfinite(stored) ? stored : 0.0f;
    set_stat(snapshot, kStatMana, mana < 0.0f ? 0.0f : std::min(mana, max_mana));
}

Net::ProgressionSnapshotPacket effective_progression_snapshot(const PlayerSession& session) {
    const Net::ProgressionSnapshotPacket& stored = session.state_images.progression;
    Net::ProgressionSnapshotPacket sent = stored;
    // Only the first 285 bytes carry state; the base values follow them on the wire.
    std::memcpy(sent.data() + kProgressionBaseStatsOffset, stored.data() + kProgressionStatsOffset,
                4 * kProgressionStatCount);
    // Equipment adds no bonus while nobody can wear armor, so each present stat is its base value
    // within the stat's range.
    for (std::size_t stat = 0; stat < kProgressionStatCount; ++stat) {
        if (!stat_present(stored, stat)) continue;
        const StatRange range = progression_stat_range(stat);
        const float value = stat_at(stored, stat);
        // std::clamp passes NaN through, so a non-finite value has to be replaced first. A stored
        // level of 1500 goes out as 1000 at byte 127, while the base copy at byte 381 keeps 1500.
        const float base = std::isfinite(value) ? value : range.min;
        Net::store_le<float>(sent.data() + kProgressionStatsOffset + 4 * stat, std::clamp(base, range.min, range.max));
    }
    return sent;
}

void send_progression_snapshot(ENetPeer* peer, const PlayerSession& session) {
    if (peer == nullptr || !session.state_images.has_progression) return;
    Net::send_reliable(peer, effective_progression_snapshot(session));
}

}  // namespace QELMP::Server
