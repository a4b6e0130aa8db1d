/*
 * Gives compile-time names to byte positions inside three fixed-size packets. Each record passes
 * its type number and total length to the base as template arguments, and its fields are static
 * constants that pair a value type with an offset from the packet start, so they add nothing to
 * the size of an object. The request and value records describe one entry each, while the snapshot
 * packs stats, talents and base stats together.
 */
#pragma once
// Game packet records of progression requests, values and snapshots.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

// Bytes 15 to 18 belong to no field. Closing that gap would move entry and the fields after it,
// and a peer that uses the present offsets would read wrong values.
struct ProgressionRequestPacket : PacketRecord<14, 27> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint16_t, 19> entry{};
    static constexpr Field<std::uint8_t, 21> kind{};
    static constexpr Field<std::uint8_t, 22> flag{};
    static constexpr Field<float, 23> value{};
    static_assert(fields_disjoint(player_id, sequence, entry, kind, flag, value));
    // Flag 0..1 and a kind with an entry in its range (the progression code has the rules).
    bool valid() const;
};
struct ProgressionValuePacket : PacketRecord<15, 39> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint32_t, 15> snapshot_revision{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint16_t, 27> index{};
    static constexpr Field<std::uint8_t, 29> kind{};
    static constexpr Field<std::uint8_t, 30> flags{};
    static constexpr Field<float, 31> value{};
    static constexpr Field<float, 35> value_again{};
    static_assert(fields_disjoint(player_id, sequence, snapshot_revision, server_time_ms, index, kind, flags, value,
                                  value_again));
};
// The two arrays fix what follows them: stats covers 31 to 266, so the talent words start at 267,
// and base_stats runs from 285 to 520, which gives the length of 521.
struct ProgressionSnapshotPacket : PacketRecord<16, 521> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> stat_present{};
    static constexpr Bytes<31, 236> stats{};
    static constexpr Field<std::uint64_t, 267> talent_flags_low{};   // talents 0..63
    static constexpr Field<std::uint64_t, 275> talent_flags_high{};  // talents 64..70
    static constexpr Field<std::uint8_t, 283> guild{};
    static constexpr Field<std::uint8_t, 284> catalog{};
    static constexpr Bytes<285, 236> base_stats{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, stat_present, stats, talent_flags_low,
                                  talent_flags_high, guild, catalog, base_stats));
};

}  // namespace QELMP::Net
