#pragma once
// Game packet records of the handshake, the join, the resource catalog announcement and the reject: what passes between
// a client and the server before and as it joins.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

struct ClientHelloPacket : PacketRecord<1, 129> {
    static constexpr Field<std::uint32_t, 7> client_feature_level{};
    static constexpr Bytes<11, 33> client_serial{};
    static constexpr Bytes<44, 17> player_name{};
    static constexpr Bytes<61, 64> device_public_key{};
    static constexpr Field<std::uint8_t, 125> key_format{};
    static constexpr Bytes<126, 3> reserved{};
    static_assert(fields_disjoint(client_feature_level, client_serial, player_name, device_public_key, key_format,
                                  reserved));
};
struct JoinAcceptedPacket : PacketRecord<2, 31> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> max_players{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> custom_item_sequence{};
    static_assert(fields_disjoint(player_id, max_players, server_time_ms, custom_item_sequence));
};
struct ResourceCatalogAnnouncePacket : PacketRecord<17, 344> {
    static constexpr Field<std::uint32_t, 7> format{};
    static constexpr Field<std::uint16_t, 11> http_port{};
    static constexpr Field<std::uint8_t, 13> mode{};
    static constexpr Field<std::uint64_t, 15> catalog_size{};
    static constexpr Bytes<23, 65> catalog_revision{};
    static constexpr Bytes<88, 256> public_base_url{};
    static_assert(fields_disjoint(format, http_port, mode, catalog_size, catalog_revision, public_base_url));
};
struct RejectPacket : PacketRecord<37, 169> {
    static constexpr Field<std::uint8_t, 7> reason{};
    static constexpr Bytes<8, 161> message{};
    static_assert(fields_disjoint(reason, message));
};
struct DeviceChallengePacket : PacketRecord<58, 84> {
    static constexpr Field<std::uint64_t, 7> nonce{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Bytes<23, 24> server_id{};
    static constexpr Bytes<48, 32> challenge{};
    static constexpr Field<std::uint8_t, 80> flags{};
    static_assert(fields_disjoint(nonce, server_time_ms, server_id, challenge, flags));
};
struct DeviceProofPacket : PacketRecord<59, 111> {
    static constexpr Field<std::uint64_t, 7> nonce{};
    static constexpr Bytes<15, 64> signature{};
    static constexpr Bytes<79, 32> password_proof{};
    static_assert(fields_disjoint(nonce, signature, password_proof));
};

// The reason byte of a reject and the data of the disconnect that follows it.
enum class RejectReason : std::uint8_t {
    ClientIncompatible = 1,
    HandshakeFailed = 2,
    Banned = 3,
    Kicked = 4,
    ServerFull = 5,
    WrongPassword = 6,
    ShuttingDown = 7,
};

inline constexpr std::size_t kRejectMessageOffset = RejectPacket::message.offset;
inline constexpr std::size_t kRejectMessageMaxBytes = 160;

// The 169-byte reject: the reason at byte 7, the first 160 bytes of the message at most from
// byte 8, zeros to the end (so the text always ends with a zero byte).
RejectPacket make_reject_packet(std::uint8_t reason, std::string_view message);

}  // namespace QELMP::Net
