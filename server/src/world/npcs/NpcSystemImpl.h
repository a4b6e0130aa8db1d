#pragma once
// The private state of the NPC system, shared by its operation files.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/packets/records/PlayerRecords.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

// An NPC's interaction image with nothing in it: the header and play rate 1.
inline Net::InteractionStatePacket empty_npc_interaction() {
    Net::InteractionStatePacket image;
    image.set(Net::InteractionStatePacket::play_rate, 1.0f);
    return image;
}

struct NpcEntry {
    NpcRecord record;
    std::vector<NpcRoutePoint> route;
    std::uint64_t lastStepMs = 0;
    std::uint64_t lastTouchMs = 0;
    std::uint64_t waitUntilMs = 0;
    float routeSpeed = 0;
    std::vector<NavigationPosition> path;
    std::uint64_t pathCursor = 0;
    std::uint64_t pathBlockerRevision = 0;
    std::uint8_t routeBlocked = 0;
    std::uint8_t goalBlockedNotified = 0;
    std::int32_t attackSequence = 0;
    std::uint64_t attackHitMs = 0;
    std::uint64_t nextAttackMs = 0;
    float attackDamageTotal = 0;
    std::array<float, 7> damageProfile{};
    std::uint8_t damageProfileValid = 0;
    Net::InteractionStatePacket interactionState = empty_npc_interaction();
    std::vector<NavigationPosition> chasePath;
    std::uint64_t nextChasePlanMs = 0;
};

struct NpcSystem::Impl {
    const ItemTypeRegistry* registry = nullptr;
    std::shared_ptr<MonsterNavigation> navigation;
    std::unordered_map<std::uint32_t, NpcEntry> entries;
    std::deque<NpcMoveEvent> events;
    std::uint32_t nextId = kFirstNpcId;
    std::uint64_t changeCounter = 1;
    // The last step's lists, handed back for the next one to fill without fresh memory.
    NpcUpdateResult spareResult;
    // The step's actor grid and capsule list, kept so that every step reuses their memory.
    NpcActorGrid stepActors;
    std::vector<ActorCapsule> stepCapsules;

    NpcEntry* entry(std::uint32_t id);
    const NpcEntry* entry(std::uint32_t id) const;
    // revision + 1 (never 0), updatedMs = now, routeCount refreshed; touch also sets lastTouchMs.
    static void bump(NpcEntry& entry, std::uint64_t now);
    static void touch(NpcEntry& entry, std::uint64_t now);
    // Armor, upgrade and item-stat bonuses into the record; true when they changed.
    bool resolve_equipment(NpcEntry& entry) const;
    void remove_events(std::uint32_t id);
};

inline NavigationCollisionMode npc_collision_mode(const NpcRecord& record) {
    return static_cast<NavigationCollisionMode>(record.navigationCollisionMode);
}

inline void clear_npc_velocity(NpcRecord& record) {
    record.velocity = {};
    record.speed = 0;
}

// The waypoints toward the current route point, and the blocked mark with them.
inline void clear_npc_path(NpcEntry& entry) {
    entry.path.clear();
    entry.pathCursor = 0;
    entry.routeBlocked = 0;
}

inline NavigationPosition npc_position(const NpcRecord& record) { return {record.x, record.y, record.z}; }

}  // namespace QELMP::Server
