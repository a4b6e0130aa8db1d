/*
 * Turns a ClientEvent into the bytes of a type 18 packet and back, and sends it to a peer.
 * Encoding makes two passes: the first checks and sizes every field, the second writes, so a
 * refusal comes before the first byte is appended. Decoding holds the head's lengths against the
 * real packet length, then walks the arguments with a reader that must end exactly on the last
 * byte. encoded_size, append_value and ArgumentReader each know the argument layout, so a change
 * to one must be made in all three.
 */
#include "protocol/clientevents/ClientEvent.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "protocol/packets/PacketSend.h"

namespace QELMP::Net {

namespace {

using Server::ScriptValue;
using Server::ScriptValueKind;
using EventPacketHead = ClientEventHeadPacket;

bool name_ok(std::string_view name, std::size_t max_bytes) {
    if (name.empty() || name.size() > max_bytes) return false;
    for (const char c : name) {
        // The cast matters where char is signed: byte 0xC3 would read as -61 and fall below 0x20,
        // which would refuse every name with UTF-8 letters outside ASCII.
        if (static_cast<std::uint8_t>(c) < kClientEventNameFloor) return false;
    }
    return true;
}

// Tests the bytes only; decode() must first have checked that the length is at least 1, within its
// limit and inside the packet.
bool name_bytes_ok(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] < kClientEventNameFloor) return false;
    }
    return true;
}

// Encoded size of one argument, or 0 when it cannot be encoded.
std::size_t encoded_size(const ScriptValue& value) {
    // Sizes include the tag byte: an integer takes 1 + 8 = 9, the string "abc" takes 1 + 4 + 3 =
    // 8. The smallest real size is 1 (nil), which leaves 0 free to mean refusal.
    switch (value.kind()) {
        case ScriptValueKind::Nil: return 1;
        case ScriptValueKind::Boolean: return 2;
        case ScriptValueKind::Integer: return 9;
        case ScriptValueKind::Double: return std::isfinite(value.as_double()) ? 9 : 0;
        case ScriptValueKind::String:
            return value.as_string().size() <= kClientEventMaxStringBytes ? 5 + value.as_string().size() : 0;
        case ScriptValueKind::Table: return 0;  // tables stay between resources
    }
    return 0;
}

void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

// sizeof(T) sets the width on the wire, so callers name T outright instead of letting it follow
// from the argument's type.
template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t bytes[sizeof(T)];
    store_le(bytes, value);
    append_bytes(out, bytes, sizeof(T));
}

// Checks nothing itself: call it only for values encoded_size has accepted. The tag written must
// be the number that ArgumentReader::read switches on for the same kind.
void append_value(std::vector<std::uint8_t>& out, const ScriptValue& value) {
    out.push_back(value.tag());
    switch (value.kind()) {
        case ScriptValueKind::Nil: break;
        case ScriptValueKind::Boolean: out.push_back(value.as_boolean() ? 1 : 0); break;
        case ScriptValueKind::Integer: append_le<std::int64_t>(out, value.as_integer()); break;
        case ScriptValueKind::Double: append_le<double>(out, value.as_double()); break;
        case ScriptValueKind::String: {
            const std::string& text = value.as_string();
            append_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
            append_bytes(out, text.data(), text.size());
            break;
        }
        case ScriptValueKind::Table: break;  // refused by encoded_size
    }
}

// Reads the payload's arguments from `position` on; every read is checked against the end.
class ArgumentReader {
public:
    // `position` must not lie beyond `size`, because has() subtracts the two as unsigned numbers.
    ArgumentReader(const std::uint8_t* payload, std::size_t size, std::size_t position)
        : payload_(payload), size_(size), position_(position) {}

    // After false the position may already have moved past the tag or a length, so the reader
    // cannot be resumed; decode() then gives up the whole event.
    bool read(ScriptValue& value) {
        if (position_ >= size_) return false;
        const std::uint8_t tag = payload_[position_++];
        switch (tag) {
            case 0: value = ScriptValue::nil(); return true;
            case 1: {
                if (!has(1)) return false;
                const std::uint8_t byte = payload_[position_++];
                if (byte > 1) return false;
                value = ScriptValue::from_bool(byte == 1);
                return true;
            }
            case 2:
                if (!has(8)) return false;
                value = ScriptValue::from_integer(load_le<std::int64_t>(payload_ + position_));
                position_ += 8;
                return true;
            case 3: {
                if (!has(8)) return false;
                const double number = load_le<double>(payload_ + position_);
                if (!std::isfinite(number)) return false;
                value = ScriptValue::from_double(number);
                position_ += 8;
                return true;
            }
            case 4: {
                if (!has(4)) return false;
                const std::uint32_t length = load_le<std::uint32_t>(payload_ + position_);
                position_ += 4;
                // Both tests come before the string is built, so a claimed length of 4294967295 is
                // turned down without allocating for it.
                if (length > kClientEventMaxStringBytes || !has(length)) return false;
                value =
                    ScriptValue::from_string(std::string(reinterpret_cast<const char*>(payload_ + position_), length));
                position_ += length;
                return true;
            }
            default: return false;
        }
    }

    bool at_end() const { return position_ == size_; }

private:
    // Subtracting avoids the wrap that position_ + count could have. position_ never passes size_,
    // because each advance follows a successful check.
    bool has(std::size_t count) const { return count <= size_ - position_; }

    // Borrowed, not owned: the packet bytes must outlive the reader.
    const std::uint8_t* payload_;
    std::size_t size_;
    std::size_t position_;
};

// Fills `event` as it goes and can leave it half filled on false; decode_client_event_packet
// shields its caller from that.
bool decode(const std::uint8_t* bytes, std::size_t length, ClientEvent& event) {
    // The minimum length must be tested first, since the head fields below are read at fixed
    // offsets without further checks.
    if (bytes == nullptr || length < kClientEventHeaderSize || length > kClientEventMaxLength) return false;
    const PacketHeader header = PacketHeader::read(bytes);
    if (header.magic != kPacketMagic || header.version != kProtocolVersion || header.type != kClientEventPacketType) {
        return false;
    }
    const std::size_t channel_length = EventPacketHead::read(bytes, EventPacketHead::channel_length);
    const std::size_t name_length = EventPacketHead::read(bytes, EventPacketHead::name_length);
    const std::size_t count = EventPacketHead::read(bytes, EventPacketHead::argument_count);
    const std::size_t payload_length = EventPacketHead::read(bytes, EventPacketHead::payload_length);
    if (channel_length < 1 || channel_length > kClientEventMaxChannelBytes) return false;
    if (name_length < 1 || name_length > kClientEventMaxNameBytes) return false;
    if (count > kClientEventMaxArguments) return false;
    // The equality ties the claimed payload to the bytes really received, and the second test
    // keeps both names inside it. With a channel of 5 and a name of 3 bytes the payload needs at
    // least 8; exactly 8 leaves no argument bytes.
    if (payload_length + kClientEventHeaderSize != length || payload_length < channel_length + name_length)
        return false;

    const std::uint8_t* payload = bytes + kClientEventHeaderSize;
    if (!name_bytes_ok(payload, channel_length) || !name_bytes_ok(payload + channel_length, name_length)) return false;
    event.reserved = EventPacketHead::read(bytes, EventPacketHead::reserved);
    event.sequence = EventPacketHead::read(bytes, EventPacketHead::sequence);
    event.flags = EventPacketHead::read(bytes, EventPacketHead::flags);
    event.channel.assign(reinterpret_cast<const char*>(payload), channel_length);
    event.event_name.assign(reinterpret_cast<const char*>(payload + channel_length), name_length);

    ArgumentReader reader(payload, payload_length, channel_length + name_length);
    // `count` is at most 32 by now, so the packet cannot ask for a large list here.
    event.arguments.resize(count);
    for (ScriptValue& value : event.arguments) {
        if (!reader.read(value)) return false;
    }
    // Left-over bytes fail the event even when all its arguments were read well.
    return reader.at_end();
}

}  // namespace

bool encode_event_arguments(const ClientEvent& event, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!name_ok(event.channel, kClientEventMaxChannelBytes) || !name_ok(event.event_name, kClientEventMaxNameBytes)) {
        return false;
    }
    if (event.arguments.size() > kClientEventMaxArguments) return false;
    std::size_t payload_length = event.channel.size() + event.event_name.size();
    for (const ScriptValue& value : event.arguments) {
        const std::size_t size = encoded_size(value);
        if (size == 0) return false;
        payload_length += size;
    }
    if (payload_length > kClientEventMaxPayload) return false;

    out.reserve(kClientEventHeaderSize + payload_length);
    // Holds the head's place; its fields are written once the payload is complete.
    out.resize(kClientEventHeaderSize);
    append_bytes(out, event.channel.data(), event.channel.size());
    append_bytes(out, event.event_name.data(), event.event_name.size());
    for (const ScriptValue& value : event.arguments) append_value(out, value);

    // Taken after the last append, because a vector that grows may move its buffer and leave an
    // earlier pointer dangling.
    std::uint8_t* head = out.data();
    EventPacketHead::write_header(head);
    EventPacketHead::write(head, EventPacketHead::reserved, event.reserved);
    EventPacketHead::write(head, EventPacketHead::sequence, event.sequence);
    // The narrowing casts lose nothing: the checks above hold these three values to 96, 128 and
    // 32.
    EventPacketHead::write(head, EventPacketHead::channel_length, static_cast<std::uint16_t>(event.channel.size()));
    EventPacketHead::write(head, EventPacketHead::name_length, static_cast<std::uint16_t>(event.event_name.size()));
    EventPacketHead::write(head, EventPacketHead::argument_count, static_cast<std::uint16_t>(event.arguments.size()));
    EventPacketHead::write(head, EventPacketHead::flags, event.flags);
    EventPacketHead::write(head, EventPacketHead::payload_length, static_cast<std::uint32_t>(payload_length));
    return true;
}

bool decode_client_event_packet(const std::uint8_t* bytes, std::size_t length, ClientEvent& out) {
    // Decoding into a local keeps a half-read event out of `out`.
    ClientEvent decoded;
    if (!decode(bytes, length, decoded)) {
        out = ClientEvent{};
        return false;
    }
    out = std::move(decoded);
    return true;
}

bool send_client_event(ENetPeer* peer, const ClientEvent& event) {
    // A peer still connecting or already disconnecting gets nothing, and no time goes into
    // encoding for it.
    if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) return false;
    std::vector<std::uint8_t> packet;
    if (!encode_event_arguments(event, packet)) return false;
    return send_packet(peer, kChannelReliable, ENET_PACKET_FLAG_RELIABLE, packet.data(), packet.size());
}

}  // namespace QELMP::Net
