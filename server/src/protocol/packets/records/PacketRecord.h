#pragma once
// The packet record: a fixed-size little-endian byte image whose header (magic, version, type) is
// preset, with each field declared once by name and its offset, so a built packet only fills its
// body, field by name. Game packets and the voice relay's packets are both records; the records
// of each concept are in the headers beside this one, the type table in protocol/packets.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace QELMP::Net {

static_assert(std::endian::native == std::endian::little, "packet records are copied as little-endian images");

inline constexpr std::uint32_t kPacketMagic = 0x504D4C51u;  // the bytes "QLMP"
inline constexpr std::uint16_t kProtocolVersion = 42;
inline constexpr std::size_t kPacketHeaderSize = 7;
inline constexpr std::size_t kPacketVersionOffset = 4;  // after the u32 magic
inline constexpr std::size_t kPacketTypeOffset = 6;     // the header's last byte

// The magic and version a family of records presets in its header: the game's, here; the voice
// relay's in VoiceRecords.h.
struct GameWire {
    static constexpr std::uint32_t kMagic = kPacketMagic;
    static constexpr std::uint16_t kVersion = kProtocolVersion;
};

// Channels of the game host.
inline constexpr std::uint8_t kChannelUnreliable = 0;  // movement relay, channel value 0
inline constexpr std::uint8_t kChannelReliable = 1;    // everything else
inline constexpr std::uint8_t kChannelCatalog = 2;     // resource catalog announcement only
inline constexpr std::size_t kGameChannelCount = 3;

// Little-endian field access on raw bytes; callers guarantee the range.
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

struct PacketHeader {
    std::uint32_t magic = kPacketMagic;
    std::uint16_t version = kProtocolVersion;
    std::uint8_t type = 0;

    // Reads the three fields of a buffer of at least kPacketHeaderSize bytes.
    static PacketHeader read(const std::uint8_t* bytes) {
        return PacketHeader{load_le<std::uint32_t>(bytes), load_le<std::uint16_t>(bytes + kPacketVersionOffset),
                            bytes[kPacketTypeOffset]};
    }
    void write(std::uint8_t* bytes) const {
        store_le(bytes, magic);
        store_le(bytes + kPacketVersionOffset, version);
        bytes[kPacketTypeOffset] = type;
    }
};

// One field of a packet record: its value type and its offset from the first byte of the packet.
// A record declares each field once, by name (`static constexpr Field<float, 23> x{};`), and code
// reads and writes it by that name (`snapshot.get(PlayerMovementPacket::x)`). The field carries its
// record's type and length, so a field of another record does not compile, and its range is
// checked where it is declared.
template <std::uint8_t Type, std::size_t Length, class T, std::size_t Offset, class Wire = GameWire>
struct PacketField {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(Offset >= kPacketHeaderSize, "field inside the header");
    static_assert(Offset + sizeof(T) <= Length, "field beyond the packet");
    using value_type = T;
    static constexpr std::size_t offset = Offset;
    static constexpr std::size_t size = sizeof(T);
};

// A run of raw bytes (text, keys, proofs) inside a record, reached as a fixed-size span.
template <std::uint8_t Type, std::size_t Length, std::size_t Offset, std::size_t Size, class Wire = GameWire>
struct PacketBytes {
    static_assert(Offset >= kPacketHeaderSize, "field inside the header");
    static_assert(Offset + Size <= Length, "field beyond the packet");
    static constexpr std::size_t offset = Offset;
    static constexpr std::size_t size = Size;
};

// Three f32 fields that make one vector (a position, a direction), read and written as one
// `std::array<float, 3>`; each component stays a field of its own.
template <class X, class Y, class Z>
struct PacketVec3 {
    static_assert(Y::offset == X::offset + 4 && Z::offset == Y::offset + 4, "components in a row");
    X x;
    Y y;
    Z z;
};
// Spelled out because clang 14 does not deduce an aggregate's template arguments by itself.
template <class X, class Y, class Z>
PacketVec3(X, Y, Z) -> PacketVec3<X, Y, Z>;

// True when no two of the fields share a byte; records check their declared fields with it.
template <class... Fields>
constexpr bool fields_disjoint(Fields...) {
    constexpr std::array<std::size_t, sizeof...(Fields)> begins{Fields::offset...};
    constexpr std::array<std::size_t, sizeof...(Fields)> ends{(Fields::offset + Fields::size)...};
    for (std::size_t i = 0; i < begins.size(); ++i) {
        for (std::size_t j = i + 1; j < begins.size(); ++j) {
            if (begins[i] < ends[j] && begins[j] < ends[i]) return false;
        }
    }
    return true;
}

// A fixed-length packet record: `Length` bytes, header preset to (Wire's magic and version, Type),
// body zero. Its fields are declared by the record that derives from it.
template <std::uint8_t Type, std::size_t Length, class Wire = GameWire>
struct PacketRecord {
    static_assert(Length >= kPacketHeaderSize);
    static constexpr std::uint8_t kType = Type;
    static constexpr std::size_t kLength = Length;

    template <class T, std::size_t Offset>
    using Field = PacketField<Type, Length, T, Offset, Wire>;
    template <std::size_t Offset, std::size_t Size>
    using Bytes = PacketBytes<Type, Length, Offset, Size, Wire>;

    std::array<std::uint8_t, Length> bytes{};

    PacketRecord() { write_header(bytes.data()); }

    // The preset header, written to the first kPacketHeaderSize bytes of `out`.
    static void write_header(std::uint8_t* out) { PacketHeader{Wire::kMagic, Wire::kVersion, Type}.write(out); }

    // One field read from or written to a buffer of at least kLength bytes (a received packet
    // whose length was checked, or the head of a longer one), without copying the record.
    template <class T, std::size_t Offset>
    static T read(const std::uint8_t* buffer, Field<T, Offset>) {
        return load_le<T>(buffer + Offset);
    }
    template <class T, std::size_t Offset>
    static void write(std::uint8_t* buffer, Field<T, Offset>, std::type_identity_t<T> value) {
        store_le<T>(buffer + Offset, value);
    }
    template <std::size_t Offset, std::size_t Size>
    static std::span<const std::uint8_t, Size> span_of(const std::uint8_t* buffer, Bytes<Offset, Size>) {
        return std::span<const std::uint8_t, Size>(buffer + Offset, Size);
    }
    template <std::size_t Offset, std::size_t Size>
    static std::span<std::uint8_t, Size> span_of(std::uint8_t* buffer, Bytes<Offset, Size>) {
        return std::span<std::uint8_t, Size>(buffer + Offset, Size);
    }

    template <class T, std::size_t Offset>
    T get(Field<T, Offset> field) const {
        return read(bytes.data(), field);
    }
    template <class T, std::size_t Offset>
    void set(Field<T, Offset> field, std::type_identity_t<T> value) {
        write(bytes.data(), field, value);
    }
    template <class X, class Y, class Z>
    std::array<float, 3> get(PacketVec3<X, Y, Z> v) const {
        return {get(v.x), get(v.y), get(v.z)};
    }
    template <class X, class Y, class Z>
    void set(PacketVec3<X, Y, Z> v, const std::array<float, 3>& value) {
        set(v.x, value[0]);
        set(v.y, value[1]);
        set(v.z, value[2]);
    }
    template <std::size_t Offset, std::size_t Size>
    std::span<std::uint8_t, Size> span(Bytes<Offset, Size> field) {
        return span_of(bytes.data(), field);
    }
    template <std::size_t Offset, std::size_t Size>
    std::span<const std::uint8_t, Size> span(Bytes<Offset, Size> field) const {
        return span_of(bytes.data(), field);
    }

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return Length; }
};

// Copies a received packet whose length the receive path has checked into its typed record.
// A shorter buffer leaves the rest of the record as preset; a longer one is cut.
template <class Record>
Record record_from(std::span<const std::uint8_t> received) {
    Record record;
    std::memcpy(record.data(), received.data(), received.size() < Record::kLength ? received.size() : Record::kLength);
    return record;
}

}  // namespace QELMP::Net
