#pragma once
// How NPCs reach the players: each viewer keeps the set of NPCs streamed in to it; an NPC that
// comes into a viewer's range is introduced with its full state in a fixed order, one that leaves
// it (with some hysteresis) is streamed out, and every later change goes only to the viewers in
// the NPC's dimension that have it streamed in. The packets are built from the NPC's record.
// Main thread only.
#include <cstdint>
#include <functional>

#include <enet/enet.h>

#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/packets/records/RangedRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

class NpcSystem;

// Who sees NPCs and what introduces them. `send_combat_state` adds the NPC's ranged and magic
// state and live projectiles at the end of a stream-in; unset, there is none.
struct NpcAudience {
    PlayerSessionMap& sessions;
    const NpcSystem& npcs;
    double sync_distance = 0.0;
    std::function<void(ENetPeer*, std::uint32_t npc, std::uint64_t now)> send_combat_state = {};
};

// The packets of an NPC.
Net::PlayerMovementPacket build_npc_movement_packet(const NpcRecord& npc);
Net::PlayerNamePacket init_npc_name_packet(const NpcRecord& npc);
Net::PlayerSkinPacket init_npc_skin_packet(const NpcRecord& npc);
Net::EquipmentStatePacket build_npc_equipment_packet(const NpcRecord& npc);
Net::RangedWeaponStatePacket init_npc_ranged_packet(const NpcRecord& npc);
Net::AppearanceStatePacket build_npc_appearance_packet(const NpcRecord& npc);
Net::PlayerCustomizationStatePacket build_npc_customization_packet(const NpcRecord& npc);
Net::NameplateStatePacket build_npc_nameplate_packet(const NpcRecord& npc);
Net::ProgressionSnapshotPacket build_npc_progression_packet(const NpcRecord& npc);
Net::PlayerBodyPacket build_npc_body_packet(const NpcRecord& npc);

// The viewer has a snapshot in the dimension, finite, within range x factor of the point.
bool viewer_sees_npc(const PlayerSession& viewer, const NpcRecord& npc, double range);

// Introduces the NPC to one viewer.
void send_npc_stream_in(const NpcAudience& audience, ENetPeer* viewer, const NpcRecord& npc, std::uint64_t now);
// Every reachable viewer in range that does not have the NPC yet gets it.
void broadcast_npc_stream_in(const NpcAudience& audience, const NpcRecord& npc, std::uint64_t now);
// The stream-out, reliable, to every session that had the NPC (the NPC is gone).
void stream_out_npc(PlayerSessionMap& sessions, std::uint32_t npc, std::uint64_t time_ms);

// The viewer family: nothing when the NPC is gone or no longer in the record's dimension;
// otherwise the packet to each connected viewer in its dimension that has it streamed in.
// Movement goes on the given channel value (0 unreliable, 1 reliable), the rest reliable.
void broadcast_npc_movement(const NpcAudience& audience, const NpcRecord& npc, const Net::PlayerMovementPacket& packet,
                            std::uint8_t channel);
void broadcast_npc_action(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_interaction(const NpcAudience& audience, const NpcRecord& npc,
                               const Net::InteractionStatePacket& image);
void send_npc_life_state(const NpcAudience& audience, const NpcRecord& npc);
void send_npc_equipment(const NpcAudience& audience, const NpcRecord& npc);
void send_npc_ranged_state(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_appearance(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_body(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_customization(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_progression(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_name(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_skin(const NpcAudience& audience, const NpcRecord& npc);
void broadcast_npc_nameplate(const NpcAudience& audience, const NpcRecord& npc);

// The 100 ms pass over the NPC system's snapshot: streams NPCs in to viewers that now see them
// and out of viewers that no longer do (range x 1.15 once streamed in).
void stream_npcs_to_players(const NpcAudience& audience, std::uint64_t now);

}  // namespace QELMP::Server
