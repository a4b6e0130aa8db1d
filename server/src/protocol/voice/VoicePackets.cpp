/*
 * Turns voice packets between raw bytes and plain structs. Each fixed-size decode() goes through
 * voice_record, which checks length, header and kind before a field is read, and then copies field
 * by field; the matching encode() fills a record and hands back its bytes. Audio is the exception:
 * its length varies, so it works on a raw buffer and makes its own checks, some of them on the
 * field values. The two game packets at the end arrive already as records, so they are only copied
 * to and from value structs. Nothing is kept between calls.
 */
#include "protocol/voice/VoicePackets.h"

#include <cstring>
#include <span>

namespace QELMP::Net {

namespace {

// The record of a buffer that has exactly the record's length and header, else nothing.
template <class Record>
std::optional<Record> voice_record(const std::uint8_t* data, std::size_t size) {
    // The length must match exactly, so a packet with trailing bytes is refused just like a short
    // one.
    if (data == nullptr || size != Record::kLength) return std::nullopt;
    const auto kind = voice_packet_kind(data, size);
    // The kind is compared as well as the length because two kinds can share a length: Talking and
    // TalkState are both 19 bytes, and only this test keeps one from being read as the other.
    if (!kind || *kind != Record::kType) return std::nullopt;
    return record_from<Record>(std::span<const std::uint8_t>(data, size));
}

// Both overloads take their size from the template, so a struct array and a record field of
// different lengths fail to compile instead of copying too much.
template <std::size_t Size>
void copy_voice_bytes(std::span<std::uint8_t, Size> to, const std::array<std::uint8_t, Size>& from) {
    std::memcpy(to.data(), from.data(), Size);
}
template <std::size_t Size>
void copy_voice_bytes(std::array<std::uint8_t, Size>& to, std::span<const std::uint8_t, Size> from) {
    std::memcpy(to.data(), from.data(), Size);
}

}  // namespace

std::optional<std::uint8_t> voice_packet_kind(const std::uint8_t* data, std::size_t size) {
    // The length is tested before PacketHeader::read, which gets a bare pointer and no size to
    // check against.
    if (data == nullptr || size < kVoiceHeaderBytes) return std::nullopt;
    const PacketHeader header = PacketHeader::read(data);
    if (header.magic != VoiceWire::kMagic || header.version != VoiceWire::kVersion) return std::nullopt;
    // The kind is returned as found, even when no VoicePacketKind has that value; callers compare
    // it with the kinds they accept.
    return header.type;
}

// ---------------------------------------------------------------- kind 1

std::array<std::uint8_t, VoiceAuthPacket::kSize> VoiceAuthPacket::encode() const {
    // Only the fields are set here. This method writes no header, so the header rests on what a
    // new VoiceAuthRecord already holds.
    VoiceAuthRecord record;
    record.set(VoiceAuthRecord::player_id, player_id);
    record.set(VoiceAuthRecord::ticket_id, ticket_id);
    copy_voice_bytes(record.span(VoiceAuthRecord::secret), secret);
    return record.bytes;
}

std::optional<VoiceAuthPacket> VoiceAuthPacket::decode(const std::uint8_t* data, std::size_t size) {
    const auto record = voice_record<VoiceAuthRecord>(data, size);
    if (!record) return std::nullopt;
    // Only the shape has been checked at this point. Whether the ticket exists, belongs to this
    // player and carries the right secret is for the relay's judge_ticket() to decide.
    VoiceAuthPacket packet;
    packet.player_id = record->get(VoiceAuthRecord::player_id);
    packet.ticket_id = record->get(VoiceAuthRecord::ticket_id);
    copy_voice_bytes(packet.secret, record->span(VoiceAuthRecord::secret));
    return packet;
}

// ---------------------------------------------------------------- kind 2

std::array<std::uint8_t, VoiceAuthResultPacket::kSize> VoiceAuthResultPacket::encode() const {
    VoiceAuthResultRecord record;
    record.set(VoiceAuthResultRecord::player_id, player_id);
    record.set(VoiceAuthResultRecord::server_time_ms, server_time_ms);
    record.set(VoiceAuthResultRecord::result, result);
    record.set(VoiceAuthResultRecord::heartbeat_interval_ms, heartbeat_interval_ms);
    return record.bytes;
}

std::optional<VoiceAuthResultPacket> VoiceAuthResultPacket::decode(const std::uint8_t* data, std::size_t size) {
    const auto record = voice_record<VoiceAuthResultRecord>(data, size);
    if (!record) return std::nullopt;
    VoiceAuthResultPacket packet;
    packet.player_id = record->get(VoiceAuthResultRecord::player_id);
    packet.server_time_ms = record->get(VoiceAuthResultRecord::server_time_ms);
    // Copied without a range check, so a reader may meet a code other than the four kVoiceAuth
    // values.
    packet.result = record->get(VoiceAuthResultRecord::result);
    packet.heartbeat_interval_ms = record->get(VoiceAuthResultRecord::heartbeat_interval_ms);
    return packet;
}

// ---------------------------------------------------------------- kind 3

std::array<std::uint8_t, kVoiceMaxPacketBytes> VoiceAudioPacket::encode(const std::uint8_t* payload,
                                                                        std::size_t payload_length,
                                                                        std::size_t* total_size) const {
    using Head = VoiceAudioHeadRecord;
    // The buffer has the same size for any payload and is zero-filled. Only the first total_size
    // bytes are the packet; sending the whole array would fail the exact length test in decode().
    std::array<std::uint8_t, kVoiceMaxPacketBytes> out{};
    // This limit protects the buffer: 768 - 25 leaves 743 bytes. It is wider than kMaxPayload, so
    // a 600-byte payload is copied whole here and then refused by decode(), which stops at 512.
    if (payload_length > kVoiceMaxPacketBytes - kHeadSize) payload_length = kVoiceMaxPacketBytes - kHeadSize;
    std::uint8_t* head = out.data();
    // The head goes into a raw array and not into a record object, so its header has to be written
    // explicitly.
    Head::write_header(head);
    Head::write(head, Head::speaker_id, speaker_id);
    Head::write(head, Head::sequence, sequence);
    Head::write(head, Head::timestamp, timestamp);
    Head::write(head, Head::samples_per_frame, samples_per_frame);
    // The length written is that of the payload argument; the struct's own payload_size is not
    // used. After the cap above it always fits 16 bits.
    Head::write(head, Head::payload_size, static_cast<std::uint16_t>(payload_length));
    Head::write(head, Head::frame_mode, frame_mode);
    Head::write(head, Head::frame_flags, frame_flags);
    // The test lets a caller pass a null payload with length 0, since memcpy must not be given a
    // null pointer even for no bytes.
    if (payload_length > 0) std::memcpy(out.data() + kHeadSize, payload, payload_length);
    // For a 100-byte payload this gives 125. A caller that passes null has to work out the length
    // itself, because the returned array does not show it.
    if (total_size != nullptr) *total_size = kHeadSize + payload_length;
    return out;
}

std::optional<VoiceAudioPacket> VoiceAudioPacket::decode(const std::uint8_t* data, std::size_t size) {
    using Head = VoiceAudioHeadRecord;
    // A whole head must be present before any Head::read below, as those reads take only a
    // pointer.
    if (data == nullptr || size < kHeadSize || size > kVoiceMaxPacketBytes) return std::nullopt;
    const auto kind = voice_packet_kind(data, size);
    if (!kind || *kind != Head::kType) return std::nullopt;
    // Only the head is copied out. The Opus bytes stay in the caller's buffer, starting at
    // kHeadSize.
    VoiceAudioPacket packet;
    packet.speaker_id = Head::read(data, Head::speaker_id);
    packet.sequence = Head::read(data, Head::sequence);
    packet.timestamp = Head::read(data, Head::timestamp);
    packet.samples_per_frame = Head::read(data, Head::samples_per_frame);
    packet.payload_size = Head::read(data, Head::payload_size);
    packet.frame_mode = Head::read(data, Head::frame_mode);
    packet.frame_flags = Head::read(data, Head::frame_flags);
    if (packet.samples_per_frame != kSamplesPerFrame) return std::nullopt;
    if (packet.payload_size < 1 || packet.payload_size > kMaxPayload) return std::nullopt;
    // The stated payload must fill the packet exactly: with payload_size 80 the total has to be
    // 105, and 104 or 106 is refused. Code that later forwards or reads the payload can then rely
    // on either number.
    if (size != kHeadSize + packet.payload_size) return std::nullopt;
    if (packet.frame_mode > 3) return std::nullopt;
    return packet;
}

// ---------------------------------------------------------------- kind 4

std::array<std::uint8_t, VoiceTalkingPacket::kSize> VoiceTalkingPacket::encode() const {
    VoiceTalkingRecord record;
    record.set(VoiceTalkingRecord::player_id, player_id);
    record.set(VoiceTalkingRecord::sequence, sequence);
    record.set(VoiceTalkingRecord::talking, talking);
    return record.bytes;
}

std::optional<VoiceTalkingPacket> VoiceTalkingPacket::decode(const std::uint8_t* data, std::size_t size) {
    const auto record = voice_record<VoiceTalkingRecord>(data, size);
    if (!record) return std::nullopt;
    VoiceTalkingPacket packet;
    packet.player_id = record->get(VoiceTalkingRecord::player_id);
    packet.sequence = record->get(VoiceTalkingRecord::sequence);
    // Any byte value is passed on; no rule of 0 or 1 is applied here.
    packet.talking = record->get(VoiceTalkingRecord::talking);
    return packet;
}

// ---------------------------------------------------------------- kind 5

std::array<std::uint8_t, VoiceHeartbeatPacket::kSize> VoiceHeartbeatPacket::encode() const {
    VoiceHeartbeatRecord record;
    // The 16 bytes are opaque to this code. They are copied as they stand, so the client can match
    // a reply to its request.
    copy_voice_bytes(record.span(VoiceHeartbeatRecord::echo), echo);
    return record.bytes;
}

std::optional<VoiceHeartbeatPacket> VoiceHeartbeatPacket::decode(const std::uint8_t* data, std::size_t size) {
    const auto record = voice_record<VoiceHeartbeatRecord>(data, size);
    if (!record) return std::nullopt;
    VoiceHeartbeatPacket packet;
    copy_voice_bytes(packet.echo, record->span(VoiceHeartbeatRecord::echo));
    return packet;
}

// ---------------------------------------------------------------- kind 6

std::array<std::uint8_t, VoiceHeartbeatReplyPacket::kSize> VoiceHeartbeatReplyPacket::encode() const {
    VoiceHeartbeatReplyRecord record;
    // The echo must be the one from the heartbeat being answered; the server time is added beside
    // it.
    copy_voice_bytes(record.span(VoiceHeartbeatReplyRecord::echo), echo);
    record.set(VoiceHeartbeatReplyRecord::server_time_ms, server_time_ms);
    return record.bytes;
}

std::optional<VoiceHeartbeatReplyPacket> VoiceHeartbeatReplyPacket::decode(const std::uint8_t* data, std::size_t size) {
    const auto record = voice_record<VoiceHeartbeatReplyRecord>(data, size);
    if (!record) return std::nullopt;
    VoiceHeartbeatReplyPacket packet;
    copy_voice_bytes(packet.echo, record->span(VoiceHeartbeatReplyRecord::echo));
    packet.server_time_ms = record->get(VoiceHeartbeatReplyRecord::server_time_ms);
    return packet;
}

// ---------------------------------------------------------------- kind 7

bool VoiceTalkStatePacket::valid() const {
    // Transmitting must be 0 or 1 and the three padding bytes zero. The relay disconnects a client
    // whose state fails this.
    return transmitting <= 1 && padding[0] == 0 && padding[1] == 0 && padding[2] == 0;
}

std::array<std::uint8_t, VoiceTalkStatePacket::kSize> VoiceTalkStatePacket::encode() const {
    VoiceTalkStateRecord record;
    record.set(VoiceTalkStateRecord::player_id, player_id);
    record.set(VoiceTalkStateRecord::sequence, sequence);
    record.set(VoiceTalkStateRecord::transmitting, transmitting);
    // The padding is written as held, and valid() is not called, so a struct with non-zero padding
    // encodes into a packet the relay will refuse.
    copy_voice_bytes(record.span(VoiceTalkStateRecord::padding), padding);
    return record.bytes;
}

std::optional<VoiceTalkStatePacket> VoiceTalkStatePacket::decode(const std::uint8_t* data, std::size_t size) {
    const auto record = voice_record<VoiceTalkStateRecord>(data, size);
    if (!record) return std::nullopt;
    VoiceTalkStatePacket packet;
    packet.player_id = record->get(VoiceTalkStateRecord::player_id);
    packet.sequence = record->get(VoiceTalkStateRecord::sequence);
    packet.transmitting = record->get(VoiceTalkStateRecord::transmitting);
    copy_voice_bytes(packet.padding, record->span(VoiceTalkStateRecord::padding));
    return packet;
}

// ---------------------------------------------------------------- type 55

VoiceTicketPacket VoiceTicketFields::packet() const {
    // Two names differ between the struct and the record: expiry_ms is stored as expires_ms, and
    // ticket_format as format.
    VoiceTicketPacket packet;
    packet.set(VoiceTicketPacket::player_id, player_id);
    packet.set(VoiceTicketPacket::ticket_id, ticket_id);
    packet.set(VoiceTicketPacket::expires_ms, expiry_ms);
    packet.set(VoiceTicketPacket::relay_port, relay_port);
    packet.set(VoiceTicketPacket::format, ticket_format);
    copy_voice_bytes(packet.span(VoiceTicketPacket::secret), secret);
    return packet;
}

VoiceTicketFields VoiceTicketFields::from(const VoiceTicketPacket& packet) {
    // A plain copy with no checks on expiry, port or format; a reader has to apply its own.
    VoiceTicketFields fields;
    fields.player_id = packet.get(VoiceTicketPacket::player_id);
    fields.ticket_id = packet.get(VoiceTicketPacket::ticket_id);
    fields.expiry_ms = packet.get(VoiceTicketPacket::expires_ms);
    fields.relay_port = packet.get(VoiceTicketPacket::relay_port);
    fields.ticket_format = packet.get(VoiceTicketPacket::format);
    copy_voice_bytes(fields.secret, packet.span(VoiceTicketPacket::secret));
    return fields;
}

// ---------------------------------------------------------------- type 56

PlayerVoiceStatePacket PlayerVoiceState::packet() const {
    // Here too the names differ: changed_ms travels as server_time_ms, and preset as range_preset.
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
    // Nothing is limited here. Mode and preset may be out of range, and range and gain may be NaN
    // or infinite, so the relay's apply functions check what they take from the result.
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
