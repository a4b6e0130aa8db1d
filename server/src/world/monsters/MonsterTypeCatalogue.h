#pragma once
// The 35 built-in monster types with the values the simulation reads. Asset paths and the
// numeric columns no server operation reads are not carried.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace QELMP::Server {

struct MonsterType {
    std::uint16_t id = 0;
    std::string_view name;
    float radius = 0.0f;
    float half_height = 0.0f;
    float health = 0.0f;
    float speed = 0.0f;
    float aggro_radius = 0.0f;
    float attack_range = 0.0f;
    float leash_distance = 0.0f;
    float hit_radius = 0.0f;
    float attack_damage = 0.0f;
    std::uint32_t attack_interval_ms = 0;
    std::uint32_t hit_delay_ms = 0;
    std::uint32_t attack_duration_ms = 0;
    std::uint32_t hit_reaction_ms = 0;
    std::uint8_t may_be_aggressive = 0;
    std::uint8_t walker = 0;  // 0: flying
};

namespace MonsterTypeCatalogue {

std::span<const MonsterType> rows();
const MonsterType* find(std::uint16_t id);
// The name as given must be lower case already.
const MonsterType* find_by_name(std::string_view lower_name);

}  // namespace MonsterTypeCatalogue

// The step height of movement tests and path searches: by size for walkers, unbounded for flyers.
float monster_step_limit(const MonsterType& type);
// The size-based step (70 / 45 / 15) whatever the walker flag.
float monster_size_step(const MonsterType& type);
// How far above or below a move goal still counts as arrived.
float monster_goal_tolerance(const MonsterType& type, float acceptance_radius);

// The largest capsule radius of the table.
inline constexpr float kMaxMonsterRadius = 180.0f;

// Other monsters are tested as capsules widened by this much.
inline constexpr float kMonsterTestWidening = 15.0f;

}  // namespace QELMP::Server
