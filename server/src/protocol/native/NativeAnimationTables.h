#pragma once
// The animations that the native climb and acrobatics features may report, by the index that
// travels on the wire. Row 0 of each table stands for "no animation" (empty path, length 0).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace QELMP::Server {

struct NativeAnimationRow {
    std::u32string path;  // "/Game/AnimLibrary/Humanoid/Man/<folder>/<asset>.<asset>"
    float length_seconds = 0.0f;
    std::uint8_t needs_climbing_skill = 0;
    std::uint8_t client_flag = 0;  // the client's own; the server never reads it
};

inline constexpr std::size_t kClimbAnimationCount = 148;
inline constexpr std::size_t kAcrobaticsAnimationCount = 50;

// Built once on first use.
std::span<const NativeAnimationRow> climb_animation_table();
std::span<const NativeAnimationRow> acrobatics_animation_table();

}  // namespace QELMP::Server
