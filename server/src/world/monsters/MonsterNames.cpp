/*
 * Checks a name in one pass over a view and copies it into a string once every test has passed.
 */
#include "world/monsters/MonsterNames.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMinNameBytes = 3;
constexpr std::size_t kMaxNameBytes = 16;

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> monster_display_name(std::string_view name) {
    const std::size_t first = name.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    // The search above found a character other than a space, so the last one exists too and the
    // length cannot wrap.
    name = name.substr(first, name.find_last_not_of(' ') - first + 1);
    // Measured after trimming, so outer spaces count towards neither limit.
    if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return std::nullopt;
    bool any = false;
    char previous = 0;
    for (const char c : name) {
        if (c == ' ' && previous == ' ') return std::nullopt;
        if (!letter_or_digit(c) && c != ' ' && c != '-' && c != '_') return std::nullopt;
        any = any || letter_or_digit(c);
        previous = c;
    }
    if (!any) return std::nullopt;
    return std::string(name);
}

}  // namespace QELMP::Server
