/*
 * Pins the wire format of the packets by comparing the type table, the length check, the packet
 * records and the reject builder with each other and with literal numbers. A layout change
 * therefore has to be made here as well as in the protocol headers. The rules about which field
 * fits which record are static assertions, so breaking one stops the build instead of failing a
 * test. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "protocol/packets/Packets.h"

namespace QELMP::Net {
namespace {

// Collects the rows marked from_client and compares whole maps, so a missing type, an extra one
// and a changed length all fail. Each pair is the minimum and maximum length; they differ only for
// type 18, which may have 27 to 65536 bytes.
TEST(PacketTable, ClientTypesAndTheirExactLengths) {
    const std::map<int, std::pair<std::uint32_t, std::uint32_t>> expected = {
        {1, {129, 129}},  {3, {67, 67}},     {8, {92, 92}},  {9, {36, 36}},  {11, {31, 31}}, {13, {55, 55}},
        {14, {27, 27}},   {18, {27, 65536}}, {19, {33, 33}}, {20, {82, 82}}, {22, {69, 69}}, {28, {55, 55}},
        {29, {40, 40}},   {31, {23, 23}},    {32, {28, 28}}, {33, {38, 38}}, {34, {33, 33}}, {39, {27, 27}},
        {40, {77, 77}},   {42, {63, 63}},    {47, {55, 55}}, {50, {35, 35}}, {52, {51, 51}}, {56, {39, 39}},
        {59, {111, 111}}, {61, {35, 35}},    {62, {31, 31}}, {65, {52, 52}},
    };
    std::map<int, std::pair<std::uint32_t, std::uint32_t>> actual;
    for (const PacketTypeInfo& info : kPacketTypes) {
        if (info.from_client) actual[info.type] = {info.min_length, info.max_length};
    }
    EXPECT_EQ(actual, expected);
}

// The flags in the table and the two lookup functions state the same thing twice, and this keeps
// them equal. The totals of 10 and 6 also catch a type added to both sides by mistake.
TEST(PacketTable, GateSetsMatchTheirMasks) {
    int transition = 0;
    int alive = 0;
    for (const PacketTypeInfo& info : kPacketTypes) {
        EXPECT_EQ(info.transition_drop, in_dimension_transition_drop_set(info.type)) << int(info.type);
        EXPECT_EQ(info.alive_only, is_alive_only_type(info.type)) << int(info.type);
        // The alive-only types are a subset of those dropped during a transition.
        if (info.alive_only) {
            EXPECT_TRUE(info.transition_drop) << int(info.type);
        }
        transition += info.transition_drop;
        alive += info.alive_only;
    }
    EXPECT_EQ(transition, 10);
    EXPECT_EQ(alive, 6);
    // None of the ten types lies above 52. The counter is an int because a std::uint8_t is always
    // below 256 and the loop would never end.
    for (int type = 53; type < 256; ++type) EXPECT_FALSE(in_dimension_transition_drop_set(std::uint8_t(type)));
}

TEST(PacketTable, LengthCheckBoundaries) {
    struct Case {
        int type;
        std::size_t length;
        bool ok;
    };
    // For a fixed length one byte more or less is refused, as with 66 and 68 for type 3. Type 18
    // is tried on both sides of each limit. Types that clients do not send are refused at any
    // length tried, even type 37 with the 169 bytes a reject packet really has.
    const Case cases[] = {
        {18, 26, false}, {18, 27, true},  {18, 65536, true}, {18, 65537, false}, {3, 66, false}, {3, 67, true},
        {3, 68, false},  {66, 86, false}, {0, 7, false},     {10, 92, false},    {2, 31, false}, {37, 169, false},
        {65, 52, true},  {67, 52, false}, {255, 100, false}, {6, 7, false},      {1, 129, true}, {59, 111, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_packet_length_ok(std::uint8_t(c.type), c.length), c.ok) << c.type << " / " << c.length;
    }
}

using AllRecords =
    std::tuple<ClientHelloPacket, JoinAcceptedPacket, PlayerMovementPacket, PlayerStreamInPacket, PlayerStreamOutPacket,
               InteractionStatePacket, EquipmentStatePacket, MeleeAttackPacket, CombatHitPacket,
               ClientSequenceReportPacket, ProgressionRequestPacket, ProgressionValuePacket, ProgressionSnapshotPacket,
               ResourceCatalogAnnouncePacket, SpellEquipPacket, SpellCastRequestPacket, SpellCastStatePacket,
               SpellAimPacket, SpellProjectilePacket, SpellProjectileUpdatePacket, SpellProjectileRemovePacket,
               SpellProjectileImpactPacket, MagicStateSyncPacket, SpellProjectileInputPacket, ConsumableRequestPacket,
               ConsumableResultPacket, StreamResyncRequestPacket, PlayerNamePacket, AppearanceStatePacket,
               WorldObjectStateRequestPacket, WorldObjectStatePacket, PlayerLifeStatePacket, RejectPacket,
               WorldEnvironmentPacket, WorldEnvironmentAckPacket, RangedShotRequestPacket, RangedActorStatePacket,
               RangedAimPacket, RangedProjectilePacket, RangedProjectileUpdatePacket, RangedProjectileRemovePacket,
               RangedProjectileImpactPacket, RangedProjectileInputPacket, RangedWeaponStatePacket, WorldItemDropPacket,
               WorldItemPickupPacket, MonsterStatePacket, MonsterHitPacket, PlayerSkinPacket, PlayerBodyPacket,
               VoiceTicketPacket, PlayerVoiceStatePacket, NameplateStatePacket, DeviceChallengePacket,
               DeviceProofPacket, MonsterNameplatePacket, WorldItemDropRequestPacket, PositionControlAckPacket,
               ActionStatePacket, PlayerCustomizationStatePacket, MechanismRequestPacket, MechanismStatePacket>;

// Default-constructs every record of AllRecords and holds it against its table row. Equal minimum
// and maximum show that these types have a fixed length, and a new record must already carry its
// header with everything behind it zero.
TEST(PacketTable, EveryRecordMatchesItsTableRowAndHasItsHeaderPreset) {
    int count = 0;
    std::apply(
        [&](auto... records) {
            auto check = [&](const auto& record) {
                using Record = std::decay_t<decltype(record)>;
                // The type number is used as the index, so the table needs a row at every number
                // up to the highest record type, in type order.
                const PacketTypeInfo& info = kPacketTypes[Record::kType];
                EXPECT_EQ(Record::kLength, info.min_length) << info.name;
                EXPECT_EQ(Record::kLength, info.max_length) << info.name;
                const PacketHeader header = PacketHeader::read(record.data());
                EXPECT_EQ(header.magic, kPacketMagic);
                // The magic is checked as a number and as text; the text fixes the order of its
                // four bytes on the wire.
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()), 4), "QLMP");
                EXPECT_EQ(header.version, 42);
                EXPECT_EQ(header.type, Record::kType);
                // A failing ASSERT leaves only this lambda, so the other records are still
                // checked, but the count below then comes out short as well.
                for (std::size_t i = kPacketHeaderSize; i < Record::kLength; ++i) ASSERT_EQ(record.bytes[i], 0);
                ++count;
            };
            (check(records), ...);
        },
        AllRecords{});
    // Every named type of the table except the variable-length client event has its record.
    int named = 0;
    // Rows without a name and types 18 and 10 are not counted. Naming another type in the table
    // without adding its record to AllRecords fails here.
    for (const PacketTypeInfo& info : kPacketTypes) named += !info.name.empty() && info.type != 18 && info.type != 10;
    EXPECT_EQ(count, named);
}

// A field belongs to its record: one of another record does not compile on it, even where the
// two records have a field of the same type at the same offset.
template <class Record, class Field>
concept ReadableOn = requires(const Record& record, Field field) {
    // If this call does not compile, the concept is simply false. That lets a static_assert demand
    // that a wrong field is refused.
    record.get(field);
};
template <class Record, class Field>
concept WritableOn = requires(Record& record, Field field) {
    // The empty braces stand for a default value of the type the field takes, so the concept need
    // not know that type.
    record.set(field, {});
};
// The two positive checks matter for the negative ones: a concept that was false for everything
// would let those pass unnoticed.
static_assert(ReadableOn<PlayerStreamInPacket, decltype(PlayerStreamInPacket::entity_id)>);
static_assert(WritableOn<PlayerStreamInPacket, decltype(PlayerStreamInPacket::entity_id)>);
static_assert(!ReadableOn<PlayerStreamInPacket, decltype(PlayerMovementPacket::player_id)>);
static_assert(!WritableOn<PlayerMovementPacket, decltype(PlayerStreamInPacket::entity_id)>);
// Two fields that share a byte are caught; neighbours are not.
static_assert(!fields_disjoint(PacketField<3, 67, std::uint32_t, 7>{}, PacketField<3, 67, std::uint16_t, 10>{}));
// A 4-byte field at 7 covers bytes 7 to 10. A 2-byte field at 10 shares byte 10 with it, while one
// at 11 starts just behind.
static_assert(fields_disjoint(PacketField<3, 67, std::uint32_t, 7>{}, PacketField<3, 67, std::uint16_t, 11>{}));

// Writes through the named fields and reads raw bytes, so a moved offset cannot cancel out between
// set and get.
TEST(PacketFields, NamedFieldsLandOnTheirWireBytes) {
    PlayerMovementPacket snapshot;
    snapshot.set(PlayerMovementPacket::flags, 0x0201);
    snapshot.set(PlayerMovementPacket::velocity, {1.0f, 2.0f, 3.0f});
    snapshot.set(PlayerMovementPacket::movement_mode, 12);
    // Numbers are little-endian: of 0x0201 the low byte 0x01 comes first.
    EXPECT_EQ(snapshot.bytes[65], 0x01);
    EXPECT_EQ(snapshot.bytes[66], 0x02);
    EXPECT_EQ(snapshot.bytes[63], 12);
    // The three floats of velocity lie at 47, 51 and 55. Reading velocity_y gives the second one,
    // so the group and the single field name the same bytes.
    EXPECT_EQ(load_le<float>(snapshot.data() + 47), 1.0f);
    EXPECT_EQ(load_le<float>(snapshot.data() + 55), 3.0f);
    EXPECT_EQ(snapshot.get(PlayerMovementPacket::velocity_y), 2.0f);

    ClientHelloPacket hello;
    // The span is a view into the packet, not a copy; writing its first element changes byte 44.
    hello.span(ClientHelloPacket::player_name)[0] = 'A';
    EXPECT_EQ(hello.bytes[44], 'A');
    EXPECT_EQ(hello.span(ClientHelloPacket::reserved).size(), 3u);
    // Byte 44 is the only one that may have changed, so the write did not spill into a
    // neighbouring field.
    for (std::size_t i = kPacketHeaderSize; i < ClientHelloPacket::kLength; ++i) {
        if (i != 44) {
            ASSERT_EQ(hello.bytes[i], 0) << i;
        }
    }
}

// The reason is byte 7, the text starts at 8 and takes at most 160 bytes up to 167, and byte 168
// is kept for the closing zero. Of the 200 characters given, 40 are dropped.
TEST(RejectPacketLayout, MessageIsCutAt160BytesAndEndsWithZero) {
    const std::string long_message(200, 'x');
    const RejectPacket cut = make_reject_packet(2, long_message);
    EXPECT_EQ(PacketHeader::read(cut.data()).type, 37);
    EXPECT_EQ(cut.get(RejectPacket::reason), 2);
    for (std::size_t i = 8; i < 168; ++i) ASSERT_EQ(cut.bytes[i], 'x') << i;
    EXPECT_EQ(cut.bytes[168], 0);

    // A text of exactly 160 characters fits whole and still leaves room for the zero.
    const RejectPacket exact = make_reject_packet(1, std::string(160, 'y'));
    EXPECT_EQ(exact.bytes[167], 'y');
    EXPECT_EQ(exact.bytes[168], 0);

    const RejectPacket short_one = make_reject_packet(7, "Server is shutting down.");
    // Reading it as a C string depends on the zero right behind the text. The packet keeps its
    // full 169 bytes however short the message is.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(short_one.data() + 8)), "Server is shutting down.");
    EXPECT_EQ(short_one.size(), 169u);
}

}  // namespace
}  // namespace QELMP::Net
