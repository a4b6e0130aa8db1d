/*
 * Lays out the bytes of two packets: the world state, type 38 and 37 bytes long, and the answer to
 * it, type 39 and 27 bytes long. The members are static descriptors of a value type and a byte
 * offset, so a record object holds no values. Both carry a revision, which ties an answer to a
 * state.
 */
#pragma once
// Game packet records of the world clock and weather and their acknowledgements.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

struct WorldEnvironmentPacket : PacketRecord<38, 37> {
    static constexpr Field<std::uint32_t, 7> revision{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static constexpr Field<std::uint32_t, 19> day{};
    static constexpr Field<std::uint16_t, 23> minute_of_day{};
    static constexpr Field<std::uint32_t, 25> ms_per_game_minute{};
    static constexpr Field<std::uint32_t, 29> weather_transition_ms{};
    static constexpr Field<std::uint8_t, 33> weather_id{};
    static constexpr Field<std::uint8_t, 34> flags{};
    // Two bytes from offset 35 end at 37, the length given to PacketRecord; a field added behind
    // this one needs a larger length.
    static constexpr Field<std::uint16_t, 35> minute_progress{};
    static_assert(fields_disjoint(revision, server_time_ms, day, minute_of_day, ms_per_game_minute,
                                  weather_transition_ms, weather_id, flags, minute_progress));
};
struct WorldEnvironmentAckPacket : PacketRecord<39, 27> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> client_stamp{};
    static constexpr Field<std::uint8_t, 23> weather_id{};
    static constexpr Field<std::uint8_t, 24> confirmation_flags{};
    static constexpr Field<std::uint16_t, 25> minute_of_day{};
    static_assert(fields_disjoint(player_id, revision, client_stamp, weather_id, confirmation_flags, minute_of_day));
};

}  // namespace QELMP::Net
