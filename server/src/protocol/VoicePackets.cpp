/*
 * Converts the voice packets and two voice-related game packets between structs and fixed byte
 * layouts. Integers are little-endian and placed byte by byte, so host byte order and alignment do
 * not matter. Encoding starts from a zeroed array, writes a seven-byte header of magic, version
 * and kind, then puts the fields at fixed offsets; decoding checks size and header before it reads
 * the same offsets and returns nullopt on a mismatch. Offsets in the two directions must change
 * together. Apart from the audio packet, field values are not range-checked on decoding.
 */
#include "protocol/VoicePackets.h"

#include <cstring>

namespace QELMP::Net {

namespace {

// Two magics keep the families apart: a voice packet fails the game header check and the other way
// round, even where size and number agree.
constexpr std::uint8_t kVoiceMagic[4] = {'Q', 'L', 'M', 'V'};
constexpr std::uint8_t kGameMagic[4] = {'Q', 'L', 'M', 'P'};

// Low byte first: 0x1234 is stored as 34 12. The casts drop the upper bits.
void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_f32(std::uint8_t* at, float value) {
    std::uint32_t bits = 0;
    // Copying the bits avoids a pointer cast that would break the aliasing rules; 1.0f has the
    // bits 0x3F800000 and goes out as 00 00 80 3F.
    std::memcpy(&bits, &value, sizeof bits);
    put_u32(at, bits);
}

std::uint16_t get_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    // Starts at the highest byte and pushes earlier ones up by eight bits each round, so at[0]
    // ends lowest: 78 56 34 12 reads as 0x12345678.
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

std::uint64_t get_u64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

float get_f32(const std::uint8_t* at) {
    const std::uint32_t bits = get_u32(at);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void put_voice_header(std::uint8_t* at, VoicePacketKind kind) {
    std::memcpy(at, kVoiceMagic, 4);
    put_u16(at + 4, kVoiceProtocolVersion);
    at[6] = static_cast<std::uint8_t>(kind);
}

bool has_voice_header(const std::uint8_t* data, std::size_t size, std::size_t expected, VoicePacketKind kind) {
    // The size must match exactly, which lets the decoders read fixed offsets without further
    // bounds checks; trailing bytes are rejected too.
    if (data == nullptr || size != expected) return false;
    const auto found = voice_packet_kind(data, size);
    return found && *found == static_cast<std::uint8_t>(kind);
}

void put_game_header(std::uint8_t* at, std::uint8_t type) {
    std::memcpy(at, kGameMagic, 4);
    put_u16(at + 4, kGameProtocolVersion);
    at[6] = type;
}

// The size test runs before memcmp and the reads at bytes 4 to 6, so a buffer of the wrong length
// is not touched. `expected` must be at least 7.
bool has_game_header(const std::uint8_t* data, std::size_t size, std::size_t expected, std::uint8_t type) {
    return data != nullptr && size == expected && std::memcmp(data, kGameMagic, 4) == 0 &&
           get_u16(data + 4) == kGameProtocolVersion && data[6] == type;
}

}  // namespace

// Returns the kind byte as found, without checking that it names a known kind, so a caller that
// dispatches on it can meet an unfamiliar number. nullopt means too short, wrong magic or another
// version.
std::optional<std::uint8_t> voice_packet_kind(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kVoiceHeaderBytes) return std::nullopt;
    if (std::memcmp(data, kVoiceMagic, 4) != 0 || get_u16(data + 4) != kVoiceProtocolVersion) return std::nullopt;
    return data[6];
}

// ---------------------------------------------------------------- kind 1

std::array<std::uint8_t, VoiceAuthPacket::kSize> VoiceAuthPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::Auth);
    put_u32(out.data() + 7, player_id);
    put_u64(out.data() + 11, ticket_id);
    // The secret runs from byte 19 for the array's own length, so a change to that array must be
    // matched in kSize.
    std::memcpy(out.data() + 19, secret.data(), secret.size());
    return out;
}

std::optional<VoiceAuthPacket> VoiceAuthPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::Auth)) return std::nullopt;
    VoiceAuthPacket packet;
    packet.player_id = get_u32(data + 7);
    packet.ticket_id = get_u64(data + 11);
    std::memcpy(packet.secret.data(), data + 19, packet.secret.size());
    return packet;
}

// ---------------------------------------------------------------- kind 2

std::array<std::uint8_t, VoiceAuthResultPacket::kSize> VoiceAuthResultPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::AuthResult);
    put_u32(out.data() + 7, player_id);
    put_u64(out.data() + 11, server_time_ms);
    out[19] = result;
    // Byte 20 carries no field: it is sent as zero and decode skips it, which puts the 16-bit
    // interval at byte 21.
    out[20] = 0;
    put_u16(out.data() + 21, heartbeat_interval_ms);
    return out;
}

std::optional<VoiceAuthResultPacket> VoiceAuthResultPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::AuthResult)) return std::nullopt;
    VoiceAuthResultPacket packet;
    packet.player_id = get_u32(data + 7);
    packet.server_time_ms = get_u64(data + 11);
    packet.result = data[19];
    packet.heartbeat_interval_ms = get_u16(data + 21);
    return packet;
}

// ---------------------------------------------------------------- kind 3

std::array<std::uint8_t, kVoiceMaxPacketBytes> VoiceAudioPacket::encode(const std::uint8_t* payload,
                                                                       std::size_t payload_length,
                                                                       std::size_t* total_size) const {
    // The array has the maximum size whatever the payload. The caller must send just the first
    // total_size bytes, as the rest is zero fill and decode rejects a packet whose length
    // disagrees with its payload field.
    std::array<std::uint8_t, kVoiceMaxPacketBytes> out{};
    // A longer payload is cut to the room after the head, which keeps the copy within the array;
    // the length field and total_size follow the cut.
    if (payload_length > kVoiceMaxPacketBytes - kHeadSize) payload_length = kVoiceMaxPacketBytes - kHeadSize;
    put_voice_header(out.data(), VoicePacketKind::Audio);
    put_u32(out.data() + 7, speaker_id);
    put_u32(out.data() + 11, sequence);
    put_u32(out.data() + 15, timestamp);
    put_u16(out.data() + 19, samples_per_frame);
    put_u16(out.data() + 21, static_cast<std::uint16_t>(payload_length));
    out[23] = frame_mode;
    out[24] = frame_flags;
    // The guard lets payload be null when the length is 0. Such a packet encodes, but decode turns
    // it down, as it wants at least one payload byte.
    if (payload_length > 0) std::memcpy(out.data() + kHeadSize, payload, payload_length);
    if (total_size != nullptr) *total_size = kHeadSize + payload_length;
    return out;
}

std::optional<VoiceAudioPacket> VoiceAudioPacket::decode(const std::uint8_t* data, std::size_t size) {
    // Audio varies in length, so the exact-size test in has_voice_header does not fit; this range
    // check replaces it and makes the head fields readable.
    if (data == nullptr || size < kHeadSize || size > kVoiceMaxPacketBytes) return std::nullopt;
    const auto kind = voice_packet_kind(data, size);
    if (!kind || *kind != static_cast<std::uint8_t>(VoicePacketKind::Audio)) return std::nullopt;
    VoiceAudioPacket packet;
    packet.speaker_id = get_u32(data + 7);
    packet.sequence = get_u32(data + 11);
    packet.timestamp = get_u32(data + 15);
    packet.samples_per_frame = get_u16(data + 19);
    packet.payload_size = get_u16(data + 21);
    packet.frame_mode = data[23];
    packet.frame_flags = data[24];
    if (packet.samples_per_frame != kSamplesPerFrame) return std::nullopt;
    if (packet.payload_size < 1 || packet.payload_size > kMaxPayload) return std::nullopt;
    // The stated payload must fill the packet exactly: with payload_size 60, size has to be
    // kHeadSize + 60. The payload itself is not copied; the caller reads it at data + kHeadSize
    // while the buffer lives.
    if (size != kHeadSize + packet.payload_size) return std::nullopt;
    // Modes 0 to 3 pass; frame_flags is handed on unchecked.
    if (packet.frame_mode > 3) return std::nullopt;
    return packet;
}

// ---------------------------------------------------------------- kind 4

std::array<std::uint8_t, VoiceTalkingPacket::kSize> VoiceTalkingPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::Talking);
    put_u32(out.data() + 7, player_id);
    put_u32(out.data() + 11, sequence);
    out[15] = talking;
    return out;
}

std::optional<VoiceTalkingPacket> VoiceTalkingPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::Talking)) return std::nullopt;
    VoiceTalkingPacket packet;
    packet.player_id = get_u32(data + 7);
    packet.sequence = get_u32(data + 11);
    packet.talking = data[15];
    return packet;
}

// ---------------------------------------------------------------- kind 5

std::array<std::uint8_t, VoiceHeartbeatPacket::kSize> VoiceHeartbeatPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::Heartbeat);
    // A raw copy without byte-order conversion, so an echo that comes back in a reply can be
    // compared byte for byte.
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
    // Byte 23 is 7 + 16, so the echo must stay within 16 bytes or the time would overwrite its
    // tail.
    put_u64(out.data() + 23, server_time_ms);
    return out;
}

std::optional<VoiceHeartbeatReplyPacket> VoiceHeartbeatReplyPacket::decode(const std::uint8_t* data,
                                                                           std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::HeartbeatReply)) return std::nullopt;
    VoiceHeartbeatReplyPacket packet;
    std::memcpy(packet.echo.data(), data + 7, packet.echo.size());
    packet.server_time_ms = get_u64(data + 23);
    return packet;
}

// ---------------------------------------------------------------- kind 7

bool VoiceTalkStatePacket::valid() const {
    return transmitting <= 1 && padding[0] == 0 && padding[1] == 0 && padding[2] == 0;
}

std::array<std::uint8_t, VoiceTalkStatePacket::kSize> VoiceTalkStatePacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_voice_header(out.data(), VoicePacketKind::TalkState);
    put_u32(out.data() + 7, player_id);
    put_u32(out.data() + 11, sequence);
    out[15] = transmitting;
    std::memcpy(out.data() + 16, padding.data(), padding.size());
    return out;
}

std::optional<VoiceTalkStatePacket> VoiceTalkStatePacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_voice_header(data, size, kSize, VoicePacketKind::TalkState)) return std::nullopt;
    VoiceTalkStatePacket packet;
    packet.player_id = get_u32(data + 7);
    packet.sequence = get_u32(data + 11);
    packet.transmitting = data[15];
    std::memcpy(packet.padding.data(), data + 16, packet.padding.size());
    return packet;
}

// ---------------------------------------------------------------- type 55

std::array<std::uint8_t, VoiceTicketPacket::kSize> VoiceTicketPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    // This packet and the next use the game magic and version, so voice_packet_kind returns
    // nullopt for them.
    put_game_header(out.data(), kType);
    put_u32(out.data() + 7, player_id);
    put_u64(out.data() + 11, ticket_id);
    put_u64(out.data() + 19, expiry_ms);
    put_u16(out.data() + 27, relay_port);
    put_u16(out.data() + 29, ticket_format);
    std::memcpy(out.data() + 31, secret.data(), secret.size());
    return out;
}

std::optional<VoiceTicketPacket> VoiceTicketPacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_game_header(data, size, kSize, kType)) return std::nullopt;
    VoiceTicketPacket packet;
    packet.player_id = get_u32(data + 7);
    packet.ticket_id = get_u64(data + 11);
    packet.expiry_ms = get_u64(data + 19);
    packet.relay_port = get_u16(data + 27);
    packet.ticket_format = get_u16(data + 29);
    std::memcpy(packet.secret.data(), data + 31, packet.secret.size());
    return packet;
}

// ---------------------------------------------------------------- type 56

std::array<std::uint8_t, PlayerVoiceStatePacket::kSize> PlayerVoiceStatePacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    put_game_header(out.data(), kType);
    put_u32(out.data() + 7, player_id);
    put_u32(out.data() + 11, revision);
    put_u64(out.data() + 15, changed_ms);
    out[23] = mode;
    out[24] = preset;
    put_u16(out.data() + 25, flags);
    put_u32(out.data() + 27, channel);
    put_f32(out.data() + 31, range);
    // The last field takes bytes 35 to 38, so the layout ends at 39 bytes.
    put_f32(out.data() + 35, gain);
    return out;
}

std::optional<PlayerVoiceStatePacket> PlayerVoiceStatePacket::decode(const std::uint8_t* data, std::size_t size) {
    if (!has_game_header(data, size, kSize, kType)) return std::nullopt;
    PlayerVoiceStatePacket packet;
    packet.player_id = get_u32(data + 7);
    packet.revision = get_u32(data + 11);
    packet.changed_ms = get_u64(data + 15);
    packet.mode = data[23];
    packet.preset = data[24];
    packet.flags = get_u16(data + 25);
    packet.channel = get_u32(data + 27);
    // Floats come back bit for bit, so NaN or infinity can appear here; decode does not filter
    // them.
    packet.range = get_f32(data + 31);
    packet.gain = get_f32(data + 35);
    return packet;
}

}  // namespace QELMP::Net
