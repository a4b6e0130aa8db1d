/*
 * Turns an NpcRecord into packets and sends them to the players' clients, mostly with the packet
 * types that also describe players, the NPC's id standing in the player id field. The state shared
 * with the sessions is each viewer's streamed_npc_ids: the stream-in broadcast adds the NPC's id
 * after introducing it, the stream-out erases it, and every change broadcast skips viewers without
 * it. So an NPC has to be streamed in to a viewer before its changes can reach that viewer. The
 * change broadcasts share one path, which first asks the NPC system whether the NPC still exists
 * in the record's dimension.
 */
#include "protocol/npcs/NpcBroadcast.h"

#include <cmath>
#include <cstring>

#include "core/foundation/WireId.h"
#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/PlayerNames.h"
#include "protocol/players/Progression.h"
#include "world/npcs/NpcAppearance.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

// Shared by the gait and the movement flags, so both switch at the same speed: exactly 0.01 still
// counts as standing.
constexpr float kStandingSpeed = 0.01f;
constexpr std::uint16_t kNameplateIdShown = 1;
constexpr std::uint16_t kNameplateIdHidden = 5;
constexpr std::uint16_t kActionPlayingFlag = 1;

// Id, revision and update time: the head of most NPC packets, under each record's own names.
template <class Record, class Id, class Revision, class Time>
Record npc_packet_head(const NpcRecord& npc, Id id, Revision revision, Time time) {
    Record packet;
    packet.set(id, npc.id);
    packet.set(revision, npc.revision);
    packet.set(time, npc.updatedMs);
    return packet;
}

// Standing gives 0 even in combat. With a combat target the speed no longer matters: 2 when
// chaseGait is 1, otherwise 1. Without one the speed decides with strict limits: 42 gives 1, 50
// gives 2, 92 still gives 2 and 93 gives 3.
std::uint8_t gait(const NpcRecord& npc) {
    if (npc.speed <= kStandingSpeed) return 0;
    if (npc.combatTarget != 0) return npc.chaseGait == 1 ? 2 : 1;
    return npc.speed > 92.0f ? 3 : npc.speed > 42.0f ? 2 : 1;
}

// The NPC as it is now, when it still lives in the record's dimension.
std::optional<NpcRecord> current_npc(const NpcAudience& audience, const NpcRecord& npc) {
    // The caller's record can be older than the system's state, so the NPC is looked up again by
    // id.
    std::optional<NpcRecord> now = audience.npcs.find(npc.id);
    if (!now || now->dimension != npc.dimension) return std::nullopt;
    return now;
}

// Visits the viewers that have the NPC streamed in. Distance is not tested here: a viewer beyond
// the sync distance keeps getting changes until the id leaves its streamed_npc_ids.
template <class Fn>
void for_each_npc_viewer(const NpcAudience& audience, const NpcRecord& npc, Fn&& fn) {
    // Only a gate: the fresh record is dropped, and viewers are matched against the caller's
    // record. A caller that changed the NPC must therefore pass a record that already holds the
    // change.
    if (!current_npc(audience, npc)) return;
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer.peer) || viewer.dimension != npc.dimension) continue;
        if (viewer.streamed_npc_ids.contains(npc.id)) fn(viewer);
    }
}

// The packet is built once by the caller, before any viewer is checked, and the same one goes to
// each viewer.
template <class Record>
void send_to_npc_viewers(const NpcAudience& audience, const NpcRecord& npc, const Record& record) {
    for_each_npc_viewer(audience, npc, [&record](PlayerSession& viewer) { Net::send_reliable(viewer.peer, record); });
}

}  // namespace

Net::PlayerMovementPacket build_npc_movement_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerMovementPacket>(npc, Net::PlayerMovementPacket::player_id,
                                                             Net::PlayerMovementPacket::sequence,
                                                             Net::PlayerMovementPacket::time_ms);
    packet.set(Net::PlayerMovementPacket::x, npc.x);
    packet.set(Net::PlayerMovementPacket::y, npc.y);
    packet.set(Net::PlayerMovementPacket::z, npc.z);
    packet.set(Net::PlayerMovementPacket::yaw, npc.yaw);
    packet.set(Net::PlayerMovementPacket::velocity_x, npc.velocity[0]);
    packet.set(Net::PlayerMovementPacket::velocity_y, npc.velocity[1]);
    packet.set(Net::PlayerMovementPacket::velocity_z, npc.velocity[2]);
    packet.set(Net::PlayerMovementPacket::speed, npc.speed);
    packet.set(Net::PlayerMovementPacket::movement_mode, 1);
    packet.set(Net::PlayerMovementPacket::extra_state, gait(npc));
    // Gait and flags both derive from the speed: at 50 without a combat target they are 2 and 3,
    // at 0 both are 0.
    packet.set(Net::PlayerMovementPacket::flags, npc.speed > kStandingSpeed ? 3 : 0);
    return packet;
}

// A name that normalize_player_name rejects is not written, but the packet is still returned and
// sent.
Net::PlayerNamePacket init_npc_name_packet(const NpcRecord& npc) {
    Net::PlayerNamePacket packet;
    packet.set(Net::PlayerNamePacket::player_id, npc.id);
    // The rule leaves at most 16 bytes, so the 17-byte field always ends with a NUL.
    if (const auto name = normalize_player_name(npc.name)) {
        std::memcpy(packet.span(Net::PlayerNamePacket::name).data(), name->data(), name->size());
    }
    return packet;
}

Net::PlayerSkinPacket init_npc_skin_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerSkinPacket>(npc, Net::PlayerSkinPacket::player_id,
                                                         Net::PlayerSkinPacket::revision,
                                                         Net::PlayerSkinPacket::server_time_ms);
    packet.set(Net::PlayerSkinPacket::skin_index, find_skin_index(npc.skin));
    packet.set(Net::PlayerSkinPacket::format, 1);
    return packet;
}

Net::EquipmentStatePacket build_npc_equipment_packet(const NpcRecord& npc) {
    return make_npc_equipment_packet(
        NpcEquipmentFields{npc.id, npc.revision, npc.updatedMs, npc.weapon, npc.weaponMode});
}

// With a weapon that is not in the ranged table only the id and the time are set; mode and item id
// keep the values of a new packet.
Net::RangedWeaponStatePacket init_npc_ranged_packet(const NpcRecord& npc) {
    Net::RangedWeaponStatePacket packet;
    packet.set(Net::RangedWeaponStatePacket::actor_id, npc.id);
    packet.set(Net::RangedWeaponStatePacket::server_time_ms, npc.updatedMs);
    if (const RangedWeaponRow* ranged = find_ranged_weapon(npc.weapon)) {
        packet.set(Net::RangedWeaponStatePacket::weapon_mode, ranged->crossbow != 0 ? 8 : 7);
        packet.set(Net::RangedWeaponStatePacket::weapon_item_id, wire_id(npc.weapon));
    }
    return packet;
}

Net::AppearanceStatePacket build_npc_appearance_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::AppearanceStatePacket>(npc, Net::AppearanceStatePacket::player_id,
                                                              Net::AppearanceStatePacket::sequence,
                                                              Net::AppearanceStatePacket::server_time_ms);
    // Index 0 counts as no armor: the flags become 0 whether the name was empty or the lookup
    // returned 0.
    const std::uint8_t armor = npc.armor.empty() ? 0 : find_armor_index(npc.armor);
    packet.set(Net::AppearanceStatePacket::armor_index, armor);
    packet.set(Net::AppearanceStatePacket::flags, armor != 0 ? 1 : 0);
    packet.set(Net::AppearanceStatePacket::catalog, kAppearanceCatalog);
    const auto slots = packet.span(Net::AppearanceStatePacket::upgrade_slots);
    // The packet's slot count bounds the loop, so the record's armorUpgradeSlots must hold at
    // least that many entries. They are copied even when there is no armor.
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = npc.armorUpgradeSlots[i];
    return packet;
}

Net::PlayerCustomizationStatePacket build_npc_customization_packet(const NpcRecord& npc) {
    auto packet =
        npc_packet_head<Net::PlayerCustomizationStatePacket>(npc, Net::PlayerCustomizationStatePacket::player_id,
                                                             Net::PlayerCustomizationStatePacket::revision,
                                                             Net::PlayerCustomizationStatePacket::server_time_ms);
    // Bit 1 marks a set skin color and bit 2 a set tattoo, so both together give 3. The values
    // below are filled in either way; these bits alone tell whether they were set.
    packet.set(Net::PlayerCustomizationStatePacket::set_flags,
               static_cast<std::uint8_t>((npc.skinColorSet != 0 ? 1 : 0) | (npc.tattooSet != 0 ? 2 : 0)));
    packet.set(Net::PlayerCustomizationStatePacket::skin_red, npc.skinColor[0]);
    packet.set(Net::PlayerCustomizationStatePacket::skin_green, npc.skinColor[1]);
    packet.set(Net::PlayerCustomizationStatePacket::skin_blue, npc.skinColor[2]);
    packet.set(Net::PlayerCustomizationStatePacket::tattoo, npc.tattoo);
    packet.set(Net::PlayerCustomizationStatePacket::format, 1);
    return packet;
}

Net::NameplateStatePacket build_npc_nameplate_packet(const NpcRecord& npc) {
    Net::NameplateStatePacket packet;
    packet.set(Net::NameplateStatePacket::target_id, npc.id);
    packet.set(Net::NameplateStatePacket::revision, npc.revision);
    packet.set(Net::NameplateStatePacket::flags, npc.nameplateIdVisible != 0 ? kNameplateIdShown : kNameplateIdHidden);
    packet.set(Net::NameplateStatePacket::reserved_id, -1);
    return packet;
}

// Uses the melee skill's own revision, not the record's general one, so the two counters must not
// be mixed up.
Net::ProgressionSnapshotPacket build_npc_progression_packet(const NpcRecord& npc) {
    return init_progression_snapshot_packet(npc.id, npc.meleeSkillRevision, npc.meleeSkillTier);
}

Net::PlayerBodyPacket build_npc_body_packet(const NpcRecord& npc) {
    return init_player_body_packet(npc.id, npc.revision, npc.updatedMs, npc.identity);
}

bool viewer_sees_npc(const PlayerSession& viewer, const NpcRecord& npc, double range) {
    // The snapshot is read only after has_snapshot was checked.
    if (!viewer.has_snapshot || viewer.dimension != npc.dimension) return false;
    const double vx = viewer.snapshot.get(Net::PlayerMovementPacket::x);
    const double vy = viewer.snapshot.get(Net::PlayerMovementPacket::y);
    const double vz = viewer.snapshot.get(Net::PlayerMovementPacket::z);
    // One NaN or infinite coordinate on either side makes the NPC unseen.
    for (const double v : {vx, vy, vz, double(npc.x), double(npc.y), double(npc.z)}) {
        if (!std::isfinite(v)) return false;
    }
    const double dx = vx - npc.x, dy = vy - npc.y, dz = vz - npc.z;
    // Compares squares, which avoids a root, and includes the edge: offsets 3, 4 and 0 with range
    // 5 give 25 <= 25, so the NPC is seen.
    return dx * dx + dy * dy + dz * dz <= range * range;
}

// Does not touch streamed_npc_ids: the caller has to record the id, or later changes will not
// reach this viewer.
void send_npc_stream_in(const NpcAudience& audience, ENetPeer* viewer, const NpcRecord& npc, std::uint64_t now) {
    Net::PlayerStreamInPacket stream_in;
    // The entity is announced first because the packets after it refer to its id. It carries the
    // time of this call, while most of the others carry the record's update time.
    stream_in.set(Net::PlayerStreamInPacket::entity_id, npc.id);
    stream_in.set(Net::PlayerStreamInPacket::server_time_ms, now);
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
    // An action is sent only while its playing bit is set; the life state below goes out in every
    // case.
    if ((npc.action_flags() & kActionPlayingFlag) != 0) Net::send_reliable(viewer, npc.actionState);
    Net::send_reliable(viewer, npc.lifeState);
    if (audience.send_combat_state) audience.send_combat_state(viewer, npc.id, now);
}

void broadcast_npc_stream_in(const NpcAudience& audience, const NpcRecord& npc, std::uint64_t now) {
    for (PlayerSession& viewer : audience.sessions) {
        // A viewer that already has the id is skipped, so repeated calls introduce the NPC only
        // once.
        if (!is_broadcast_eligible(viewer) || viewer.streamed_npc_ids.contains(npc.id)) continue;
        if (!viewer_sees_npc(viewer, npc, audience.sync_distance)) continue;
        send_npc_stream_in(audience, viewer.peer, npc, now);
        // Without this the next call would introduce the NPC again, and the change broadcasts
        // would pass this viewer over.
        viewer.streamed_npc_ids.insert(npc.id);
    }
}

// Takes an id instead of a record and tests no dimension, so it also works once the NPC has left
// the system.
void stream_out_npc(PlayerSessionMap& sessions, std::uint32_t npc, std::uint64_t time_ms) {
    Net::PlayerStreamOutPacket packet;
    packet.set(Net::PlayerStreamOutPacket::entity_id, npc);
    packet.set(Net::PlayerStreamOutPacket::server_time_ms, time_ms);
    for (PlayerSession& session : sessions) {
        // The erase has to stand first: it also runs for sessions that cannot be sent to, so no
        // stale id stays behind to block a later stream-in under the same id. A second call finds
        // nothing to erase and sends nothing.
        if (session.streamed_npc_ids.erase(npc) != 0 && is_broadcast_eligible(session.peer)) {
            Net::send_reliable(session.peer, packet);
        }
    }
}

// The record only selects the viewers; the content is the caller's packet, which is not rebuilt
// here.
void broadcast_npc_movement(const NpcAudience& audience, const NpcRecord& npc, const Net::PlayerMovementPacket& packet,
                            std::uint8_t channel) {
    for_each_npc_viewer(audience, npc,
                        [&](PlayerSession& viewer) { Net::send_on_channel_value(viewer.peer, channel, packet); });
}

// Sends the stored action whether or not its playing bit is set, unlike the stream-in, so an
// action's end can reach the viewers too.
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

// Has no check for an empty weapon, unlike the stream-in, so viewers are also told when the weapon
// was taken away.
void send_npc_equipment(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_equipment_packet(npc));
}

// Also goes out for a weapon that is not ranged, then without mode and item id.
void send_npc_ranged_state(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, init_npc_ranged_packet(npc));
}

// Removed armor is sent as well, as index 0 with flags 0; the stream-in leaves the packet out in
// that case.
void broadcast_npc_appearance(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_appearance_packet(npc));
}

// Does not look at identityExplicit, which only decides whether the stream-in includes the body.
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

// Hiding the id is sent as a packet with its own flags value, not by leaving the packet out.
void broadcast_npc_nameplate(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_nameplate_packet(npc));
}

}  // namespace QELMP::Server
