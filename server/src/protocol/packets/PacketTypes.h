#pragma once
// The packet-type table: for every type byte its record's name and exact length, the directions
// it travels, how the server sends it and the gates the receive path applies. The rows take each
// record's type and length from the record itself (PacketTypes.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QELMP::Net {

// The type byte allows 1..66; clients may only send types up to 65.
inline constexpr std::uint8_t kHighestPacketType = 66;
inline constexpr std::uint8_t kHighestClientPacketType = 65;

// How the server sends a type.
enum class SendChannel : std::uint8_t {
    None,      // never sent by the server
    Reliable,  // channel 1, reliable
    Catalog,   // channel 2, reliable
    Movement,  // channel 0 unreliable from the relay; channel 1 at stream-in; NPC movement 0 or 1
    Result,    // the channel value of the magic, ranged or consumable result record
    Caller,    // the channel value that the caller of the monster senders passes
};

struct PacketTypeInfo {
    std::uint8_t type = 0;
    std::string_view name;     // empty for unused types
    bool from_client = false;  // the receive path accepts it from clients
    bool to_client = false;
    std::uint32_t min_length = 0;  // exact length, header included; a range only for type 18
    std::uint32_t max_length = 0;
    SendChannel channel = SendChannel::None;
    bool transition_drop = false;  // dropped while a dimension transition is pending
    bool alive_only = false;       // handled only while the sender is alive
    bool pending_only = false;     // handshake packets of sessions not yet joined
};

// Entry per type 0..66; index by the type byte.
extern const std::array<PacketTypeInfo, kHighestPacketType + 1> kPacketTypes;

// The ten types dropped while a dimension transition is pending, as a mask over types 0..52.
inline constexpr std::uint64_t kDimensionTransitionDropMask = 0x10850010500908ull;

inline bool in_dimension_transition_drop_set(std::uint8_t type) {
    return type < 53 && ((kDimensionTransitionDropMask >> type) & 1u) != 0;
}

inline bool is_alive_only_type(std::uint8_t type) {
    return type == 20 || type == 22 || type == 28 || type == 40 || type == 42 || type == 47;
}

// The type's entry, or nullptr for a type byte beyond the table.
const PacketTypeInfo* packet_type_info(std::uint8_t type);

// True when `type` is one a client may send and `length` is its exact length (for type 18, within
// 27..65536). Every other combination is an invalid packet.
bool client_packet_length_ok(std::uint8_t type, std::size_t length);

}  // namespace QELMP::Net
