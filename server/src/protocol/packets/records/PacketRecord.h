#pragma once
// Game packets: the 7-byte header, the packet-type table (exact lengths, directions, channels,
// gates) and one fixed-size record per type. Records are packed little-endian byte images;
// each starts with its header preset, so a built packet only fills its body, field by name.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace QELMP::Net {

static_assert(std::endian::native == std::endian::little, "packet records are copied as little-endian images");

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

// One field of a packet record: its value type and its offset from the first byte of the packet.
// A record declares each field once, by name (`static constexpr Field<float, 23> x{};`), and code
// reads and writes it by that name (`snapshot.get(PlayerMovementPacket::x)`). The field carries its
// record's type and length, so a field of another record does not compile, and its range is
// checked where it is declared.
template <std::uint8_t Type, std::size_t Length, class T, std::size_t Offset>
struct PacketField {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(Offset >= kPacketHeaderSize, "field inside the header");
    static_assert(Offset + sizeof(T) <= Length, "field beyond the packet");
    using value_type = T;
    static constexpr std::size_t offset = Offset;
    static constexpr std::size_t size = sizeof(T);
};

// A run of raw bytes (text, keys, proofs) inside a record, reached as a fixed-size span.
template <std::uint8_t Type, std::size_t Length, std::size_t Offset, std::size_t Size>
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

// A fixed-length packet record: `Length` bytes, header preset to (magic, kProtocolVersion, Type),
// body zero. Its fields are declared by the record that derives from it.
template <std::uint8_t Type, std::size_t Length>
struct PacketRecord {
    static_assert(Length >= kPacketHeaderSize);
    static constexpr std::uint8_t kType = Type;
    static constexpr std::size_t kLength = Length;

    template <class T, std::size_t Offset>
    using Field = PacketField<Type, Length, T, Offset>;
    template <std::size_t Offset, std::size_t Size>
    using Bytes = PacketBytes<Type, Length, Offset, Size>;

    std::array<std::uint8_t, Length> bytes{};

    PacketRecord() { PacketHeader{kPacketMagic, kProtocolVersion, Type}.write(bytes.data()); }

    template <class T, std::size_t Offset>
    T get(Field<T, Offset>) const {
        return load_le<T>(bytes.data() + Offset);
    }
    template <class T, std::size_t Offset>
    void set(Field<T, Offset>, std::type_identity_t<T> value) {
        store_le<T>(bytes.data() + Offset, value);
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
    std::span<std::uint8_t, Size> span(Bytes<Offset, Size>) {
        return std::span<std::uint8_t, Size>(bytes.data() + Offset, Size);
    }
    template <std::size_t Offset, std::size_t Size>
    std::span<const std::uint8_t, Size> span(Bytes<Offset, Size>) const {
        return std::span<const std::uint8_t, Size>(bytes.data() + Offset, Size);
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

// The records of every fixed-length type with their fields, named as the wire layout names them;
// bytes a record leaves undeclared are reserved or not read. The code of the feature each record
// belongs to gives the fields their meaning.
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
struct PlayerMovementPacket : PacketRecord<3, 67> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> time_ms{};
    static constexpr Field<float, 23> x{};
    static constexpr Field<float, 27> y{};
    static constexpr Field<float, 31> z{};
    static constexpr Field<float, 35> pitch{};
    static constexpr Field<float, 39> yaw{};
    static constexpr Field<float, 43> roll{};
    static constexpr Field<float, 47> velocity_x{};
    static constexpr Field<float, 51> velocity_y{};
    static constexpr Field<float, 55> velocity_z{};
    static constexpr Field<float, 59> speed{};
    static constexpr Field<std::uint8_t, 63> movement_mode{};
    static constexpr Field<std::uint8_t, 64> extra_state{};
    static constexpr Field<std::uint16_t, 65> flags{};
    static constexpr PacketVec3 position{x, y, z};
    static constexpr PacketVec3 rotation{pitch, yaw, roll};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(player_id, sequence, time_ms, x, y, z, pitch, yaw, roll, velocity_x, velocity_y,
                                  velocity_z, speed, movement_mode, extra_state, flags));
};
struct PlayerStreamInPacket : PacketRecord<4, 19> {
    static constexpr Field<std::uint32_t, 7> entity_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static_assert(fields_disjoint(entity_id, server_time_ms));
};
struct PlayerStreamOutPacket : PacketRecord<5, 19> {
    static constexpr Field<std::uint32_t, 7> entity_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static_assert(fields_disjoint(entity_id, server_time_ms));
};
struct InteractionStatePacket : PacketRecord<8, 92> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> start_time_ms{};
    static constexpr Field<std::uint32_t, 31> duration_ms{};
    static constexpr Field<std::uint8_t, 35> kind{};
    static constexpr Field<std::uint8_t, 36> state{};
    static constexpr Field<std::uint8_t, 37> sub_kind{};
    static constexpr Field<std::uint8_t, 38> sub_mode{};
    static constexpr Field<std::uint8_t, 39> aux{};
    static constexpr Field<std::uint8_t, 40> action_code{};
    static constexpr Field<std::uint16_t, 41> flags{};
    static constexpr Field<std::uint32_t, 43> item_id{};
    static constexpr Field<std::uint32_t, 47> animation_id{};
    static constexpr Field<std::uint32_t, 51> category{};
    static constexpr Field<float, 55> factor{};
    static constexpr Field<std::uint32_t, 59> reference{};
    static constexpr Field<float, 63> vector_x{};
    static constexpr Field<float, 67> vector_y{};
    static constexpr Field<float, 71> vector_z{};
    static constexpr Field<std::uint64_t, 75> montage_start_ms{};
    static constexpr Field<float, 83> montage_position_s{};
    static constexpr Field<float, 87> play_rate{};
    static constexpr Field<std::uint8_t, 91> timing_valid{};
    static_assert(fields_disjoint(player_id, sequence, client_value, start_time_ms, duration_ms, kind, state, sub_kind,
                                  sub_mode, aux, action_code, flags, item_id, animation_id, category, factor, reference,
                                  vector_x, vector_y, vector_z, montage_start_ms, montage_position_s, play_rate,
                                  timing_valid));
};
struct EquipmentStatePacket : PacketRecord<9, 36> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> weapon_kind{};
    static constexpr Field<std::uint8_t, 24> equipped_kind{};
    static constexpr Field<std::uint8_t, 25> option{};
    static constexpr Field<std::uint16_t, 26> flags{};
    static constexpr Field<std::uint32_t, 28> item_id{};
    static constexpr Field<float, 32> kind_value{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, weapon_kind, equipped_kind, option, flags,
                                  item_id, kind_value));
};
struct MeleeAttackPacket : PacketRecord<11, 31> {
    static constexpr Field<std::uint32_t, 7> attacker_id{};
    static constexpr Field<std::uint32_t, 11> target_id{};
    static constexpr Field<std::uint32_t, 15> attack_sequence{};
    static constexpr Field<std::uint32_t, 19> swing_sequence{};
    static_assert(fields_disjoint(attacker_id, target_id, attack_sequence, swing_sequence));
};
struct CombatHitPacket : PacketRecord<12, 78> {
    static constexpr Field<std::uint32_t, 7> attacker_id{};
    static constexpr Field<std::uint32_t, 11> target_id{};
    static constexpr Field<std::uint32_t, 15> attack_sequence{};
    static constexpr Field<std::uint32_t, 19> swing_sequence{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint8_t, 31> result{};
    static constexpr Field<float, 32> damage{};
    static constexpr Field<float, 36> health{};
    static constexpr Field<float, 40> max_health{};
    static constexpr Field<std::uint16_t, 44> flags{};
    static constexpr Field<std::uint8_t, 46> reaction{};
    static constexpr Field<std::uint8_t, 47> hit_side{};
    static constexpr Field<std::uint8_t, 48> impact{};
    static constexpr Field<std::uint8_t, 49> variant{};
    static constexpr Field<std::uint32_t, 50> stagger_ms{};
    static constexpr Field<float, 54> position_x{};
    static constexpr Field<float, 58> position_y{};
    static constexpr Field<float, 62> height{};
    static constexpr Field<float, 66> direction_x{};
    static constexpr Field<float, 70> direction_y{};
    static constexpr Field<float, 74> knockback{};
    static_assert(fields_disjoint(attacker_id, target_id, attack_sequence, swing_sequence, server_time_ms, result,
                                  damage, health, max_health, flags, reaction, hit_side, impact, variant, stagger_ms,
                                  position_x, position_y, height, direction_x, direction_y, knockback));
};
struct ClientSequenceReportPacket : PacketRecord<13, 55> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<float, 23> health{};
    static constexpr Field<float, 27> max_health{};
    static constexpr Field<float, 31> damage_factor{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, health, max_health, damage_factor));
};
struct ProgressionRequestPacket : PacketRecord<14, 27> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint16_t, 19> entry{};
    static constexpr Field<std::uint8_t, 21> kind{};
    static constexpr Field<std::uint8_t, 22> flag{};
    static constexpr Field<float, 23> value{};
    static_assert(fields_disjoint(player_id, sequence, entry, kind, flag, value));
    // Flag 0..1 and a kind with an entry in its range (the progression code has the rules).
    bool valid() const;
};
struct ProgressionValuePacket : PacketRecord<15, 39> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint32_t, 15> snapshot_revision{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint16_t, 27> index{};
    static constexpr Field<std::uint8_t, 29> kind{};
    static constexpr Field<std::uint8_t, 30> flags{};
    static constexpr Field<float, 31> value{};
    static constexpr Field<float, 35> value_again{};
    static_assert(fields_disjoint(player_id, sequence, snapshot_revision, server_time_ms, index, kind, flags, value,
                                  value_again));
};
struct ProgressionSnapshotPacket : PacketRecord<16, 521> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> stat_present{};
    static constexpr Bytes<31, 236> stats{};
    static constexpr Field<std::uint64_t, 267> talent_flags_low{};   // talents 0..63
    static constexpr Field<std::uint64_t, 275> talent_flags_high{};  // talents 64..70
    static constexpr Field<std::uint8_t, 283> guild{};
    static constexpr Field<std::uint8_t, 284> catalog{};
    static constexpr Bytes<285, 236> base_stats{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, stat_present, stats, talent_flags_low,
                                  talent_flags_high, guild, catalog, base_stats));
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
struct SpellEquipPacket : PacketRecord<19, 33> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> time_ms{};
    static constexpr Field<std::uint16_t, 23> spell_id{};
    static constexpr Field<std::uint8_t, 25> level{};
    static constexpr Field<std::uint8_t, 26> extra{};
    static constexpr Field<std::uint16_t, 27> flags{};
    static constexpr Field<std::uint32_t, 29> catalog_hash{};
    static_assert(fields_disjoint(actor_id, sequence, time_ms, spell_id, level, extra, flags, catalog_hash));
};
struct SpellCastRequestPacket : PacketRecord<20, 82> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> cast_id{};
    static constexpr Field<std::uint32_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 19> client_value{};
    static constexpr Field<std::uint16_t, 27> spell_id{};
    static constexpr Field<std::uint8_t, 29> phase{};
    static constexpr Field<std::uint8_t, 30> target_kind{};
    static constexpr Field<std::uint8_t, 31> level{};
    static constexpr Field<std::uint16_t, 32> flags{};
    static constexpr Field<std::uint32_t, 34> catalog_hash{};
    static constexpr Field<std::uint32_t, 38> target_actor_id{};
    static constexpr Field<float, 42> origin_x{};
    static constexpr Field<float, 46> origin_y{};
    static constexpr Field<float, 50> origin_z{};
    static constexpr Field<float, 54> direction_x{};
    static constexpr Field<float, 58> direction_y{};
    static constexpr Field<float, 62> direction_z{};
    static constexpr Field<float, 66> aim_x{};
    static constexpr Field<float, 70> aim_y{};
    static constexpr Field<float, 74> aim_z{};
    static constexpr Field<float, 78> charge{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static constexpr PacketVec3 aim{aim_x, aim_y, aim_z};
    static_assert(fields_disjoint(actor_id, cast_id, sequence, client_value, spell_id, phase, target_kind, level, flags,
                                  catalog_hash, target_actor_id, origin_x, origin_y, origin_z, direction_x, direction_y,
                                  direction_z, aim_x, aim_y, aim_z, charge));
};
struct SpellCastStatePacket : PacketRecord<21, 96> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> cast_id{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> phase_start_ms{};
    static constexpr Field<std::uint32_t, 31> phase_duration_ms{};
    static constexpr Field<std::uint16_t, 35> spell_id{};
    static constexpr Field<std::uint8_t, 37> phase{};
    static constexpr Field<std::uint8_t, 38> status{};
    static constexpr Field<std::uint8_t, 39> reason{};
    static constexpr Field<std::uint8_t, 40> target_kind{};
    static constexpr Field<std::uint8_t, 41> level{};
    static constexpr Field<std::uint16_t, 42> flags{};
    static constexpr Field<std::uint32_t, 44> target_actor_id{};
    static constexpr Field<float, 48> mana{};
    static constexpr Field<float, 52> max_mana{};
    static constexpr Field<float, 56> origin_x{};
    static constexpr Field<float, 60> origin_y{};
    static constexpr Field<float, 64> origin_z{};
    static constexpr Field<float, 68> direction_x{};
    static constexpr Field<float, 72> direction_y{};
    static constexpr Field<float, 76> direction_z{};
    static constexpr Field<float, 80> aim_x{};
    static constexpr Field<float, 84> aim_y{};
    static constexpr Field<float, 88> aim_z{};
    static constexpr Field<float, 92> charge{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static constexpr PacketVec3 aim{aim_x, aim_y, aim_z};
    static_assert(fields_disjoint(actor_id, cast_id, server_time_ms, phase_start_ms, phase_duration_ms, spell_id, phase,
                                  status, reason, target_kind, level, flags, target_actor_id, mana, max_mana, origin_x,
                                  origin_y, origin_z, direction_x, direction_y, direction_z, aim_x, aim_y, aim_z,
                                  charge));
};
struct SpellAimPacket : PacketRecord<22, 69> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> cast_id{};
    static constexpr Field<std::uint32_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 19> client_value{};
    static constexpr Field<std::uint32_t, 27> target_actor_id{};
    static constexpr Field<float, 31> origin_x{};
    static constexpr Field<float, 35> origin_y{};
    static constexpr Field<float, 39> origin_z{};
    static constexpr Field<float, 43> direction_x{};
    static constexpr Field<float, 47> direction_y{};
    static constexpr Field<float, 51> direction_z{};
    static constexpr Field<float, 55> aim_x{};
    static constexpr Field<float, 59> aim_y{};
    static constexpr Field<float, 63> aim_z{};
    static constexpr Field<std::uint16_t, 67> flags{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static constexpr PacketVec3 aim{aim_x, aim_y, aim_z};
    static_assert(fields_disjoint(actor_id, cast_id, sequence, client_value, target_actor_id, origin_x, origin_y,
                                  origin_z, direction_x, direction_y, direction_z, aim_x, aim_y, aim_z, flags));
};
struct SpellProjectilePacket : PacketRecord<23, 65> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    static constexpr Field<std::uint32_t, 15> cast_id{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint16_t, 27> spell_id{};
    static constexpr Field<std::uint8_t, 29> level{};
    static constexpr Field<std::uint8_t, 30> damage_type{};
    static constexpr Field<std::uint16_t, 31> flags{};
    static constexpr Field<float, 33> position_x{};
    static constexpr Field<float, 37> position_y{};
    static constexpr Field<float, 41> position_z{};
    static constexpr Field<float, 45> velocity_x{};
    static constexpr Field<float, 49> velocity_y{};
    static constexpr Field<float, 53> velocity_z{};
    static constexpr Field<float, 57> radius{};
    static constexpr Field<float, 61> expires_in_s{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(projectile_id, owner_id, cast_id, server_time_ms, spell_id, level, damage_type, flags,
                                  position_x, position_y, position_z, velocity_x, velocity_y, velocity_z, radius,
                                  expires_in_s));
};
struct SpellProjectileUpdatePacket : PacketRecord<24, 47> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> update_sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<float, 23> position_x{};
    static constexpr Field<float, 27> position_y{};
    static constexpr Field<float, 31> position_z{};
    static constexpr Field<float, 35> velocity_x{};
    static constexpr Field<float, 39> velocity_y{};
    static constexpr Field<float, 43> velocity_z{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(projectile_id, update_sequence, server_time_ms, position_x, position_y, position_z,
                                  velocity_x, velocity_y, velocity_z));
};
struct SpellProjectileRemovePacket : PacketRecord<25, 20> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static constexpr Field<std::uint8_t, 19> reason{};
    static_assert(fields_disjoint(projectile_id, server_time_ms, reason));
};
struct SpellProjectileImpactPacket : PacketRecord<26, 73> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    static constexpr Field<std::uint32_t, 15> hit_actor_id{};
    static constexpr Field<std::uint32_t, 19> cast_id{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint16_t, 31> spell_id{};
    static constexpr Field<std::uint8_t, 33> damage_type{};
    static constexpr Field<std::uint8_t, 34> impact_kind{};
    static constexpr Field<std::uint16_t, 35> flags{};
    static constexpr Field<float, 37> position_x{};
    static constexpr Field<float, 41> position_y{};
    static constexpr Field<float, 45> position_z{};
    static constexpr Field<float, 49> vector_x{};
    static constexpr Field<float, 53> vector_y{};
    static constexpr Field<float, 57> vector_z{};
    static constexpr Field<float, 61> damage{};
    static constexpr Field<float, 65> health{};
    static constexpr Field<float, 69> max_health{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 vector{vector_x, vector_y, vector_z};
    static_assert(fields_disjoint(projectile_id, owner_id, hit_actor_id, cast_id, server_time_ms, spell_id, damage_type,
                                  impact_kind, flags, position_x, position_y, position_z, vector_x, vector_y, vector_z,
                                  damage, health, max_health));
};
struct MagicStateSyncPacket : PacketRecord<27, 67> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> active_cast_id{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> phase_start_ms{};
    static constexpr Field<std::uint64_t, 31> phase_end_ms{};
    static constexpr Field<std::uint64_t, 39> cooldown_end_ms{};
    static constexpr Field<std::uint16_t, 47> equipped_spell_id{};
    static constexpr Field<std::uint16_t, 49> cast_spell_id{};
    static constexpr Field<std::uint8_t, 51> cast_phase{};
    static constexpr Field<std::uint8_t, 52> equipped_level{};
    static constexpr Field<std::uint16_t, 53> flags{};
    static constexpr Field<std::uint32_t, 55> catalog_hash{};
    static constexpr Field<float, 59> mana{};
    static constexpr Field<float, 63> max_mana{};
    static_assert(fields_disjoint(actor_id, active_cast_id, server_time_ms, phase_start_ms, phase_end_ms,
                                  cooldown_end_ms, equipped_spell_id, cast_spell_id, cast_phase, equipped_level, flags,
                                  catalog_hash, mana, max_mana));
};
struct SpellProjectileInputPacket : PacketRecord<28, 55> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint32_t, 15> projectile_id{};
    static constexpr Field<std::uint32_t, 19> cast_id{};
    static constexpr Field<std::uint64_t, 23> client_value{};
    static constexpr Field<float, 31> impact_x{};
    static constexpr Field<float, 35> impact_y{};
    static constexpr Field<float, 39> impact_z{};
    static constexpr Field<float, 43> normal_x{};
    static constexpr Field<float, 47> normal_y{};
    static constexpr Field<float, 51> normal_z{};
    static constexpr PacketVec3 impact{impact_x, impact_y, impact_z};
    static constexpr PacketVec3 normal{normal_x, normal_y, normal_z};
    static_assert(fields_disjoint(actor_id, sequence, projectile_id, cast_id, client_value, impact_x, impact_y,
                                  impact_z, normal_x, normal_y, normal_z));
};
struct ConsumableRequestPacket : PacketRecord<29, 40> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint32_t, 23> item_id{};
    static constexpr Field<std::uint8_t, 27> category{};
    // Three values the server only checks to be finite and compares between repeats.
    static constexpr Field<float, 28> value_a{};
    static constexpr Field<float, 32> value_b{};
    static constexpr Field<float, 36> value_c{};
    static_assert(fields_disjoint(player_id, sequence, client_value, item_id, category, value_a, value_b, value_c));
};
struct ConsumableResultPacket : PacketRecord<30, 56> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint32_t, 23> item_id{};
    static constexpr Field<std::uint8_t, 27> category{};
    static constexpr Field<std::uint8_t, 28> status{};
    static constexpr Field<std::uint8_t, 29> result{};
    static constexpr Field<std::uint16_t, 30> remaining_count{};
    static constexpr Field<float, 32> health{};
    static constexpr Field<float, 36> max_health{};
    // The last two of the four values of the player's health query.
    static constexpr Field<float, 40> health_extra_a{};
    static constexpr Field<float, 44> health_extra_b{};
    static constexpr Field<float, 48> health_change{};
    static constexpr Field<float, 52> mana_change{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, item_id, category, status, result,
                                  remaining_count, health, max_health, health_change, mana_change));
};
struct StreamResyncRequestPacket : PacketRecord<31, 23> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static_assert(fields_disjoint(player_id, sequence));
};
struct PlayerNamePacket : PacketRecord<32, 28> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Bytes<11, 17> name{};
    static_assert(fields_disjoint(player_id, name));
};
struct AppearanceStatePacket : PacketRecord<33, 38> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> armor_index{};
    static constexpr Field<std::uint8_t, 24> flags{};
    static constexpr Field<std::uint16_t, 25> catalog{};
    static constexpr Field<std::uint32_t, 27> revision{};
    static constexpr Field<std::uint32_t, 31> client_ack{};
    static constexpr Bytes<35, 3> upgrade_slots{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, armor_index, flags, catalog, revision,
                                  client_ack, upgrade_slots));
    // The name of the first field of a client request that fails its check, or empty; a
    // `last_sequence` of 0 means none was taken yet. The appearance code has the rules.
    std::string_view invalid_field(std::uint32_t sender_id, std::uint32_t last_sequence) const;
};
struct WorldObjectStateRequestPacket : PacketRecord<34, 33> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint8_t, 31> object_type{};
    static constexpr Field<std::uint8_t, 32> state{};
    static_assert(fields_disjoint(player_id, sequence, client_value, object_id, object_type, state));
};
struct WorldObjectStatePacket : PacketRecord<35, 33> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint8_t, 31> object_type{};
    static constexpr Field<std::uint8_t, 32> state{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, object_id, object_type, state));
};
struct PlayerLifeStatePacket : PacketRecord<36, 47> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> revive_deadline_ms{};
    static constexpr Field<float, 31> health{};
    static constexpr Field<float, 35> revive_health{};
    static constexpr Field<std::uint8_t, 39> state{};
    static constexpr Field<std::uint8_t, 40> cause{};
    static constexpr Field<std::uint16_t, 41> reserved{};
    static constexpr Field<std::uint32_t, 43> source_id{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, revive_deadline_ms, health, revive_health, state,
                                  cause, reserved, source_id));
};
struct RejectPacket : PacketRecord<37, 169> {
    static constexpr Field<std::uint8_t, 7> reason{};
    static constexpr Bytes<8, 161> message{};
    static_assert(fields_disjoint(reason, message));
};
struct WorldEnvironmentPacket : PacketRecord<38, 37> {
    static constexpr Field<std::uint32_t, 7> revision{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static constexpr Field<std::uint32_t, 19> day{};
    static constexpr Field<std::uint16_t, 23> minute_of_day{};
    static constexpr Field<std::uint32_t, 25> ms_per_game_minute{};
    static constexpr Field<std::uint32_t, 29> weather_transition_ms{};
    static constexpr Field<std::uint8_t, 33> weather_id{};
    static constexpr Field<std::uint8_t, 34> flags{};
    static constexpr Field<std::uint16_t, 35> minute_progress{};
    static_assert(fields_disjoint(revision, server_time_ms, day, minute_of_day, ms_per_game_minute,
                                  weather_transition_ms, weather_id, flags, minute_progress));
};
struct WorldEnvironmentAckPacket : PacketRecord<39, 27> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> client_stamp{};
    static constexpr Field<std::uint8_t, 23> weather_id{};
    static constexpr Field<std::uint8_t, 24> confirmation_flags{};
    static constexpr Field<std::uint16_t, 25> minute_of_day{};
    static_assert(fields_disjoint(player_id, revision, client_stamp, weather_id, confirmation_flags, minute_of_day));
};
struct RangedShotRequestPacket : PacketRecord<40, 77> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> shot_id{};
    static constexpr Field<std::uint32_t, 19> sequence{};
    static constexpr Field<std::uint64_t, 23> client_value{};
    static constexpr Field<std::uint8_t, 31> weapon_mode{};
    static constexpr Field<std::uint8_t, 32> request_kind{};
    static constexpr Field<std::uint8_t, 33> npc_tier{};  // not read from clients; NPC shots carry their tier
    static constexpr Field<std::uint16_t, 35> flags{};
    static constexpr Field<std::uint32_t, 37> weapon_item_id{};
    static constexpr Field<std::uint32_t, 45> aim_target_id{};
    static constexpr Field<float, 49> origin_x{};
    static constexpr Field<float, 53> origin_y{};
    static constexpr Field<float, 57> origin_z{};
    static constexpr Field<float, 61> direction_x{};
    static constexpr Field<float, 65> direction_y{};
    static constexpr Field<float, 69> direction_z{};
    static constexpr Field<float, 73> draw_strength{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static_assert(fields_disjoint(actor_id, draw_id, shot_id, sequence, client_value, weapon_mode, request_kind,
                                  npc_tier, flags, weapon_item_id, aim_target_id, origin_x, origin_y, origin_z,
                                  direction_x, direction_y, direction_z, draw_strength));
};
struct RangedActorStatePacket : PacketRecord<41, 91> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> shot_id{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint64_t, 27> state_start_ms{};
    static constexpr Field<std::uint32_t, 35> state_duration_ms{};
    static constexpr Field<std::uint8_t, 39> weapon_mode{};
    static constexpr Field<std::uint8_t, 40> draw_state{};
    static constexpr Field<std::uint8_t, 41> status{};
    static constexpr Field<std::uint8_t, 42> reason{};
    static constexpr Field<std::uint8_t, 43> talent_level{};
    static constexpr Field<std::uint16_t, 45> flags{};
    static constexpr Field<std::uint32_t, 47> weapon_item_id{};
    static constexpr Field<std::uint32_t, 51> ammunition_item_id{};
    static constexpr Field<std::uint32_t, 55> aim_target_id{};
    static constexpr Field<std::uint16_t, 59> ammunition_count{};
    static constexpr Field<float, 63> origin_x{};
    static constexpr Field<float, 67> origin_y{};
    static constexpr Field<float, 71> origin_z{};
    static constexpr Field<float, 75> direction_x{};
    static constexpr Field<float, 79> direction_y{};
    static constexpr Field<float, 83> direction_z{};
    static constexpr Field<float, 87> draw_strength{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static_assert(fields_disjoint(actor_id, draw_id, shot_id, server_time_ms, state_start_ms, state_duration_ms,
                                  weapon_mode, draw_state, status, reason, talent_level, flags, weapon_item_id,
                                  ammunition_item_id, aim_target_id, ammunition_count, origin_x, origin_y, origin_z,
                                  direction_x, direction_y, direction_z, draw_strength));
};
struct RangedAimPacket : PacketRecord<42, 63> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 19> client_value{};
    static constexpr Field<std::uint32_t, 27> aim_target_id{};
    static constexpr Field<float, 31> origin_x{};
    static constexpr Field<float, 35> origin_y{};
    static constexpr Field<float, 39> origin_z{};
    static constexpr Field<float, 43> direction_x{};
    static constexpr Field<float, 47> direction_y{};
    static constexpr Field<float, 51> direction_z{};
    static constexpr Field<float, 55> draw_strength{};
    static constexpr Field<std::uint16_t, 59> flags{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static_assert(fields_disjoint(actor_id, draw_id, sequence, client_value, aim_target_id, origin_x, origin_y,
                                  origin_z, direction_x, direction_y, direction_z, draw_strength, flags));
};
struct RangedProjectilePacket : PacketRecord<43, 87> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    static constexpr Field<std::uint32_t, 15> draw_id{};
    static constexpr Field<std::uint32_t, 19> shot_id{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint8_t, 31> weapon_mode{};
    static constexpr Field<std::uint8_t, 32> talent_level{};
    static constexpr Field<std::uint16_t, 33> flags{};
    static constexpr Field<std::uint32_t, 35> weapon_item_id{};
    static constexpr Field<std::uint32_t, 39> ammunition_item_id{};
    static constexpr Field<float, 43> position_x{};
    static constexpr Field<float, 47> position_y{};
    static constexpr Field<float, 51> position_z{};
    static constexpr Field<float, 55> velocity_x{};
    static constexpr Field<float, 59> velocity_y{};
    static constexpr Field<float, 63> velocity_z{};
    static constexpr Field<float, 67> gravity{};
    static constexpr Field<float, 71> radius{};
    static constexpr Field<float, 75> expires_in_s{};
    static constexpr Field<float, 79> damage{};
    static constexpr Field<std::uint32_t, 83> seed{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(projectile_id, owner_id, draw_id, shot_id, server_time_ms, weapon_mode, talent_level,
                                  flags, weapon_item_id, ammunition_item_id, position_x, position_y, position_z,
                                  velocity_x, velocity_y, velocity_z, gravity, radius, expires_in_s, damage, seed));
};
struct RangedProjectileUpdatePacket : PacketRecord<44, 47> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> update_sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<float, 23> position_x{};
    static constexpr Field<float, 27> position_y{};
    static constexpr Field<float, 31> position_z{};
    static constexpr Field<float, 35> velocity_x{};
    static constexpr Field<float, 39> velocity_y{};
    static constexpr Field<float, 43> velocity_z{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(projectile_id, update_sequence, server_time_ms, position_x, position_y, position_z,
                                  velocity_x, velocity_y, velocity_z));
};
struct RangedProjectileRemovePacket : PacketRecord<45, 20> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static constexpr Field<std::uint8_t, 19> reason{};
    static_assert(fields_disjoint(projectile_id, server_time_ms, reason));
};
struct RangedProjectileImpactPacket : PacketRecord<46, 79> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    static constexpr Field<std::uint32_t, 15> hit_actor_id{};
    static constexpr Field<std::uint32_t, 19> shot_id{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint8_t, 31> weapon_mode{};
    static constexpr Field<std::uint8_t, 32> impact_kind{};
    static constexpr Field<std::uint8_t, 33> flags{};
    static constexpr Field<std::uint32_t, 35> weapon_item_id{};
    static constexpr Field<std::uint32_t, 39> ammunition_item_id{};
    static constexpr Field<float, 43> position_x{};
    static constexpr Field<float, 47> position_y{};
    static constexpr Field<float, 51> position_z{};
    static constexpr Field<float, 55> vector_x{};
    static constexpr Field<float, 59> vector_y{};
    static constexpr Field<float, 63> vector_z{};
    static constexpr Field<float, 67> damage{};
    static constexpr Field<float, 71> health{};
    static constexpr Field<float, 75> max_health{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 vector{vector_x, vector_y, vector_z};
    static_assert(fields_disjoint(projectile_id, owner_id, hit_actor_id, shot_id, server_time_ms, weapon_mode,
                                  impact_kind, flags, weapon_item_id, ammunition_item_id, position_x, position_y,
                                  position_z, vector_x, vector_y, vector_z, damage, health, max_health));
};
struct RangedProjectileInputPacket : PacketRecord<47, 55> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint32_t, 15> projectile_id{};
    static constexpr Field<std::uint32_t, 19> shot_id{};
    static constexpr Field<std::uint64_t, 23> client_value{};
    static constexpr Field<float, 31> impact_x{};
    static constexpr Field<float, 35> impact_y{};
    static constexpr Field<float, 39> impact_z{};
    static constexpr Field<float, 43> normal_x{};
    static constexpr Field<float, 47> normal_y{};
    static constexpr Field<float, 51> normal_z{};
    static constexpr PacketVec3 impact{impact_x, impact_y, impact_z};
    static constexpr PacketVec3 normal{normal_x, normal_y, normal_z};
    static_assert(fields_disjoint(actor_id, sequence, projectile_id, shot_id, client_value, impact_x, impact_y,
                                  impact_z, normal_x, normal_y, normal_z));
};
struct RangedWeaponStatePacket : PacketRecord<48, 95> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> shot_id{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint64_t, 27> state_start_ms{};
    static constexpr Field<std::uint64_t, 35> state_end_ms{};
    static constexpr Field<std::uint64_t, 43> next_shot_ms{};
    static constexpr Field<std::uint8_t, 51> weapon_mode{};
    static constexpr Field<std::uint8_t, 52> draw_state{};
    static constexpr Field<std::uint8_t, 53> talent_level{};
    static constexpr Field<std::uint16_t, 55> flags{};
    static constexpr Field<std::uint16_t, 57> ammunition_count{};
    static constexpr Field<std::uint32_t, 59> weapon_item_id{};
    static constexpr Field<std::uint32_t, 63> ammunition_item_id{};
    static constexpr Field<float, 67> origin_x{};
    static constexpr Field<float, 71> origin_y{};
    static constexpr Field<float, 75> origin_z{};
    static constexpr Field<float, 79> direction_x{};
    static constexpr Field<float, 83> direction_y{};
    static constexpr Field<float, 87> direction_z{};
    static constexpr Field<float, 91> draw_strength{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static_assert(fields_disjoint(actor_id, draw_id, shot_id, server_time_ms, state_start_ms, state_end_ms,
                                  next_shot_ms, weapon_mode, draw_state, talent_level, flags, ammunition_count,
                                  weapon_item_id, ammunition_item_id, origin_x, origin_y, origin_z, direction_x,
                                  direction_y, direction_z, draw_strength));
};
struct WorldItemDropPacket : PacketRecord<49, 63> {
    static constexpr Field<std::uint64_t, 7> drop_id{};
    static constexpr Field<std::uint32_t, 15> revision{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint32_t, 27> item_id{};
    static constexpr Field<std::uint32_t, 31> count{};
    static constexpr Field<std::uint32_t, 35> dropper_id{};
    static constexpr Field<std::uint32_t, 39> claimer_id{};
    static constexpr Field<float, 43> position_x{};
    static constexpr Field<float, 47> position_y{};
    static constexpr Field<float, 51> position_z{};
    static constexpr Field<float, 55> yaw{};
    static constexpr Field<std::uint16_t, 59> flags{};
    static constexpr Field<std::uint16_t, 61> reserved{};
    static_assert(fields_disjoint(drop_id, revision, server_time_ms, item_id, count, dropper_id, claimer_id, position_x,
                                  position_y, position_z, yaw, flags, reserved));
};
struct WorldItemPickupPacket : PacketRecord<50, 35> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> drop_id{};
    static constexpr Field<std::uint32_t, 31> drop_revision{};
    static_assert(fields_disjoint(player_id, sequence, client_value, drop_id, drop_revision));
};
struct MonsterStatePacket : PacketRecord<51, 81> {
    static constexpr Field<std::uint64_t, 7> monster_id{};
    static constexpr Field<std::uint32_t, 15> revision{};
    static constexpr Field<std::uint64_t, 19> change_time_ms{};
    static constexpr Field<std::uint16_t, 27> type_id{};
    static constexpr Field<std::uint8_t, 29> state{};
    static constexpr Field<std::uint8_t, 30> action_kind{};
    static constexpr Field<std::uint16_t, 31> flags{};
    static constexpr Field<std::uint32_t, 33> target_id{};
    static constexpr Field<std::uint32_t, 37> action_sequence{};
    static constexpr Field<std::uint32_t, 41> last_attacker_id{};
    static constexpr Field<float, 45> position_x{};
    static constexpr Field<float, 49> position_y{};
    static constexpr Field<float, 53> position_z{};
    static constexpr Field<float, 57> velocity_x{};
    static constexpr Field<float, 61> velocity_y{};
    static constexpr Field<float, 65> velocity_z{};
    static constexpr Field<float, 69> yaw{};
    static constexpr Field<float, 73> health{};
    static constexpr Field<float, 77> max_health{};
    static_assert(fields_disjoint(monster_id, revision, change_time_ms, type_id, state, action_kind, flags, target_id,
                                  action_sequence, last_attacker_id, position_x, position_y, position_z, velocity_x,
                                  velocity_y, velocity_z, yaw, health, max_health));
};
struct MonsterHitPacket : PacketRecord<52, 51> {
    static constexpr Field<std::uint32_t, 7> attacker_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> monster_id{};
    static constexpr Field<std::uint32_t, 31> swing_sequence{};
    static constexpr Field<std::uint8_t, 35> hit_kind{};
    static constexpr Field<std::uint8_t, 36> weapon_kind{};
    static constexpr Field<std::uint16_t, 37> reserved{};
    static_assert(fields_disjoint(attacker_id, sequence, client_value, monster_id, swing_sequence, hit_kind,
                                  weapon_kind, reserved));
};
struct PlayerSkinPacket : PacketRecord<53, 27> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> skin_index{};
    static constexpr Field<std::uint8_t, 24> reserved{};
    static constexpr Field<std::uint16_t, 25> format{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, skin_index, reserved, format));
};
struct PlayerBodyPacket : PacketRecord<54, 28> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> body_index{};
    static constexpr Field<std::uint8_t, 24> head_index{};
    static constexpr Field<std::uint8_t, 25> reserved{};
    static constexpr Field<std::uint16_t, 26> format{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, body_index, head_index, reserved, format));
};
struct VoiceTicketPacket : PacketRecord<55, 63> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint64_t, 11> ticket_id{};
    static constexpr Field<std::uint64_t, 19> expires_ms{};
    static constexpr Field<std::uint16_t, 27> relay_port{};
    static constexpr Field<std::uint16_t, 29> format{};
    static constexpr Bytes<31, 32> secret{};
    static_assert(fields_disjoint(player_id, ticket_id, expires_ms, relay_port, format, secret));
};
struct PlayerVoiceStatePacket : PacketRecord<56, 39> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> mode{};
    static constexpr Field<std::uint8_t, 24> range_preset{};
    static constexpr Field<std::uint16_t, 25> flags{};
    static constexpr Field<std::uint32_t, 27> channel{};
    static constexpr Field<float, 31> range{};
    static constexpr Field<float, 35> gain{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, mode, range_preset, flags, channel, range,
                                  gain));
};
struct NameplateStatePacket : PacketRecord<57, 118> {
    static constexpr Field<std::uint32_t, 7> target_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint16_t, 15> flags{};
    static constexpr Field<std::int32_t, 17> reserved_id{};
    static constexpr Bytes<21, 96> text{};
    static constexpr Field<std::uint8_t, 117> terminator{};
    static_assert(fields_disjoint(target_id, revision, flags, reserved_id, text, terminator));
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
struct MonsterNameplatePacket : PacketRecord<60, 122> {
    static constexpr Field<std::uint64_t, 7> monster_id{};
    static constexpr Field<std::uint32_t, 15> revision{};
    static constexpr Field<std::uint16_t, 19> flags{};
    static constexpr Field<std::uint32_t, 21> reserved_id{};
    static constexpr Bytes<25, 97> name{};
    static_assert(fields_disjoint(monster_id, revision, flags, reserved_id, name));
};
struct WorldItemDropRequestPacket : PacketRecord<61, 35> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint32_t, 23> item_id{};
    static constexpr Field<std::uint32_t, 27> count{};
    static constexpr Field<std::uint32_t, 31> held_count{};
    static_assert(fields_disjoint(player_id, sequence, client_value, item_id, count, held_count));
};
struct PositionControlAckPacket : PacketRecord<62, 31> {
    static constexpr Field<std::uint32_t, 7> command_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<float, 15> x{};
    static constexpr Field<float, 19> y{};
    static constexpr Field<float, 23> z{};
    static constexpr Field<float, 27> yaw{};
    static_assert(fields_disjoint(command_id, sequence, x, y, z, yaw));
};
struct ActionStatePacket : PacketRecord<63, 31> {
    static constexpr Field<std::uint32_t, 7> player_id{};  // the player or NPC
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint16_t, 23> action_kind{};
    static constexpr Field<std::uint16_t, 25> animation_index{};
    static constexpr Field<std::uint16_t, 27> blend_out_ms{};
    static constexpr Field<std::uint16_t, 29> action_flags{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, action_kind, animation_index, blend_out_ms,
                                  action_flags));
};
struct PlayerCustomizationStatePacket : PacketRecord<64, 31> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> set_flags{};
    static constexpr Field<std::uint8_t, 24> skin_red{};
    static constexpr Field<std::uint8_t, 25> skin_green{};
    static constexpr Field<std::uint8_t, 26> skin_blue{};
    static constexpr Field<std::uint16_t, 27> tattoo{};
    static constexpr Field<std::uint16_t, 29> format{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, set_flags, skin_red, skin_green, skin_blue,
                                  tattoo, format));
};
struct MechanismRequestPacket : PacketRecord<65, 52> {
    static constexpr Field<std::uint64_t, 7> mechanism_tag{};
    static constexpr Field<std::uint64_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint64_t, 31> seen_revision{};
    static constexpr Field<std::uint64_t, 39> linked_object_id{};
    static constexpr Field<std::uint8_t, 47> from_state{};
    static constexpr Field<std::uint8_t, 48> to_state{};
    static constexpr Field<std::uint8_t, 49> state_count{};
    static constexpr Field<std::uint8_t, 50> operation{};
    static constexpr Field<std::uint8_t, 51> mode{};
    static_assert(fields_disjoint(mechanism_tag, sequence, object_id, seen_revision, linked_object_id, from_state,
                                  to_state, state_count, operation, mode));
};
struct MechanismStatePacket : PacketRecord<66, 86> {
    static constexpr Field<std::uint64_t, 7> mechanism_tag{};
    static constexpr Field<std::uint64_t, 15> request_sequence{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint64_t, 31> revision{};
    static constexpr Field<std::uint64_t, 39> linked_object_id{};
    static constexpr Field<std::uint32_t, 47> requester_id{};
    static constexpr Field<std::uint32_t, 51> claimer_id{};
    static constexpr Field<std::uint8_t, 55> state{};
    static constexpr Field<std::uint8_t, 56> state_count{};
    static constexpr Field<std::uint8_t, 57> claim_in_progress{};
    static constexpr Field<std::uint8_t, 58> held{};
    static constexpr Field<std::uint64_t, 59> transition_revision{};
    static constexpr Field<std::uint64_t, 67> transition_start_ms{};
    static constexpr Field<std::uint64_t, 75> server_time_ms{};
    static constexpr Field<std::uint8_t, 83> transition_from_state{};
    static constexpr Field<std::uint8_t, 84> transition_mode{};
    static constexpr Field<std::uint8_t, 85> transition_recorded{};
    static_assert(fields_disjoint(mechanism_tag, request_sequence, object_id, revision, linked_object_id, requester_id,
                                  claimer_id, state, state_count, claim_in_progress, held, transition_revision,
                                  transition_start_ms, server_time_ms, transition_from_state, transition_mode,
                                  transition_recorded));
};

// How the server sends a type.
enum class SendChannel : std::uint8_t {
    None,      // never sent by the server
    Reliable,  // channel 1, reliable
    Catalog,   // channel 2, reliable
    Movement,  // channel 0 unreliable from the relay; channel 1 at stream-in; NPC movement 0 or 1
    Result,    // the channel value of the magic, ranged or consumable result record
    Caller,    // the channel value that the caller of the monster senders passes
};

struct PacketTypeInfo {
    std::uint8_t type = 0;
    std::string_view name;     // empty for unused types
    bool from_client = false;  // the receive path accepts it from clients
    bool to_client = false;
    std::uint32_t min_length = 0;  // exact length, header included; a range only for type 18
    std::uint32_t max_length = 0;
    SendChannel channel = SendChannel::None;
    bool transition_drop = false;  // dropped while a dimension transition is pending
    bool alive_only = false;       // handled only while the sender is alive
    bool pending_only = false;     // handshake packets of sessions not yet joined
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

inline constexpr std::size_t kRejectMessageOffset = RejectPacket::message.offset;
inline constexpr std::size_t kRejectMessageMaxBytes = 160;

// The 169-byte reject: the reason at byte 7, the first 160 bytes of the message at most from
// byte 8, zeros to the end (so the text always ends with a zero byte).
RejectPacket make_reject_packet(std::uint8_t reason, std::string_view message);

}  // namespace QELMP::Net
