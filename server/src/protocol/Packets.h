/*
 * Defines how packets are laid out as raw bytes and read back. PacketRecord owns the byte array,
 * and its read and write templates take the field's offset as a compile-time argument, counted
 * from the start of the packet with the header included. Outgoing records start from the preset
 * header; incoming bytes become a record through record_from.
 */
#pragma once
// Game packets: the 7-byte header and fixed-size records. Records are packed little-endian byte
// images; each starts with its header preset, so a built packet only fills its body.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace QELMP::Net {

static_assert(std::endian::native == std::endian::little,
              "packet records are copied as little-endian images");

// Stored low byte first, as 51 4C 4D 50.
inline constexpr std::uint32_t kPacketMagic = 0x504D4C51u;  // the bytes "QLMP"
inline constexpr std::uint16_t kProtocolVersion = 42;
inline constexpr std::size_t kPacketHeaderSize = 7;

inline constexpr std::uint8_t kChannelReliable = 1;

// memcpy is used because fields sit at unaligned offsets such as 7 and 11, where dereferencing a
// cast pointer would be undefined. The caller must ensure that sizeof(T) bytes are readable.
template <class T>
T load_le(const std::uint8_t* p) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}
template <class T>
void store_le(std::uint8_t* p, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(p, &value, sizeof(T));
}

// The fields are stored one by one at 0, 4 and 6, since the struct itself is padded to 8 bytes.
// read checks no length, so it needs at least 7 bytes.
struct PacketHeader {
    std::uint32_t magic = kPacketMagic;
    std::uint16_t version = kProtocolVersion;
    std::uint8_t type = 0;

    static PacketHeader read(const std::uint8_t* bytes) {
        return PacketHeader{load_le<std::uint32_t>(bytes), load_le<std::uint16_t>(bytes + 4), bytes[6]};
    }
    void write(std::uint8_t* bytes) const {
        store_le(bytes, magic);
        store_le(bytes + 4, version);
        bytes[6] = type;
    }
};

// A fixed-length packet record: `Length` bytes, header preset to (magic, 42, Type), body zero.
template <std::uint8_t Type, std::size_t Length>
struct PacketRecord {
    static_assert(Length >= kPacketHeaderSize);
    static constexpr std::uint8_t kType = Type;
    static constexpr std::size_t kLength = Length;

    std::array<std::uint8_t, Length> bytes{};

    PacketRecord() { PacketHeader{kPacketMagic, kProtocolVersion, Type}.write(bytes.data()); }

    template <class T, std::size_t Offset>
    T read() const {
        // A bad offset fails to compile: in a 37-byte record a 4-byte field may start at 33 but
        // not at 34.
        static_assert(Offset + sizeof(T) <= Length, "field beyond the packet");
        return load_le<T>(bytes.data() + Offset);
    }
    template <class T, std::size_t Offset>
    void write(T value) {
        static_assert(Offset + sizeof(T) <= Length, "field beyond the packet");
        store_le<T>(bytes.data() + Offset, value);
    }

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return Length; }
};

// Accepts any length: 20 bytes received for a 37-byte record leave the last 17 zero, and bytes
// beyond 37 are dropped. The received header replaces the preset one without being compared, so
// checking magic, version and type is up to the caller.
template <class Record>
Record record_from(std::span<const std::uint8_t> received) {
    Record record;
    std::memcpy(record.data(), received.data(), received.size() < Record::kLength ? received.size() : Record::kLength);
    return record;
}

struct WorldEnvironmentPacket : PacketRecord<38, 37> {};
struct WorldEnvironmentAckPacket : PacketRecord<39, 27> {};

}  // namespace QELMP::Net
