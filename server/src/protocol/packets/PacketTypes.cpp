/*
 * Turns a hand-written list of rows into a table indexed directly by type byte, and answers two
 * lookups from it. The row helpers read type and length from each record, so a changed record
 * layout reaches the table on the next build; build_table then spreads the rows over one slot per
 * type and turns their gate bits into separate flags. All of this happens at compile time, so the
 * lookups read constant data and need no setup call or lock. The gates are only recorded here:
 * client_packet_length_ok looks at direction and length and leaves the flags to its callers.
 */
#include "protocol/packets/PacketTypes.h"

#include "protocol/packets/records/ClientEventRecords.h"
#include "protocol/packets/records/EnvironmentRecords.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MagicRecords.h"
#include "protocol/packets/records/MeleeRecords.h"
#include "protocol/packets/records/MonsterRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/packets/records/RangedRecords.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/packets/records/VoiceRecords.h"
#include "protocol/packets/records/WorldObjectRecords.h"

namespace QELMP::Net {

namespace {

// Bits that a row can combine, so each new gate needs the next free power of two. kAlive |
// kTransition is 3, which build_table reads back as alive_only and transition_drop set and
// pending_only clear. PacketTypes.h states the alive and transition sets a second time, as
// is_alive_only_type and kDimensionTransitionDropMask, so a gate changed in a row has to be
// changed there too.
enum : std::uint8_t { kNone = 0, kAlive = 1, kTransition = 2, kPending = 4 };

// Rows are filled by position, so the field order must match the braces in C, S, CS and the rows
// written out by hand. Swapping the two directions or the two lengths would still compile.
struct Row {
    std::uint8_t type;
    std::string_view name;
    bool from_client;
    bool to_client;
    std::uint32_t min_length;
    // Equal to min_length in rows made by the helpers. The two differ for client events, whose
    // upper bound of 65536 is one more than 16 bits can hold.
    std::uint32_t max_length;
    SendChannel channel;
    std::uint8_t gates;
};

// Each row takes its type and exact length from the record: from clients only, to clients only,
// or both ways.
template <class Record>
constexpr Row C(std::string_view name, std::uint8_t gates = kNone) {
    // Braces reject a constant that does not fit its field, so a record type above 255 stops the
    // build instead of wrapping round to another type's slot.
    return {Record::kType, name, true, false, Record::kLength, Record::kLength, SendChannel::None, gates};
}
template <class Record>
constexpr Row S(std::string_view name, SendChannel channel) {
    // Takes no gates, since they concern packets received from clients.
    return {Record::kType, name, false, true, Record::kLength, Record::kLength, channel, kNone};
}
template <class Record>
constexpr Row CS(std::string_view name, SendChannel channel, std::uint8_t gates = kNone) {
    // The channel describes the sending direction and the gates the receiving one, so a gate on
    // such a row does not restrict what the server sends.
    return {Record::kType, name, true, true, Record::kLength, Record::kLength, channel, gates};
}

constexpr SendChannel R = SendChannel::Reliable;
constexpr SendChannel Res = SendChannel::Result;

// The protocol's type table, in type order; types 0, 6 and 7 are unused.
constexpr Row kRows[] = {
    C<ClientHelloPacket>("ClientHelloPacket", kPending),
    S<JoinAcceptedPacket>("JoinAcceptedPacket", R),
    CS<PlayerMovementPacket>("PlayerMovementPacket", SendChannel::Movement, kTransition),
    S<PlayerStreamInPacket>("PlayerStreamInPacket", R),
    S<PlayerStreamOutPacket>("PlayerStreamOutPacket", R),
    CS<InteractionStatePacket>("InteractionStatePacket", R, kTransition),
    CS<EquipmentStatePacket>("EquipmentStatePacket", R),
    {kInteractionStreamInType, "interaction state at stream-in", false, true, InteractionStatePacket::kLength,
     InteractionStatePacket::kLength, R, kNone},
    C<MeleeAttackPacket>("MeleeAttackPacket", kTransition),
    S<CombatHitPacket>("CombatHitPacket", R),
    C<ClientSequenceReportPacket>("ClientSequenceReportPacket"),
    C<ProgressionRequestPacket>("ProgressionRequestPacket"),
    S<ProgressionValuePacket>("ProgressionValuePacket", R),
    S<ProgressionSnapshotPacket>("ProgressionSnapshotPacket", R),
    S<ResourceCatalogAnnouncePacket>("ResourceCatalogAnnouncePacket", SendChannel::Catalog),
    {ClientEventHeadPacket::kType, "ClientEventPacket", true, true, kClientEventMinLength, kClientEventMaxLength, R,
     kNone},
    CS<SpellEquipPacket>("SpellEquipPacket", Res),
    C<SpellCastRequestPacket>("SpellCastRequestPacket", kAlive | kTransition),
    S<SpellCastStatePacket>("SpellCastStatePacket", Res),
    C<SpellAimPacket>("SpellAimPacket", kAlive | kTransition),
    S<SpellProjectilePacket>("SpellProjectilePacket", Res),
    S<SpellProjectileUpdatePacket>("SpellProjectileUpdatePacket", Res),
    S<SpellProjectileRemovePacket>("SpellProjectileRemovePacket", Res),
    S<SpellProjectileImpactPacket>("SpellProjectileImpactPacket", Res),
    S<MagicStateSyncPacket>("MagicStateSyncPacket", Res),
    C<SpellProjectileInputPacket>("SpellProjectileInputPacket", kAlive | kTransition),
    C<ConsumableRequestPacket>("ConsumableRequestPacket"),
    S<ConsumableResultPacket>("ConsumableResultPacket", Res),
    C<StreamResyncRequestPacket>("StreamResyncRequestPacket"),
    CS<PlayerNamePacket>("PlayerNamePacket", R),
    CS<AppearanceStatePacket>("AppearanceStatePacket", R),
    C<WorldObjectStateRequestPacket>("WorldObjectStateRequestPacket"),
    S<WorldObjectStatePacket>("WorldObjectStatePacket", R),
    S<PlayerLifeStatePacket>("PlayerLifeStatePacket", R),
    S<RejectPacket>("RejectPacket", R),
    S<WorldEnvironmentPacket>("WorldEnvironmentPacket", R),
    C<WorldEnvironmentAckPacket>("WorldEnvironmentAckPacket"),
    C<RangedShotRequestPacket>("RangedShotRequestPacket", kAlive | kTransition),
    S<RangedActorStatePacket>("RangedActorStatePacket", Res),
    C<RangedAimPacket>("RangedAimPacket", kAlive | kTransition),
    S<RangedProjectilePacket>("RangedProjectilePacket", Res),
    S<RangedProjectileUpdatePacket>("RangedProjectileUpdatePacket", Res),
    S<RangedProjectileRemovePacket>("RangedProjectileRemovePacket", Res),
    S<RangedProjectileImpactPacket>("RangedProjectileImpactPacket", Res),
    C<RangedProjectileInputPacket>("RangedProjectileInputPacket", kAlive | kTransition),
    S<RangedWeaponStatePacket>("RangedWeaponStatePacket", Res),
    S<WorldItemDropPacket>("WorldItemDropPacket", R),
    C<WorldItemPickupPacket>("WorldItemPickupPacket"),
    S<MonsterStatePacket>("MonsterStatePacket", SendChannel::Caller),
    C<MonsterHitPacket>("MonsterHitPacket", kTransition),
    S<PlayerSkinPacket>("PlayerSkinPacket", R),
    S<PlayerBodyPacket>("PlayerBodyPacket", R),
    S<VoiceTicketPacket>("VoiceTicketPacket", R),
    CS<PlayerVoiceStatePacket>("PlayerVoiceStatePacket", R),
    S<NameplateStatePacket>("NameplateStatePacket", R),
    S<DeviceChallengePacket>("DeviceChallengePacket", R),
    C<DeviceProofPacket>("DeviceProofPacket", kPending),
    S<MonsterNameplatePacket>("MonsterNameplatePacket", SendChannel::Caller),
    C<WorldItemDropRequestPacket>("WorldItemDropRequestPacket"),
    C<PositionControlAckPacket>("PositionControlAckPacket"),
    S<ActionStatePacket>("ActionStatePacket", R),
    S<PlayerCustomizationStatePacket>("PlayerCustomizationStatePacket", R),
    C<MechanismRequestPacket>("MechanismRequestPacket"),
    // Server to client only: the type byte allows it, the receive path never accepts it.
    S<MechanismStatePacket>("MechanismStatePacket", R),
};

// Rows are placed by their type, so their order in kRows does not affect the result. Two rows of
// the same type would not be reported: the later one overwrites the earlier.
constexpr std::array<PacketTypeInfo, kHighestPacketType + 1> build_table() {
    std::array<PacketTypeInfo, kHighestPacketType + 1> table{};
    // Done for every slot first, so that types without a row still carry their own number, with an
    // empty name, both directions false and zero lengths.
    for (std::size_t t = 0; t < table.size(); ++t) table[t].type = static_cast<std::uint8_t>(t);
    for (const Row& row : kRows) {
        // A type beyond the table fails the build, because an out-of-range index is not allowed in
        // constant evaluation.
        PacketTypeInfo& info = table[row.type];
        info.name = row.name;
        info.from_client = row.from_client;
        info.to_client = row.to_client;
        info.min_length = row.min_length;
        info.max_length = row.max_length;
        info.channel = row.channel;
        info.alive_only = (row.gates & kAlive) != 0;
        info.transition_drop = (row.gates & kTransition) != 0;
        info.pending_only = (row.gates & kPending) != 0;
    }
    return table;
}

}  // namespace

// The extern declaration in the header gives this external linkage; a constexpr variable would
// otherwise be private to this source file. Being a constant, it can also be read during the
// start-up initialisation of other files.
constexpr std::array<PacketTypeInfo, kHighestPacketType + 1> kPacketTypes = build_table();

const PacketTypeInfo* packet_type_info(std::uint8_t type) {
    // Type 66 gives the last entry and 67 gives nullptr. An unused type such as 6 still gives an
    // entry, so a non-null result does not prove that the type exists.
    return type < kPacketTypes.size() ? &kPacketTypes[type] : nullptr;
}

bool client_packet_length_ok(std::uint8_t type, std::size_t length) {
    // Also keeps the index below inside the table, as the highest client type lies under the
    // highest type.
    if (type == 0 || type > kHighestClientPacketType) return false;
    const PacketTypeInfo& info = kPacketTypes[type];
    // The direction test is what refuses unused types: their bounds are both 0, so an empty length
    // would pass the range test alone.
    return info.from_client && length >= info.min_length && length <= info.max_length;
}

}  // namespace QELMP::Net
