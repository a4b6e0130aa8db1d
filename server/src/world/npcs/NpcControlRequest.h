#pragma once
// One change to an NPC's combat, animation, health, mana, ammunition or appearance. Every
// sender starts from these defaults and sets the fields of its kind.
#include <array>
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct NpcControlRequest {
    enum Kind : std::uint32_t {
        kRotation = 0,
        kWeaponMode = 1,
        kStartAnimation = 2,
        kStopAnimation = 3,
        kHealth = 4,
        kMaxHealth = 5,
        kInvulnerable = 6,
        kCombatTarget = 7,
        kAttackDamage = 8,
        kSpell = 9,
        kMana = 10,
        kMaxMana = 11,
        kArrows = 12,
        kBolts = 13,
        kCombatSettings = 14,
        kAttackOrder = 15,
        kCombatMovement = 16,
        kIdentity = 17,
        kSkinColor = 18,
        kResetSkinColor = 19,
        kTattoo = 20,
        kResetTattoo = 21,
        kArmorUpgrades = 22,
    };

    std::uint32_t kind = 0;  // a Kind
    float yaw = 0;
    std::int32_t weaponMode = 0;
    std::int16_t animation = 0;
    std::uint8_t loop = 0;
    std::uint16_t blendMs = 150;
    float value = 0;
    std::uint32_t target = 0;
    std::uint8_t invulnerable = 0;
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
    std::uint8_t hasMeleeSkillTier = 0;
    std::uint8_t chaseTarget = 1;
    std::uint8_t chaseGait = 0;  // 0 walk, 1 run
    float chaseSpeed = 1.8f;     // script units per second
    std::string text;            // identity name or tattoo name
    std::array<std::uint8_t, 3> armorUpgradeSlots{};
    std::array<double, 3> skinColor{};  // red, green, blue
};

}  // namespace QELMP::Server
