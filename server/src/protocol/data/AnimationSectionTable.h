#pragma once
// The group and the entry, loop and exit sections of the catalogue animations 28..962 (the
// animation timing table): the Lua animation functions report them and the NPC system takes an
// animation's duration from them (the three section lengths added up).
#include <cstdint>
#include <span>
#include <string_view>

namespace QELMP::Server {

struct AnimationSection {
    std::uint16_t catalog_index = 0;
    std::string_view group;  // "work", "rest", "daily", "pose", "gather", "craft", "carry", "gesture", "fishing"
    std::string_view entry_name;
    std::string_view loop_name;
    std::string_view exit_name;
    float entry_start = 0.0f;  // seconds within the animation
    float entry_end = 0.0f;
    float loop_start = 0.0f;
    float loop_end = 0.0f;
    float exit_start = 0.0f;
    float exit_end = 0.0f;
};

// 935 rows; row k belongs to catalogue index 28 + k.
std::span<const AnimationSection> animation_section_table();
// The section record of a catalogue index: present only for 28..962, and only when its row
// carries that index.
const AnimationSection* find_animation_section(std::uint32_t catalog_index);

}  // namespace QELMP::Server
