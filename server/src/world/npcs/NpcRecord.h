#pragma once
// The record of one server-driven NPC as every operation of the NPC system reports it (always a
// copy), and the small records the operations take and give.
#include <array>
#include <cstdint>
#include <string>

#include "protocol/packets/records/PlayerRecords.h"

namespace QELMP::Server {

inline constexpr std::uint32_t kFirstNpcId = 0x80000000u;
inline constexpr std::size_t kMaxNpcs = 8192;
inline constexpr std::size_t kMaxNpcMoveEvents = 16384;
inline constexpr float kNpcRadius = 35.0f;
inline constexpr float kNpcHalfHeight = 80.0f;
// The step height of every NPC navigation query.
inline constexpr float kNpcStepHeight = 45.0f;

// Weapon modes.
inline constexpr std::uint32_t kNpcModeNone = 0;
inline constexpr std::uint32_t kNpcModeFist = 1;
inline constexpr std::uint32_t kNpcModeMelee = 2;
inline constexpr std::uint32_t kNpcModeBow = 3;
inline constexpr std::uint32_t kNpcModeCrossbow = 4;
inline constexpr std::uint32_t kNpcModeMagic = 5;

struct NpcRecord {
    std::uint32_t id = 0;
    std::uint32_t revision = 1;
    std::uint64_t updatedMs = 0;
    std::string ownerResource;
    std::string name;
    std::string skin;
    std::string armor;
    std::array<std::uint8_t, 3> armorUpgradeSlots{};
    std::string weapon;
    float x = 0, y = 0, z = 0;
    float yaw = 0;
    std::array<float, 3> velocity{};
    float speed = 0;
    std::uint64_t routeIndex = 0;
    std::uint64_t routeCount = 0;
    std::uint8_t routeLoop = 0;
    std::uint8_t routeActive = 0;
    std::uint8_t obstacleBehavior = 0;         // 0 wait, 1 avoid
    std::uint8_t navigationMode = 0;           // 0 builtin, 1 scripted
    std::uint8_t navigationCollisionMode = 0;  // 0 combined, 1 builtin, 2 custom
    std::uint8_t moveGoalActive = 0;
    std::array<float, 3> goal{};
    float goalSpeed = 0;
    float goalAcceptRadius = 0;
    std::uint8_t paused = 0;
    std::uint8_t nameplateIdVisible = 1;
    std::uint32_t weaponMode = kNpcModeNone;
    Net::ActionStatePacket actionState;  // action kind 1 until an animation is started
    std::uint64_t animationEndMs = 0;
    float health = 100, maxHealth = 100;
    std::uint8_t invulnerable = 1;
    float attackDamage = 10;
    std::uint32_t combatTarget = 0;
    std::uint16_t spell = 0;
    std::uint8_t spellLevel = 1;
    float mana = 0, maxMana = 100;
    std::uint16_t arrows = 0, bolts = 0;
    float range = 15;  // script units
    float dexterity = 10;
    std::uint32_t aimTimeMs = 600;
    std::uint32_t cooldownMs = 1000;
    std::uint8_t skillTier = 0;
    std::uint8_t consumeAmmo = 1;
    std::uint8_t consumeMana = 1;
    std::uint8_t meleeSkillTier = 0;
    std::uint32_t meleeSkillRevision = 1;
    std::uint8_t chaseTarget = 1;
    std::uint8_t chaseGait = 0;  // 0 walk, 1 run
    float chaseSpeed = 1.8f;     // script units per second
    std::uint64_t combatSyncRevision = 1;
    std::uint64_t hitReactionUntilMs = 0;
    std::uint8_t attackOnce = 0;
    std::string combatState = "idle";
    std::uint8_t combatStateValue = 0;
    Net::PlayerLifeStatePacket lifeState;
    std::string identity = "default";
    std::uint8_t identityExplicit = 0;
    std::uint8_t skinColorSet = 0;
    std::array<std::uint8_t, 3> skinColor{255, 255, 255};
    std::uint8_t tattooSet = 0;
    std::uint16_t tattoo = 0;
    std::uint32_t dimension = 0;
    float baseMaxHealth = 100, baseMaxMana = 100, baseDexterity = 10;
    float armorHealthBonus = 0, armorManaBonus = 0, armorStrengthBonus = 0, armorDexterityBonus = 0;
    std::uint64_t statsRevision = 0;

    NpcRecord() { actionState.set(Net::ActionStatePacket::action_kind, 1); }

    // The life-state image's revision and the action image's sequence.
    std::uint32_t life_revision() const { return lifeState.get(Net::PlayerLifeStatePacket::revision); }
    std::uint32_t action_sequence() const { return actionState.get(Net::ActionStatePacket::revision); }
    std::uint16_t action_flags() const { return actionState.get(Net::ActionStatePacket::action_flags); }
    std::uint16_t action_animation() const { return actionState.get(Net::ActionStatePacket::animation_index); }
};

struct NpcSpawnRequest {
    std::string ownerResource;
    std::string name;
    std::string skin;
    std::string armor;
    std::string weapon;
    float x = 0, y = 0, z = 0;
    float yaw = 0;
    std::uint8_t collisionMode = 0;
    std::uint32_t dimension = 0;
};

struct NpcRoutePoint {
    float x = 0, y = 0, z = 0;
    float yaw = 0;
    std::uint8_t hasYaw = 0;
    std::uint32_t waitMs = 0;
};

// One player as the NPC simulation and its sight and movement tests see it.
struct NpcPlayerPose {
    std::uint32_t playerId = 0;
    float x = 0, y = 0, z = 0;
    std::uint8_t valid = 0;
    float radius = 0;
    float halfHeight = 0;
    std::uint8_t fresh = 0;
    std::uint32_t dimension = 0;
};

struct NpcMoveEvent {
    std::uint32_t npcId = 0;
    std::uint8_t blocked = 0;
    std::uint8_t reason = 0;  // the codes of NpcMoveTestResult
    std::uint64_t blockerId = 0;
    std::uint8_t blockerKind = 0;  // 1 player, 2 NPC, 3 monster
};

// Reasons: 0 clear, 1 unknown NPC, 2 invalid input, 3 distance limit, 4 world collision,
// 5 dynamic collision.
struct NpcMoveTestResult {
    std::uint8_t reason = 0;
    std::uint64_t blockerId = 0;
    std::uint8_t blockerKind = 0;
};

struct NpcProjectileHitResult {
    NpcRecord record;
    float damage = 0;  // dealt: old health minus new
    std::uint8_t killed = 0;
};

}  // namespace QELMP::Server
