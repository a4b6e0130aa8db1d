#include "protocol/voice/VoicePackets.h"

#include <cstring>

namespace QELMP::Net {

namespace {

constexpr std::uint8_t kVoiceMagic[4] = {'Q', 'L', 'M', 'V'};

void put_voice_header(std::uint8_t* at, VoicePacketKind kind) {
    std::memcpy(at, kVoiceMagic, 4);
    store_le<std::uint16_t>(at + 4, kVoiceProtocolVersion);
    at[6] = static_cast<std::uint8_t>(kind);
}

bool has_voice_header(const std::uint8_t* data, std::size_t size, std::size_t expected, VoicePacketKind kind) {
    if (data == nullptr || size != expected) return false;
    const auto found = voice_packet_kind(data, size);
    return found && *found == static_cast<std::uint8_t>(kind);
}

}  // namespace

std::optional<std::uint8_t> voice_packet_kind(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kVoiceHeaderBytes) return std::nullopt;
    if (std::memcmp(data, kVoiceMagic, 4) != 0 || load_le<std::uint16_t>(data + 4) != kVoiceProtocolVersion)
        return std::nullopt;
    return data[6];
}

// ---------------------------------------------------------------- kind 1

std::array<std::uint8_t, VoiceAuthPacket::kSize> VoiceAuthPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::Auth);
    store_le<std::uint32_t>(out.data() + 7, player_id);
    store_le<std::uint64_t>(out.data() + 11, ticket_id);
    std::memcpy(out.data() + 19, secret.data(), secret.size());
    return out;
}

std::optional<VoiceAuthPacket> VoiceAuthPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::Auth)) return std::nullopt;
    VoiceAuthPacket packet;
    packet.player_id = load_le<std::uint32_t>(data + 7);
    packet.ticket_id = load_le<std::uint64_t>(data + 11);
    std::memcpy(packet.secret.data(), data + 19, packet.secret.size());
    return packet;
}

// ---------------------------------------------------------------- kind 2

std::array<std::uint8_t, VoiceAuthResultPacket::kSize> VoiceAuthResultPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::AuthResult);
    store_le<std::uint32_t>(out.data() + 7, player_id);
    store_le<std::uint64_t>(out.data() + 11, server_time_ms);
    out[19] = result;
    out[20] = 0;
    store_le<std::uint16_t>(out.data() + 21, heartbeat_interval_ms);
    return out;
}

std::optional<VoiceAuthResultPacket> VoiceAuthResultPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::AuthResult)) return std::nullopt;
    VoiceAuthResultPacket packet;
    packet.player_id = load_le<std::uint32_t>(data + 7);
    packet.server_time_ms = load_le<std::uint64_t>(data + 11);
    packet.result = data[19];
    packet.heartbeat_interval_ms = load_le<std::uint16_t>(data + 21);
    return packet;
}

// ---------------------------------------------------------------- kind 3

std::array<std::uint8_t, kVoiceMaxPacketBytes> VoiceAudioPacket::encode(const std::uint8_t* payload,
                                                                        std::size_t payload_length,
                                                                        std::size_t* total_size) const {
    std::array<std::uint8_t, kVoiceMaxPacketBytes> out{};
    if (payload_length > kVoiceMaxPacketBytes - kHeadSize) payload_length = kVoiceMaxPacketBytes - kHeadSize;
    put_voice_header(out.data(), VoicePacketKind::Audio);
    store_le<std::uint32_t>(out.data() + 7, speaker_id);
    store_le<std::uint32_t>(out.data() + 11, sequence);
    store_le<std::uint32_t>(out.data() + 15, timestamp);
    store_le<std::uint16_t>(out.data() + 19, samples_per_frame);
    store_le<std::uint16_t>(out.data() + 21, static_cast<std::uint16_t>(payload_length));
    out[23] = frame_mode;
    out[24] = frame_flags;
    if (payload_length > 0) std::memcpy(out.data() + kHeadSize, payload, payload_length);
    if (total_size != nullptr) *total_size = kHeadSize + payload_length;
    return out;
}

std::optional<VoiceAudioPacket> VoiceAudioPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kHeadSize || size > kVoiceMaxPacketBytes) return std::nullopt;
    const auto kind = voice_packet_kind(data, size);
    if (!kind || *kind != static_cast<std::uint8_t>(VoicePacketKind::Audio)) return std::nullopt;
    VoiceAudioPacket packet;
    packet.speaker_id = load_le<std::uint32_t>(data + 7);
    packet.sequence = load_le<std::uint32_t>(data + 11);
    packet.timestamp = load_le<std::uint32_t>(data + 15);
    packet.samples_per_frame = load_le<std::uint16_t>(data + 19);
    packet.payload_size = load_le<std::uint16_t>(data + 21);
    packet.frame_mode = data[23];
    packet.frame_flags = data[24];
    if (packet.samples_per_frame != kSamplesPerFrame) return std::nullopt;
    if (packet.payload_size < 1 || packet.payload_size > kMaxPayload) return std::nullopt;
    if (size != kHeadSize + packet.payload_size) return std::nullopt;
    if (packet.frame_mode > 3) return std::nullopt;
    return packet;
}

// ---------------------------------------------------------------- kind 4

std::array<std::uint8_t, VoiceTalkingPacket::kSize> VoiceTalkingPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::Talking);
    store_le<std::uint32_t>(out.data() + 7, player_id);
    store_le<std::uint32_t>(out.data() + 11, sequence);
    out[15] = talking;
    return out;
}

std::optional<VoiceTalkingPacket> VoiceTalkingPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::Talking)) return std::nullopt;
    VoiceTalkingPacket packet;
    packet.player_id = load_le<std::uint32_t>(data + 7);
    packet.sequence = load_le<std::uint32_t>(data + 11);
    packet.talking = data[15];
    return packet;
}

// ---------------------------------------------------------------- kind 5

std::array<std::uint8_t, VoiceHeartbeatPacket::kSize> VoiceHeartbeatPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::Heartbeat);
    std::memcpy(out.data() + 7, echo.data(), echo.size());
    return out;
}

std::optional<VoiceHeartbeatPacket> VoiceHeartbeatPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::Heartbeat)) return std::nullopt;
    VoiceHeartbeatPacket packet;
    std::memcpy(packet.echo.data(), data + 7, packet.echo.size());
    return packet;
}

// ---------------------------------------------------------------- kind 6

std::array<std::uint8_t, VoiceHeartbeatReplyPacket::kSize> VoiceHeartbeatReplyPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::HeartbeatReply);
    std::memcpy(out.data() + 7, echo.data(), echo.size());
    store_le<std::uint64_t>(out.data() + 23, server_time_ms);
    return out;
}

std::optional<VoiceHeartbeatReplyPacket> VoiceHeartbeatReplyPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::HeartbeatReply)) return std::nullopt;
    VoiceHeartbeatReplyPacket packet;
    std::memcpy(packet.echo.data(), data + 7, packet.echo.size());
    packet.server_time_ms = load_le<std::uint64_t>(data + 23);
    return packet;
}

// ---------------------------------------------------------------- kind 7

bool VoiceTalkStatePacket::valid() const {
    return transmitting <= 1 && padding[0] == 0 && padding[1] == 0 && padding[2] == 0;
}

std::array<std::uint8_t, VoiceTalkStatePacket::kSize> VoiceTalkStatePacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::TalkState);
    store_le<std::uint32_t>(out.data() + 7, player_id);
    store_le<std::uint32_t>(out.data() + 11, sequence);
    out[15] = transmitting;
    std::memcpy(out.data() + 16, padding.data(), padding.size());
    return out;
}

std::optional<VoiceTalkStatePacket> VoiceTalkStatePacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::TalkState)) return std::nullopt;
    VoiceTalkStatePacket packet;
    packet.player_id = load_le<std::uint32_t>(data + 7);
    packet.sequence = load_le<std::uint32_t>(data + 11);
    packet.transmitting = data[15];
    std::memcpy(packet.padding.data(), data + 16, packet.padding.size());
    return packet;
}

// ---------------------------------------------------------------- type 55

VoiceTicketPacket VoiceTicketFields::packet() const {
    VoiceTicketPacket packet;
    packet.set(VoiceTicketPacket::player_id, player_id);
    packet.set(VoiceTicketPacket::ticket_id, ticket_id);
    packet.set(VoiceTicketPacket::expires_ms, expiry_ms);
    packet.set(VoiceTicketPacket::relay_port, relay_port);
    packet.set(VoiceTicketPacket::format, ticket_format);
    std::memcpy(packet.data() + 31, secret.data(), secret.size());
    return packet;
}

VoiceTicketFields VoiceTicketFields::from(const VoiceTicketPacket& packet) {
    VoiceTicketFields fields;
    fields.player_id = packet.get(VoiceTicketPacket::player_id);
    fields.ticket_id = packet.get(VoiceTicketPacket::ticket_id);
    fields.expiry_ms = packet.get(VoiceTicketPacket::expires_ms);
    fields.relay_port = packet.get(VoiceTicketPacket::relay_port);
    fields.ticket_format = packet.get(VoiceTicketPacket::format);
    std::memcpy(fields.secret.data(), packet.data() + 31, fields.secret.size());
    return fields;
}

// ---------------------------------------------------------------- type 56

PlayerVoiceStatePacket PlayerVoiceState::packet() const {
    PlayerVoiceStatePacket packet;
    packet.set(PlayerVoiceStatePacket::player_id, player_id);
    packet.set(PlayerVoiceStatePacket::revision, revision);
    packet.set(PlayerVoiceStatePacket::server_time_ms, changed_ms);
    packet.set(PlayerVoiceStatePacket::mode, mode);
    packet.set(PlayerVoiceStatePacket::range_preset, preset);
    packet.set(PlayerVoiceStatePacket::flags, flags);
    packet.set(PlayerVoiceStatePacket::channel, channel);
    packet.set(PlayerVoiceStatePacket::range, range);
    packet.set(PlayerVoiceStatePacket::gain, gain);
    return packet;
}

PlayerVoiceState PlayerVoiceState::from(const PlayerVoiceStatePacket& packet) {
    PlayerVoiceState state;
    state.player_id = packet.get(PlayerVoiceStatePacket::player_id);
    state.revision = packet.get(PlayerVoiceStatePacket::revision);
    state.changed_ms = packet.get(PlayerVoiceStatePacket::server_time_ms);
    state.mode = packet.get(PlayerVoiceStatePacket::mode);
    state.preset = packet.get(PlayerVoiceStatePacket::range_preset);
    state.flags = packet.get(PlayerVoiceStatePacket::flags);
    state.channel = packet.get(PlayerVoiceStatePacket::channel);
    state.range = packet.get(PlayerVoiceStatePacket::range);
    state.gain = packet.get(PlayerVoiceStatePacket::gain);
    return state;
}

}  // namespace QELMP::Net
