/*
 * Chooses the swing for a melee attack from weapon kind, skill tier and a running sequence number,
 * and gives its id, length, start position and delay to the hit. Untrained kinds 0 to 2 get fixed
 * values, while higher tiers and kinds 3 to 6 search the constant rows. A combination that is not
 * found gives a default result with id 0. Nothing here is mutable, so calls need no order.
 */
#include "world/melee/MeleeAttackAnimations.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace QELMP::Server {

namespace {

// Only these rows are known; the others of the game's animation set are missing data.
constexpr std::array<MeleeAttackAnimationRow, 5> kRows = {{
    {0x6BF76424u, 2.8f, 0.6587f, 1, 2, 'B'},        // A_Man_S1H_Ma_A_B01
    {0xE578816Au, 2.53889f, 0.580227f, 1, 0, 'L'},  // A_Man_S1H_Un_A_L01
    {0x0D90B9DAu, 2.45556f, 0.587223f, 1, 0, 'R'},  // A_Man_S1H_Un_A_R01
    {0xE6A93E0Au, 2.96667f, 0.729073f, 2, 0, 'L'},  // A_Man_S2H_Un_A_L01
    {0x97C820EAu, 2.86667f, 0.678952f, 2, 0, 'R'},  // A_Man_S2H_Un_A_R01
}};

constexpr std::uint32_t kFistSwingId = 0x8C8C7415u;
constexpr float kFixedStartPosition = 0.18f;

MeleeAttackAnimation from_row(const MeleeAttackAnimationRow& row) {
    MeleeAttackAnimation swing;
    swing.animation_id = row.animation_id;
    // Skips a quarter of the time before the hit, at most 0.18 s. A hit time of 0.6587 starts at
    // 0.1647 s and leaves a delay of 494 ms; 0.729073 is capped at 0.18.
    swing.start_position_s = std::min(row.hit_time * 0.25f, kFixedStartPosition);
    swing.duration_ms = static_cast<std::uint32_t>(std::ceil(static_cast<double>(row.duration) * 1000.0));
    swing.hit_delay_ms =
        static_cast<std::uint32_t>(std::lround((static_cast<double>(row.hit_time) - swing.start_position_s) * 1000.0));
    return swing;
}

MeleeAttackAnimation from_table(std::uint8_t kind, std::uint32_t sequence, std::uint8_t skill) {
    const char side = (sequence % 2 == 1) ? 'R' : 'L';
    const MeleeAttackAnimationRow* first = nullptr;
    for (const MeleeAttackAnimationRow& row : kRows) {
        if (row.weapon_kind != kind || row.skill_tier != skill) continue;
        if (row.side == side) return from_row(row);
        // Kept for when no row has the wanted side: kind 1 at tier 2 has just a 'B' row, so odd
        // and even sequences both get it.
        if (first == nullptr) first = &row;
    }
    return first != nullptr ? from_row(*first) : MeleeAttackAnimation{};
}

MeleeAttackAnimation built_in(std::uint32_t id, std::uint32_t duration_ms, std::uint32_t hit_delay_ms) {
    return MeleeAttackAnimation{id, duration_ms, hit_delay_ms, kFixedStartPosition};
}

}  // namespace

std::span<const MeleeAttackAnimationRow> melee_attack_animation_table() { return kRows; }

const MeleeAttackAnimationRow* find_melee_attack_animation(std::uint32_t animation_id) {
    for (const MeleeAttackAnimationRow& row : kRows) {
        if (row.animation_id == animation_id) return &row;
    }
    return nullptr;
}

// Untrained fists, swords and two-handed swords have fixed swings; everything else comes from
// the table by kind, tier and the side the sequence alternates.
MeleeAttackAnimation select_melee_attack_animation(std::uint8_t kind, std::uint32_t sequence, std::uint8_t skill) {
    if (skill > 2) return {};
    if (skill != 0 || (kind >= 3 && kind <= 6)) return from_table(kind, sequence, skill);
    const bool odd = sequence % 2 == 1;
    switch (kind) {
        case 0: {
            const MeleeAttackAnimationRow* row = find_melee_attack_animation(kFistSwingId);
            // Starts the swing so that the fixed 600 ms delay ends at the row's hit time; without
            // a row it starts at 0.
            const float start = row != nullptr ? std::max(row->hit_time - 0.6f, 0.0f) : 0.0f;
            return MeleeAttackAnimation{kFistSwingId, 2867, 600, start};
        }
        // The start is the full 0.18 s here, not a quarter of the hit time: 0.587223 - 0.18 gives
        // 407 ms, where from_row would give 440.
        case 1: return odd ? built_in(0x0D90B9DAu, 2456, 407) : built_in(0xE578816Au, 2539, 400);
        case 2: return odd ? built_in(0x97C820EAu, 2867, 499) : built_in(0xE6A93E0Au, 2967, 549);
        default: return {};
    }
}

}  // namespace QELMP::Server
