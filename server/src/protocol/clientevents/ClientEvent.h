#pragma once
// Client events: named messages (channel, event name, typed arguments) carried both ways in the
// one variable-length packet type 18, and their byte encoding.
//
// Packet layout, little-endian, no padding: the head (ClientEventHeadPacket: reserved, sequence,
// channel length C, event name length E, argument count N, flags, payload length P), then the
// payload: C channel bytes, E event name bytes, N encoded arguments. Each argument is its tag byte (the ScriptValue
// kind) followed by nothing (nil), one byte 0 or 1 (boolean), 8 bytes two's complement (integer), 8 bytes of a finite
// binary64 (double), or a u32 length L and L bytes (string).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/ClientEventRecords.h"

namespace QELMP::Net {

inline constexpr std::uint8_t kClientEventPacketType = ClientEventHeadPacket::kType;
inline constexpr std::size_t kClientEventHeaderSize = kClientEventMinLength;  // all before the payload
inline constexpr std::size_t kClientEventMaxPayload = kClientEventMaxLength - kClientEventHeaderSize;  // 65509
inline constexpr std::size_t kClientEventMaxChannelBytes = 96;
inline constexpr std::size_t kClientEventMaxNameBytes = 128;
inline constexpr std::size_t kClientEventMaxArguments = 32;
inline constexpr std::size_t kClientEventMaxStringBytes = 32768;
// No byte of a channel or event name may lie below this.
inline constexpr std::uint8_t kClientEventNameFloor = 0x20;

// Flag bit 0: set on every event the server sends; a client event carrying it never reaches
// the scripts.
inline constexpr std::uint16_t kClientEventFlagFromServer = 1;

// A decoded or to-be-encoded client event. `reserved` is 0 on the wire from the server; the
// dispatcher sets it to the sender's player id before handing a generic event on.
struct ClientEvent {
    std::uint32_t reserved = 0;
    std::uint32_t sequence = 0;
    std::uint16_t flags = 0;
    std::string channel;                // 1..96 bytes, each at least 0x20
    std::string event_name;             // 1..128 bytes, each at least 0x20
    Server::ScriptValueList arguments;  // at most 32

    friend bool operator==(const ClientEvent&, const ClientEvent&) = default;
};

// Builds the whole type 18 packet into `out`. False when the channel or event name is empty,
// too long or holds a byte below 0x20, when there are more than 32 arguments, a string argument
// is longer than 32768 bytes or a double is not finite, or when the payload would reach 65510
// bytes; `out` is then unusable.
bool encode_event_arguments(const ClientEvent& event, std::vector<std::uint8_t>& out);

// Decodes a received type 18 packet of `length` bytes. False unless every rule of the format
// holds: lengths in range and consistent, names within limits and above the floor, every
// argument complete with a known tag, a boolean byte 0 or 1, a finite double, and no byte after
// the last argument. `out` is replaced in every case (a default event on failure).
bool decode_client_event_packet(const std::uint8_t* bytes, std::size_t length, ClientEvent& out);

// Encodes the event and sends it reliable on channel 1 when the peer is connected. True when
// the packet was handed to the peer; an event that does not encode sends nothing.
bool send_client_event(ENetPeer* peer, const ClientEvent& event);

}  // namespace QELMP::Net
