#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

namespace {

enum : std::uint8_t { kNone = 0, kAlive = 1, kTransition = 2, kPending = 4 };

struct Row {
    std::uint8_t type;
    std::string_view name;
    bool from_client;
    bool to_client;
    std::uint32_t min_length;
    std::uint32_t max_length;
    SendChannel channel;
    std::uint8_t gates;
};

constexpr Row C(std::uint8_t type, std::string_view name, std::uint32_t length, std::uint8_t gates = kNone) {
    return {type, name, true, false, length, length, SendChannel::None, gates};
}
constexpr Row S(std::uint8_t type, std::string_view name, std::uint32_t length, SendChannel channel) {
    return {type, name, false, true, length, length, channel, kNone};
}
constexpr Row CS(std::uint8_t type, std::string_view name, std::uint32_t length, SendChannel channel,
                 std::uint8_t gates = kNone) {
    return {type, name, true, true, length, length, channel, gates};
}

constexpr SendChannel R = SendChannel::Reliable;
constexpr SendChannel Res = SendChannel::Result;

// The protocol's type table, in type order; types 0, 6 and 7 are unused.
constexpr Row kRows[] = {
    C(1, "ClientHelloPacket", 129, kPending),
    S(2, "JoinAcceptedPacket", 31, R),
    CS(3, "PlayerMovementPacket", 67, SendChannel::Movement, kTransition),
    S(4, "PlayerStreamInPacket", 19, R),
    S(5, "PlayerStreamOutPacket", 19, R),
    CS(8, "InteractionStatePacket", 92, R, kTransition),
    CS(9, "EquipmentStatePacket", 36, R),
    S(10, "interaction state at stream-in", 92, R),
    C(11, "MeleeAttackPacket", 31, kTransition),
    S(12, "CombatHitPacket", 78, R),
    C(13, "ClientSequenceReportPacket", 55),
    C(14, "ProgressionRequestPacket", 27),
    S(15, "ProgressionValuePacket", 39, R),
    S(16, "ProgressionSnapshotPacket", 521, R),
    S(17, "ResourceCatalogAnnouncePacket", 344, SendChannel::Catalog),
    {18, "ClientEventPacket", true, true, kClientEventMinLength, kClientEventMaxLength, R, kNone},
    CS(19, "SpellEquipPacket", 33, Res),
    C(20, "SpellCastRequestPacket", 82, kAlive | kTransition),
    S(21, "SpellCastStatePacket", 96, Res),
    C(22, "SpellAimPacket", 69, kAlive | kTransition),
    S(23, "SpellProjectilePacket", 65, Res),
    S(24, "SpellProjectileUpdatePacket", 47, Res),
    S(25, "SpellProjectileRemovePacket", 20, Res),
    S(26, "SpellProjectileImpactPacket", 73, Res),
    S(27, "MagicStateSyncPacket", 67, Res),
    C(28, "SpellProjectileInputPacket", 55, kAlive | kTransition),
    C(29, "ConsumableRequestPacket", 40),
    S(30, "ConsumableResultPacket", 56, Res),
    C(31, "StreamResyncRequestPacket", 23),
    CS(32, "PlayerNamePacket", 28, R),
    CS(33, "AppearanceStatePacket", 38, R),
    C(34, "WorldObjectStateRequestPacket", 33),
    S(35, "WorldObjectStatePacket", 33, R),
    S(36, "PlayerLifeStatePacket", 47, R),
    S(37, "RejectPacket", 169, R),
    S(38, "WorldEnvironmentPacket", 37, R),
    C(39, "WorldEnvironmentAckPacket", 27),
    C(40, "RangedShotRequestPacket", 77, kAlive | kTransition),
    S(41, "RangedActorStatePacket", 91, Res),
    C(42, "RangedAimPacket", 63, kAlive | kTransition),
    S(43, "RangedProjectilePacket", 87, Res),
    S(44, "RangedProjectileUpdatePacket", 47, Res),
    S(45, "RangedProjectileRemovePacket", 20, Res),
    S(46, "RangedProjectileImpactPacket", 79, Res),
    C(47, "RangedProjectileInputPacket", 55, kAlive | kTransition),
    S(48, "RangedWeaponStatePacket", 95, Res),
    S(49, "WorldItemDropPacket", 63, R),
    C(50, "WorldItemPickupPacket", 35),
    S(51, "MonsterStatePacket", 81, SendChannel::Caller),
    C(52, "MonsterHitPacket", 51, kTransition),
    S(53, "PlayerSkinPacket", 27, R),
    S(54, "PlayerBodyPacket", 28, R),
    S(55, "VoiceTicketPacket", 63, R),
    CS(56, "PlayerVoiceStatePacket", 39, R),
    S(57, "NameplateStatePacket", 118, R),
    S(58, "DeviceChallengePacket", 84, R),
    C(59, "DeviceProofPacket", 111, kPending),
    S(60, "MonsterNameplatePacket", 122, SendChannel::Caller),
    C(61, "WorldItemDropRequestPacket", 35),
    C(62, "PositionControlAckPacket", 31),
    S(63, "ActionStatePacket", 31, R),
    S(64, "PlayerCustomizationStatePacket", 31, R),
    C(65, "MechanismRequestPacket", 52),
    // Server to client only: the type byte allows it, the receive path never accepts it.
    S(66, "MechanismStatePacket", 86, R),
};

constexpr std::array<PacketTypeInfo, kHighestPacketType + 1> build_table() {
    std::array<PacketTypeInfo, kHighestPacketType + 1> table{};
    for (std::size_t t = 0; t < table.size(); ++t) table[t].type = static_cast<std::uint8_t>(t);
    for (const Row& row : kRows) {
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

constexpr std::array<PacketTypeInfo, kHighestPacketType + 1> kPacketTypes = build_table();

const PacketTypeInfo* packet_type_info(std::uint8_t type) {
    return type < kPacketTypes.size() ? &kPacketTypes[type] : nullptr;
}

bool client_packet_length_ok(std::uint8_t type, std::size_t length) {
    if (type == 0 || type > kHighestClientPacketType) return false;
    const PacketTypeInfo& info = kPacketTypes[type];
    return info.from_client && length >= info.min_length && length <= info.max_length;
}

RejectPacket make_reject_packet(std::uint8_t reason, std::string_view message) {
    RejectPacket packet;
    packet.set(RejectPacket::reason, reason);
    const std::size_t n = message.size() < kRejectMessageMaxBytes ? message.size() : kRejectMessageMaxBytes;
    if (n > 0) std::memcpy(packet.data() + kRejectMessageOffset, message.data(), n);
    return packet;
}

}  // namespace QELMP::Net
