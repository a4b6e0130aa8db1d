/*
 * Vets two texts and a duration: lengths are compared before a text is decoded code point by code
 * point, and the first failure refuses the lot.
 */
#include "protocol/players/ScreenTextArgs.h"

#include <cmath>

#include "core/foundation/Utf8.h"

namespace QELMP::Server {

namespace {

bool shown_code_point(std::uint32_t c) { return c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029; }

// An empty text passes, so the caller tests for emptiness itself.
bool acceptable_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<std::uint32_t> c = next_utf8_code_point(text, at);
        if (!c || !shown_code_point(*c)) return false;
    }
    return true;
}

}  // namespace

bool validate_screen_text_args(std::string_view first, std::string_view second, double duration_ms) {
    if (first.size() > kMaxScreenFirstTextBytes || !acceptable_text(first)) return false;
    if (second.empty() || second.size() > kMaxScreenSecondTextBytes || !acceptable_text(second)) return false;
    // A fractional time such as 1500.5 fails, its floor being 1500.
    return std::isfinite(duration_ms) && std::floor(duration_ms) == duration_ms &&
           duration_ms >= kMinScreenTextDurationMs && duration_ms <= kMaxScreenTextDurationMs;
}

}  // namespace QELMP::Server
