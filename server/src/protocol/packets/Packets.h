#pragma once
// Game packets: the 7-byte header, the packet-type table (exact lengths, directions, channels,
// gates) and one fixed-size record per type. Records are packed little-endian byte images;
// each starts with its header preset, so a built packet only fills its body.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace QELMP::Net {

static_assert(std::endian::native == std::endian::little,
              "packet records are copied as little-endian images");

inline constexpr std::uint32_t kPacketMagic = 0x504D4C51u;  // the bytes "QLMP"
inline constexpr std::uint16_t kProtocolVersion = 42;
inline constexpr std::size_t kPacketHeaderSize = 7;
// The type byte allows 1..66; clients may only send types up to 65.
inline constexpr std::uint8_t kHighestPacketType = 66;
inline constexpr std::uint8_t kHighestClientPacketType = 65;

// Channels of the game host.
inline constexpr std::uint8_t kChannelUnreliable = 0;  // movement relay, channel value 0
inline constexpr std::uint8_t kChannelReliable = 1;    // everything else
inline constexpr std::uint8_t kChannelCatalog = 2;     // resource catalog announcement only
inline constexpr std::size_t kGameChannelCount = 3;

// Client event packets are the one variable-length type.
inline constexpr std::size_t kClientEventMinLength = 27;
inline constexpr std::size_t kClientEventMaxLength = 65536;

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
        return PacketHeader{load_le<std::uint32_t>(bytes), load_le<std::uint16_t>(bytes + 4), bytes[6]};
    }
    void write(std::uint8_t* bytes) const {
        store_le(bytes, magic);
        store_le(bytes + 4, version);
        bytes[6] = type;
    }
};

// A fixed-length packet record: `Length` bytes, header preset to (magic, kProtocolVersion, Type),
// body zero.
// Field offsets count from the first byte of the packet and are checked at compile time.
template <std::uint8_t Type, std::size_t Length>
struct PacketRecord {
    static_assert(Length >= kPacketHeaderSize);
    static constexpr std::uint8_t kType = Type;
    static constexpr std::size_t kLength = Length;

    std::array<std::uint8_t, Length> bytes{};

    PacketRecord() { PacketHeader{kPacketMagic, kProtocolVersion, Type}.write(bytes.data()); }

    template <class T, std::size_t Offset>
    T read() const {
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

// Copies a received packet whose length the receive path has checked into its typed record.
// A shorter buffer leaves the rest of the record as preset; a longer one is cut.
template <class Record>
Record record_from(std::span<const std::uint8_t> received) {
    Record record;
    std::memcpy(record.data(), received.data(), received.size() < Record::kLength ? received.size() : Record::kLength);
    return record;
}

// The records of every fixed-length type. Their fields are read and written by the code of the
// feature each belongs to.
struct ClientHelloPacket : PacketRecord<1, 129> {};
struct JoinAcceptedPacket : PacketRecord<2, 31> {};
struct PlayerMovementPacket : PacketRecord<3, 67> {};
struct PlayerStreamInPacket : PacketRecord<4, 19> {};
struct PlayerStreamOutPacket : PacketRecord<5, 19> {};
struct InteractionStatePacket : PacketRecord<8, 92> {};
struct EquipmentStatePacket : PacketRecord<9, 36> {};
struct MeleeAttackPacket : PacketRecord<11, 31> {};
struct CombatHitPacket : PacketRecord<12, 78> {};
struct ClientSequenceReportPacket : PacketRecord<13, 55> {};
struct ProgressionRequestPacket : PacketRecord<14, 27> {
    // Flag 0..1 and a kind with an entry in its range (the progression code has the rules).
    bool valid() const;
};
struct ProgressionValuePacket : PacketRecord<15, 39> {};
struct ProgressionSnapshotPacket : PacketRecord<16, 521> {};
struct ResourceCatalogAnnouncePacket : PacketRecord<17, 344> {};
struct SpellEquipPacket : PacketRecord<19, 33> {};
struct SpellCastRequestPacket : PacketRecord<20, 82> {};
struct SpellCastStatePacket : PacketRecord<21, 96> {};
struct SpellAimPacket : PacketRecord<22, 69> {};
struct SpellProjectilePacket : PacketRecord<23, 65> {};
struct SpellProjectileUpdatePacket : PacketRecord<24, 47> {};
struct SpellProjectileRemovePacket : PacketRecord<25, 20> {};
struct SpellProjectileImpactPacket : PacketRecord<26, 73> {};
struct MagicStateSyncPacket : PacketRecord<27, 67> {};
struct SpellProjectileInputPacket : PacketRecord<28, 55> {};
struct ConsumableRequestPacket : PacketRecord<29, 40> {};
struct ConsumableResultPacket : PacketRecord<30, 56> {};
struct StreamResyncRequestPacket : PacketRecord<31, 23> {};
struct PlayerNamePacket : PacketRecord<32, 28> {};
struct AppearanceStatePacket : PacketRecord<33, 38> {
    // The name of the first field of a client request that fails its check, or empty; a
    // `last_sequence` of 0 means none was taken yet. The appearance code has the rules.
    std::string_view invalid_field(std::uint32_t sender_id, std::uint32_t last_sequence) const;
};
struct WorldObjectStateRequestPacket : PacketRecord<34, 33> {};
struct WorldObjectStatePacket : PacketRecord<35, 33> {};
struct PlayerLifeStatePacket : PacketRecord<36, 47> {};
struct RejectPacket : PacketRecord<37, 169> {};
struct WorldEnvironmentPacket : PacketRecord<38, 37> {};
struct WorldEnvironmentAckPacket : PacketRecord<39, 27> {};
struct RangedShotRequestPacket : PacketRecord<40, 77> {};
struct RangedActorStatePacket : PacketRecord<41, 91> {};
struct RangedAimPacket : PacketRecord<42, 63> {};
struct RangedProjectilePacket : PacketRecord<43, 87> {};
struct RangedProjectileUpdatePacket : PacketRecord<44, 47> {};
struct RangedProjectileRemovePacket : PacketRecord<45, 20> {};
struct RangedProjectileImpactPacket : PacketRecord<46, 79> {};
struct RangedProjectileInputPacket : PacketRecord<47, 55> {};
struct RangedWeaponStatePacket : PacketRecord<48, 95> {};
struct WorldItemDropPacket : PacketRecord<49, 63> {};
struct WorldItemPickupPacket : PacketRecord<50, 35> {};
struct MonsterStatePacket : PacketRecord<51, 81> {};
struct MonsterHitPacket : PacketRecord<52, 51> {};
struct PlayerSkinPacket : PacketRecord<53, 27> {};
struct PlayerBodyPacket : PacketRecord<54, 28> {};
struct VoiceTicketPacket : PacketRecord<55, 63> {};
struct PlayerVoiceStatePacket : PacketRecord<56, 39> {};
struct NameplateStatePacket : PacketRecord<57, 118> {};
struct DeviceChallengePacket : PacketRecord<58, 84> {};
struct DeviceProofPacket : PacketRecord<59, 111> {};
struct MonsterNameplatePacket : PacketRecord<60, 122> {};
struct WorldItemDropRequestPacket : PacketRecord<61, 35> {};
struct PositionControlAckPacket : PacketRecord<62, 31> {};
struct ActionStatePacket : PacketRecord<63, 31> {};
struct PlayerCustomizationStatePacket : PacketRecord<64, 31> {};
struct MechanismRequestPacket : PacketRecord<65, 52> {};
struct MechanismStatePacket : PacketRecord<66, 86> {};

// How the server sends a type.
enum class SendChannel : std::uint8_t {
    None,        // never sent by the server
    Reliable,    // channel 1, reliable
    Catalog,     // channel 2, reliable
    Movement,    // channel 0 unreliable from the relay; channel 1 at stream-in; NPC movement 0 or 1
    Result,      // the channel value of the magic, ranged or consumable result record
    Caller,      // the channel value that the caller of the monster senders passes
};

struct PacketTypeInfo {
    std::uint8_t type = 0;
    std::string_view name;           // empty for unused types
    bool from_client = false;        // the receive path accepts it from clients
    bool to_client = false;
    std::uint32_t min_length = 0;    // exact length, header included; a range only for type 18
    std::uint32_t max_length = 0;
    SendChannel channel = SendChannel::None;
    bool transition_drop = false;    // dropped while a dimension transition is pending
    bool alive_only = false;         // handled only while the sender is alive
    bool pending_only = false;       // handshake packets of sessions not yet joined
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

inline constexpr std::size_t kRejectMessageOffset = 8;
inline constexpr std::size_t kRejectMessageMaxBytes = 160;

// The 169-byte reject: the reason at byte 7, the first 160 bytes of the message at most from
// byte 8, zeros to the end (so the text always ends with a zero byte).
RejectPacket make_reject_packet(std::uint8_t reason, std::string_view message);

}  // namespace QELMP::Net
