#pragma once
// The catalogue of the 962 character animations that players and NPCs play on request
// (catalogue version 1). Scripts name an animation by its alias; the catalogue index is what
// travels to clients. The timing sections of rows 28 and on are in
// protocol/data/AnimationSectionTable.h.
#include <cstdint>
#include <span>
#include <string_view>

namespace QELMP::Server {

struct AnimationAlias {
    std::uint16_t catalog_index = 0;  // 1..962, the row position + 1
    std::string_view alias;           // 1..30 of a-z, 0-9, '-', '.', '_'; all distinct
    std::string_view asset_path;
    float entry_time = 0.0f;  // seconds to the start of the looping part
    std::uint8_t looped = 0;
    std::uint8_t sequence = 0;  // 1: a plain animation sequence, 0: a montage
};

std::span<const AnimationAlias> animation_alias_table();

// The row whose alias equals `alias` byte for byte, or null. No case folding: a text that is
// empty or holds any byte outside a-z, 0-9, '-', '.', '_' gives null without a search.
const AnimationAlias* find_animation_alias(std::string_view alias);
// The row of a catalogue index 1..962, or null.
const AnimationAlias* find_animation_by_index(std::uint32_t catalog_index);

}  // namespace QELMP::Server
