#include "protocol/npcs/NpcBroadcast.h"

#include <cmath>
#include <cstring>

#include "admission/HandshakeFields.h"
#include "core/foundation/WireId.h"
#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/Progression.h"
#include "world/npcs/NpcAppearance.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

constexpr float kStandingSpeed = 0.01f;
constexpr std::uint16_t kNameplateIdShown = 1;
constexpr std::uint16_t kNameplateIdHidden = 5;
constexpr std::uint16_t kActionPlayingFlag = 1;

// Id, revision and update time at offset 7: the head of most NPC packets.
template <class Record>
Record npc_packet_head(const NpcRecord& npc) {
    Record packet;
    packet.template write<std::uint32_t, 7>(npc.id);
    packet.template write<std::uint32_t, 11>(npc.revision);
    packet.template write<std::uint64_t, 15>(npc.updatedMs);
    return packet;
}

std::uint8_t gait(const NpcRecord& npc) {
    if (npc.speed <= kStandingSpeed) return 0;
    if (npc.combatTarget != 0) return npc.chaseGait == 1 ? 2 : 1;
    return npc.speed > 92.0f ? 3 : npc.speed > 42.0f ? 2 : 1;
}

// The NPC as it is now, when it still lives in the record's dimension.
std::optional<NpcRecord> current_npc(const NpcAudience& audience, const NpcRecord& npc) {
    std::optional<NpcRecord> now = audience.npcs.find(npc.id);
    if (!now || now->dimension != npc.dimension) return std::nullopt;
    return now;
}

template <class Fn>
void for_each_npc_viewer(const NpcAudience& audience, const NpcRecord& npc, Fn&& fn) {
    if (!current_npc(audience, npc)) return;
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer.peer) || viewer.dimension != npc.dimension) continue;
        if (viewer.streamed_npc_ids.contains(npc.id)) fn(viewer);
    }
}

template <class Record>
void send_to_npc_viewers(const NpcAudience& audience, const NpcRecord& npc, const Record& record) {
    for_each_npc_viewer(audience, npc, [&record](PlayerSession& viewer) { Net::send_reliable(viewer.peer, record); });
}

}  // namespace

Net::PlayerMovementPacket build_npc_movement_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerMovementPacket>(npc);
    packet.write<float, 23>(npc.x);
    packet.write<float, 27>(npc.y);
    packet.write<float, 31>(npc.z);
    packet.write<float, 39>(npc.yaw);
    packet.write<float, 47>(npc.velocity[0]);
    packet.write<float, 51>(npc.velocity[1]);
    packet.write<float, 55>(npc.velocity[2]);
    packet.write<float, 59>(npc.speed);
    packet.write<std::uint8_t, 63>(1);
    packet.write<std::uint8_t, 64>(gait(npc));
    packet.write<std::uint16_t, 65>(npc.speed > kStandingSpeed ? 3 : 0);
    return packet;
}

Net::PlayerNamePacket init_npc_name_packet(const NpcRecord& npc) {
    Net::PlayerNamePacket packet;
    packet.write<std::uint32_t, 7>(npc.id);
    // The rule leaves at most 16 bytes, so the 17-byte field always ends with a NUL.
    if (const auto name = normalize_player_name(npc.name)) std::memcpy(packet.data() + 11, name->data(), name->size());
    return packet;
}

Net::PlayerSkinPacket init_npc_skin_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerSkinPacket>(npc);
    packet.write<std::uint8_t, 23>(find_skin_index(npc.skin));
    packet.write<std::uint16_t, 25>(1);
    return packet;
}

Net::EquipmentStatePacket build_npc_equipment_packet(const NpcRecord& npc) {
    return make_npc_equipment_packet(NpcEquipmentFields{npc.id, npc.revision, npc.updatedMs, npc.weapon, npc.weaponMode});
}

Net::RangedWeaponStatePacket init_npc_ranged_packet(const NpcRecord& npc) {
    Net::RangedWeaponStatePacket packet;
    packet.write<std::uint32_t, 7>(npc.id);
    packet.write<std::uint64_t, 19>(npc.updatedMs);
    if (const RangedWeaponRow* ranged = find_ranged_weapon(npc.weapon)) {
        packet.write<std::uint8_t, 51>(ranged->crossbow != 0 ? 8 : 7);
        packet.write<std::uint32_t, 59>(wire_id(npc.weapon));
    }
    return packet;
}

Net::AppearanceStatePacket build_npc_appearance_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::AppearanceStatePacket>(npc);
    const std::uint8_t armor = npc.armor.empty() ? 0 : find_armor_index(npc.armor);
    packet.write<std::uint8_t, 23>(armor);
    packet.write<std::uint8_t, 24>(armor != 0 ? 1 : 0);
    packet.write<std::uint16_t, 25>(kAppearanceCatalog);
    packet.write<std::uint8_t, 35>(npc.armorUpgradeSlots[0]);
    packet.write<std::uint8_t, 36>(npc.armorUpgradeSlots[1]);
    packet.write<std::uint8_t, 37>(npc.armorUpgradeSlots[2]);
    return packet;
}

Net::PlayerCustomizationStatePacket build_npc_customization_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerCustomizationStatePacket>(npc);
    packet.write<std::uint8_t, 23>(static_cast<std::uint8_t>((npc.skinColorSet != 0 ? 1 : 0) | (npc.tattooSet != 0 ? 2 : 0)));
    packet.write<std::uint8_t, 24>(npc.skinColor[0]);
    packet.write<std::uint8_t, 25>(npc.skinColor[1]);
    packet.write<std::uint8_t, 26>(npc.skinColor[2]);
    packet.write<std::uint16_t, 27>(npc.tattoo);
    packet.write<std::uint16_t, 29>(1);
    return packet;
}

Net::NameplateStatePacket build_npc_nameplate_packet(const NpcRecord& npc) {
    Net::NameplateStatePacket packet;
    packet.write<std::uint32_t, 7>(npc.id);
    packet.write<std::uint32_t, 11>(npc.revision);
    packet.write<std::uint16_t, 15>(npc.nameplateIdVisible != 0 ? kNameplateIdShown : kNameplateIdHidden);
    packet.write<std::uint32_t, 17>(0xFFFFFFFFu);
    return packet;
}

Net::ProgressionSnapshotPacket build_npc_progression_packet(const NpcRecord& npc) {
    return init_progression_snapshot_packet(npc.id, npc.meleeSkillRevision, npc.meleeSkillTier);
}

Net::PlayerBodyPacket build_npc_body_packet(const NpcRecord& npc) {
    return init_player_body_packet(npc.id, npc.revision, npc.updatedMs, npc.identity);
}

bool viewer_sees_npc(const PlayerSession& viewer, const NpcRecord& npc, double range) {
    if (!viewer.has_snapshot || viewer.dimension != npc.dimension) return false;
    const double vx = viewer.snapshot.read<float, 23>();
    const double vy = viewer.snapshot.read<float, 27>();
    const double vz = viewer.snapshot.read<float, 31>();
    for (const double v : {vx, vy, vz, double(npc.x), double(npc.y), double(npc.z)}) {
        if (!std::isfinite(v)) return false;
    }
    const double dx = vx - npc.x, dy = vy - npc.y, dz = vz - npc.z;
    return dx * dx + dy * dy + dz * dz <= range * range;
}

void send_npc_stream_in(const NpcAudience& audience, ENetPeer* viewer, const NpcRecord& npc, std::uint64_t now) {
    Net::PlayerStreamInPacket stream_in;
    stream_in.write<std::uint32_t, 7>(npc.id);
    stream_in.write<std::uint64_t, 11>(now);
    Net::send_reliable(viewer, stream_in);
    if (npc.identityExplicit != 0) Net::send_reliable(viewer, build_npc_body_packet(npc));
    Net::send_reliable(viewer, build_npc_customization_packet(npc));
    Net::send_reliable(viewer, build_npc_progression_packet(npc));
    Net::send_reliable(viewer, init_npc_name_packet(npc));
    Net::send_reliable(viewer, build_npc_movement_packet(npc));
    Net::send_reliable(viewer, init_npc_skin_packet(npc));
    if (!npc.armor.empty()) Net::send_reliable(viewer, build_npc_appearance_packet(npc));
    if (!npc.weapon.empty()) Net::send_reliable(viewer, build_npc_equipment_packet(npc));
    if (find_ranged_weapon(npc.weapon) != nullptr) Net::send_reliable(viewer, init_npc_ranged_packet(npc));
    Net::send_reliable(viewer, build_npc_nameplate_packet(npc));
    if ((npc.action_flags() & kActionPlayingFlag) != 0) Net::send_reliable(viewer, npc.actionState);
    Net::send_reliable(viewer, npc.lifeState);
    if (audience.send_combat_state) audience.send_combat_state(viewer, npc.id, now);
}

void broadcast_npc_stream_in(const NpcAudience& audience, const NpcRecord& npc, std::uint64_t now) {
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer) || viewer.streamed_npc_ids.contains(npc.id)) continue;
        if (!viewer_sees_npc(viewer, npc, audience.sync_distance)) continue;
        send_npc_stream_in(audience, viewer.peer, npc, now);
        viewer.streamed_npc_ids.insert(npc.id);
    }
}

void stream_out_npc(PlayerSessionMap& sessions, std::uint32_t npc, std::uint64_t time_ms) {
    Net::PlayerStreamOutPacket packet;
    packet.write<std::uint32_t, 7>(npc);
    packet.write<std::uint64_t, 11>(time_ms);
    for (PlayerSession& session : sessions) {
        if (session.streamed_npc_ids.erase(npc) != 0 && is_broadcast_eligible(session.peer)) {
            Net::send_reliable(session.peer, packet);
        }
    }
}

void broadcast_npc_movement(const NpcAudience& audience, const NpcRecord& npc, const Net::PlayerMovementPacket& packet,
                            std::uint8_t channel) {
    for_each_npc_viewer(audience, npc, [&](PlayerSession& viewer) {
        Net::send_on_channel_value(viewer.peer, channel, packet);
    });
}

void broadcast_npc_action(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, npc.actionState);
}

void broadcast_npc_interaction(const NpcAudience& audience, const NpcRecord& npc,
                               const Net::InteractionStatePacket& image) {
    send_to_npc_viewers(audience, npc, image);
}

void send_npc_life_state(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, npc.lifeState);
}

void send_npc_equipment(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_equipment_packet(npc));
}

void send_npc_ranged_state(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, init_npc_ranged_packet(npc));
}

void broadcast_npc_appearance(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_appearance_packet(npc));
}

void broadcast_npc_body(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_body_packet(npc));
}

void broadcast_npc_customization(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_customization_packet(npc));
}

void broadcast_npc_progression(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_progression_packet(npc));
}

void broadcast_npc_name(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, init_npc_name_packet(npc));
}

void broadcast_npc_skin(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, init_npc_skin_packet(npc));
}

void broadcast_npc_nameplate(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_nameplate_packet(npc));
}

}  // namespace QELMP::Server
