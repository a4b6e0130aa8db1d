#pragma once
// The humanoid melee attack montages: their wire ids, lengths and hit times, which the server
// uses to time players' swings and to pick the swing an NPC plays. Built-in data; any thread.
#include <cstdint>
#include <span>

namespace QELMP::Server {

struct MeleeAttackAnimationRow {
    std::uint32_t animation_id = 0;  // wire id of the montage path
    float duration = 0.0f;           // seconds at play rate 1
    float hit_time = 0.0f;           // seconds into the montage
    std::uint8_t weapon_kind =
        0;  // 0 fists, 1 sword, 2 two-handed sword, 3 axe, 4 two-handed axe, 5 mace, 6 two-handed mace
    std::uint8_t skill_tier = 0;  // 0 untrained, 1 trained, 2 master
    char side = 'R';              // 'L', 'R', 'T' or 'B'
};

// The rows the server carries, in table order (the game's set has 282; the rest are missing).
std::span<const MeleeAttackAnimationRow> melee_attack_animation_table();
// The first row with this id, or null.
const MeleeAttackAnimationRow* find_melee_attack_animation(std::uint32_t animation_id);

// The swing an attacker plays; id 0 is none.
struct MeleeAttackAnimation {
    std::uint32_t animation_id = 0;
    std::uint32_t duration_ms = 0;
    std::uint32_t hit_delay_ms = 0;
    float start_position_s = 0.18f;
};

MeleeAttackAnimation select_melee_attack_animation(std::uint8_t kind, std::uint32_t sequence, std::uint8_t skill);

}  // namespace QELMP::Server
