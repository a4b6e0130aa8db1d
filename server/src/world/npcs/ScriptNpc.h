#pragma once
// An NPC as scripts see it, copied field by field from the NPC's record, and one point of a
// scripted NPC route.
#include <array>
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct ScriptNpcRoutePoint {
    double x = 0, y = 0, z = 0;  // engine units
    double yaw = 0;              // degrees; used when hasYaw
    bool hasYaw = false;
    std::uint32_t waitMs = 0;
};

struct ScriptNpc {
    std::uint32_t id = 0;
    std::string ownerResource;
    std::string name;
    std::string skin;
    std::string armor;
    std::array<std::uint8_t, 3> armorUpgradeSlots{};
    std::string weapon;
    double x = 0, y = 0, z = 0;  // engine units
    double yaw = 0;              // degrees
    double speed = 0;            // engine units per second
    std::uint64_t routeIndex = 0;
    std::uint64_t routeCount = 0;
    std::uint8_t routeLoop = 0;
    std::uint8_t routeActive = 0;
    std::uint8_t paused = 0;
    std::uint8_t nameplateIdVisible = 1;
    std::string obstacleBehavior;         // "avoid" or "wait"
    std::string navigationMode;           // "builtin" or "scripted"
    std::string navigationCollisionMode;  // "builtin", "custom" or "combined"
    std::string weaponMode;               // "none", "fist", "melee", "bow", "crossbow" or "magic"
    std::string animation;                // the scripted animation while one is active
    double health = 0;
    double maxHealth = 0;
    double attackDamage = 0;
    std::uint8_t invulnerable = 0;
    std::uint32_t combatTarget = 0;  // player id, 0 none
    std::uint16_t spell = 0;
    std::uint8_t spellLevel = 1;
    float mana = 0;
    float maxMana = 100;
    std::uint16_t arrows = 0;
    std::uint16_t bolts = 0;
    float range = 15;  // script units
    float dexterity = 10;
    std::uint32_t aimTimeMs = 600;
    std::uint32_t cooldownMs = 1000;
    std::uint8_t skillTier = 0;
    std::uint8_t consumeAmmo = 1;
    std::uint8_t consumeMana = 1;
    std::uint8_t meleeSkillTier = 0;
    std::uint8_t chaseTarget = 1;
    std::uint8_t chaseGait = 0;  // 0 walk, 1 run
    float chaseSpeed = 1.8f;     // script units per second
    std::string combatState;
    std::uint8_t combatStateValue = 0;
    std::string identity;
    std::uint8_t identityExplicit = 0;
    std::uint8_t skinColorSet = 0;
    std::array<std::uint8_t, 3> skinColor{255, 255, 255};
    std::uint8_t tattooSet = 0;
    std::uint16_t tattoo = 0;
    double baseMaxHealth = 0;
    double baseMaxMana = 0;
    double baseDexterity = 0;
    double armorHealthBonus = 0;
    double armorManaBonus = 0;
    double armorStrengthBonus = 0;
    double armorDexterityBonus = 0;
};

}  // namespace QELMP::Server
