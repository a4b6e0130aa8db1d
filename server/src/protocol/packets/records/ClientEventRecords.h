#pragma once
// The fixed head of a client event packet (type 18), the one variable-length type: its fields
// are declared here once, and the payload (channel, event name, arguments) follows the head.
#include <cstddef>
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

struct ClientEventHeadPacket : PacketRecord<18, 27> {
    static constexpr Field<std::uint32_t, 7> reserved{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint16_t, 15> channel_length{};
    static constexpr Field<std::uint16_t, 17> name_length{};
    static constexpr Field<std::uint16_t, 19> argument_count{};
    static constexpr Field<std::uint16_t, 21> flags{};
    static constexpr Field<std::uint32_t, 23> payload_length{};
    static_assert(fields_disjoint(reserved, sequence, channel_length, name_length, argument_count, flags,
                                  payload_length));
};

// A client event packet is its head and a payload, 65536 bytes at most in all.
inline constexpr std::size_t kClientEventMinLength = ClientEventHeadPacket::kLength;
inline constexpr std::size_t kClientEventMaxLength = 65536;

}  // namespace QELMP::Net
