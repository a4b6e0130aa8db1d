#pragma once
// The one check of the chapter screen and area notification requests that scripts send to a
// client: two texts and a display time. No state.
#include <string_view>

namespace QELMP::Server {

inline constexpr std::size_t kMaxScreenFirstTextBytes = 256;
inline constexpr std::size_t kMaxScreenSecondTextBytes = 512;
inline constexpr double kMinScreenTextDurationMs = 1000;
inline constexpr double kMaxScreenTextDurationMs = 30000;

// The first text at most 256 bytes (empty allowed), the second 1 to 512, both acceptable text
// (well-formed UTF-8 without control characters, U+007F..U+009F or the line and paragraph
// separators); the duration finite, whole and from 1000 to 30000 ms.
bool validate_screen_text_args(std::string_view first, std::string_view second, double duration_ms);

}  // namespace QELMP::Server
