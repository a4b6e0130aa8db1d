#pragma once
// The words scripts use for an NPC's obstacle behaviour, navigation mode and navigation
// collision mode, and the values the NPC system keeps for them. Words compare exactly.
#include <cstdint>
#include <optional>
#include <string_view>

namespace QELMP::Server {

inline std::optional<std::uint8_t> obstacle_behavior_code(std::string_view word) {
    if (word == "wait") return 0;
    if (word == "avoid") return 1;
    return std::nullopt;
}

inline std::optional<std::uint8_t> navigation_mode_code(std::string_view word) {
    if (word == "builtin") return 0;
    if (word == "scripted") return 1;
    return std::nullopt;
}

inline std::optional<std::uint8_t> collision_mode_code(std::string_view word) {
    if (word == "combined") return 0;
    if (word == "builtin") return 1;
    if (word == "custom") return 2;
    return std::nullopt;
}

inline const char* obstacle_behavior_word(std::uint8_t v) { return v == 1 ? "avoid" : "wait"; }
inline const char* navigation_mode_word(std::uint8_t v) { return v == 1 ? "scripted" : "builtin"; }
inline const char* collision_mode_word(std::uint8_t v) { return v == 1 ? "builtin" : v == 2 ? "custom" : "combined"; }

}  // namespace QELMP::Server
