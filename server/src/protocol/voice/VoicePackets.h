#pragma once
// Wire records of the voice relay ("QLMV" version 2, on the relay's own ENet host) and the two
// game packets that carry voice tickets (type 55) and voice states (type 56) on the game
// connection, as values. Each relay packet's fields are those of its record (VoiceRecords.h);
// decode() answers nothing for a buffer that does not have the record's exact length or header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/packets/records/VoiceRecords.h"

namespace QELMP::Net {

// ---------------------------------------------------------------- relay packets

inline constexpr std::size_t kVoiceHeaderBytes = kPacketHeaderSize;
inline constexpr std::size_t kVoiceMaxPacketBytes = 768;  // the relay host refuses anything longer
inline constexpr std::uint8_t kVoiceControlChannel = 0;
inline constexpr std::uint8_t kVoiceAudioChannel = 1;
inline constexpr std::size_t kVoiceChannelCount = 2;

enum class VoicePacketKind : std::uint8_t {
    Auth = 1,
    AuthResult = 2,
    Audio = 3,
    Talking = 4,
    Heartbeat = 5,
    HeartbeatReply = 6,
    TalkState = 7,
};

using VoiceTicketSecret = std::array<std::uint8_t, 32>;

// The 7-byte relay header: "QLMV", u16 version, u8 kind. Answers the kind of a buffer whose
// header is well formed, else nothing.
std::optional<std::uint8_t> voice_packet_kind(const std::uint8_t* data, std::size_t size);

// Authentication result codes of VoiceAuthResultPacket.
inline constexpr std::uint8_t kVoiceAuthAccepted = 0;
inline constexpr std::uint8_t kVoiceAuthRejected = 1;
inline constexpr std::uint8_t kVoiceAuthExpired = 2;
inline constexpr std::uint8_t kVoiceAuthAlreadyConnected = 3;

// Kind 1, client to relay, 51 bytes.
struct VoiceAuthPacket {
    static constexpr std::size_t kSize = VoiceAuthRecord::kLength;
    std::uint32_t player_id = 0;
    std::uint64_t ticket_id = 0;
    VoiceTicketSecret secret{};

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<VoiceAuthPacket> decode(const std::uint8_t* data, std::size_t size);
};

// Kind 2, relay to client, 23 bytes.
struct VoiceAuthResultPacket {
    static constexpr std::size_t kSize = VoiceAuthResultRecord::kLength;
    std::uint32_t player_id = 0;
    std::uint64_t server_time_ms = 0;
    std::uint8_t result = kVoiceAuthRejected;
    std::uint16_t heartbeat_interval_ms = 0;

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<VoiceAuthResultPacket> decode(const std::uint8_t* data, std::size_t size);
};

// Kind 3, both ways, a 25-byte head and an Opus frame. The relay checks the head and rewrites
// only the speaker id; the frame and the other head fields are the clients' business.
struct VoiceAudioPacket {
    static constexpr std::size_t kHeadSize = VoiceAudioHeadRecord::kLength;
    static constexpr std::size_t kMaxPayload = 512;
    static constexpr std::uint16_t kSamplesPerFrame = 960;
    static constexpr std::size_t kSpeakerOffset = VoiceAudioHeadRecord::speaker_id.offset;

    std::uint32_t speaker_id = 0;
    std::uint32_t sequence = 0;
    std::uint32_t timestamp = 0;  // carried unchanged
    std::uint16_t samples_per_frame = kSamplesPerFrame;
    std::uint16_t payload_size = 0;
    std::uint8_t frame_mode = 0;   // 0..3, carried unchanged
    std::uint8_t frame_flags = 0;  // carried unchanged

    // A buffer holding the head followed by `payload` (payload_size is set from its length).
    // The caller keeps the length within kMaxPayload.
    std::array<std::uint8_t, kVoiceMaxPacketBytes> encode(const std::uint8_t* payload, std::size_t payload_length,
                                                          std::size_t* total_size) const;
    // The head of a valid audio packet: total length exactly 25 + n with n in 1..512, 960
    // samples per frame and a frame mode of 0..3.
    static std::optional<VoiceAudioPacket> decode(const std::uint8_t* data, std::size_t size);
};

// Kind 4, relay to clients, 19 bytes.
struct VoiceTalkingPacket {
    static constexpr std::size_t kSize = VoiceTalkingRecord::kLength;
    std::uint32_t player_id = 0;
    std::uint32_t sequence = 0;
    std::uint8_t talking = 0;

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<VoiceTalkingPacket> decode(const std::uint8_t* data, std::size_t size);
};

// Kind 5, client to relay, 23 bytes: 16 bytes of the client's choosing, echoed back.
struct VoiceHeartbeatPacket {
    static constexpr std::size_t kSize = VoiceHeartbeatRecord::kLength;
    std::array<std::uint8_t, 16> echo{};

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<VoiceHeartbeatPacket> decode(const std::uint8_t* data, std::size_t size);
};

// Kind 6, relay to client, 31 bytes.
struct VoiceHeartbeatReplyPacket {
    static constexpr std::size_t kSize = VoiceHeartbeatReplyRecord::kLength;
    std::array<std::uint8_t, 16> echo{};
    std::uint64_t server_time_ms = 0;

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<VoiceHeartbeatReplyPacket> decode(const std::uint8_t* data, std::size_t size);
};

// Kind 7, client to relay, 19 bytes. decode() takes any transmitting value and padding so that
// the relay can tell a malformed state from a foreign one; valid() applies the rules.
struct VoiceTalkStatePacket {
    static constexpr std::size_t kSize = VoiceTalkStateRecord::kLength;
    std::uint32_t player_id = 0;
    std::uint32_t sequence = 0;
    std::uint8_t transmitting = 0;
    std::array<std::uint8_t, 3> padding{};

    bool valid() const;
    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<VoiceTalkStatePacket> decode(const std::uint8_t* data, std::size_t size);
};

// ---------------------------------------------------------------- game packets
// The type 55 and 56 records themselves are in protocol/packets/records/VoiceRecords.h; these are their
// fields as values, for the relay and for the code that builds or reads them.

// The fields of a VoiceTicketPacket (type 55, server to client, 63 bytes).
struct VoiceTicketFields {
    std::uint32_t player_id = 0;
    std::uint64_t ticket_id = 0;
    std::uint64_t expiry_ms = 0;
    std::uint16_t relay_port = 0;
    std::uint16_t ticket_format = 1;
    VoiceTicketSecret secret{};

    VoiceTicketPacket packet() const;
    static VoiceTicketFields from(const VoiceTicketPacket& packet);
};

// Voice modes, range presets and flag bits of a player's voice state.
inline constexpr std::uint8_t kVoiceModeDisabled = 0;
inline constexpr std::uint8_t kVoiceModeProximity = 1;
inline constexpr std::uint8_t kVoiceModeChannel = 2;
inline constexpr std::uint8_t kVoiceModeGlobal = 3;

inline constexpr std::uint8_t kVoicePresetWhisper = 0;
inline constexpr std::uint8_t kVoicePresetNormal = 1;
inline constexpr std::uint8_t kVoicePresetShout = 2;
inline constexpr std::uint8_t kVoicePresetCustom = 3;

inline constexpr std::uint16_t kVoiceFlagEnabled = 1u << 0;
inline constexpr std::uint16_t kVoiceFlagTalking = 1u << 1;  // set only by the relay
inline constexpr std::uint16_t kVoiceFlagServerMuted = 1u << 2;
inline constexpr std::uint16_t kVoiceFlagPushToTalk = 1u << 3;

// The fields of a PlayerVoiceStatePacket (type 56, both directions, 39 bytes).
struct PlayerVoiceState {
    std::uint32_t player_id = 0;
    std::uint32_t revision = 0;
    std::uint64_t changed_ms = 0;
    std::uint8_t mode = kVoiceModeProximity;
    std::uint8_t preset = kVoicePresetNormal;
    std::uint16_t flags = 0;
    std::uint32_t channel = 0;
    float range = 0.0f;
    float gain = 1.0f;

    PlayerVoiceStatePacket packet() const;
    static PlayerVoiceState from(const PlayerVoiceStatePacket& packet);
};

}  // namespace QELMP::Net
