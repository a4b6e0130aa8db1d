#pragma once
// What one NPC simulation step reports: the NPCs it changed or moved (with whether the change
// must arrive reliably and whether an animation ended), the route points reached, the melee
// swings started and landed, and the images that close finished swings.
#include <array>
#include <cstdint>
#include <vector>

#include "protocol/packets/records/PlayerRecords.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

struct NpcRecordUpdate {
    NpcRecord record;
    std::uint8_t changed = 0;             // a state change, sent reliably; 0 for motion and heartbeats
    std::uint8_t actionStateChanged = 0;  // a finished animation ended
};

struct NpcRouteEvent {
    std::uint32_t npcId = 0;
    std::uint64_t pointIndex = 0;  // the point reached, from 0
    std::uint8_t completed = 0;    // the route ended there
};

struct NpcMeleeAttackEvent {
    std::uint32_t npcId = 0;
    std::uint32_t targetPlayerId = 0;
    std::int32_t attackSequence = 0;
    float damage = 0;
    std::uint8_t hit = 0;  // 0 the swing started, 1 it landed
    Net::InteractionStatePacket interaction;
    std::array<float, 7> damageProfile{};  // edge, blunt, point, fire, wind, ice, energy
    std::uint8_t profileValid = 0;
};

struct NpcUpdateResult {
    std::vector<NpcRecordUpdate> records;
    std::vector<NpcRouteEvent> routeEvents;
    std::vector<NpcMeleeAttackEvent> meleeAttacks;
    std::vector<Net::InteractionStatePacket> interactions;
};

}  // namespace QELMP::Server
