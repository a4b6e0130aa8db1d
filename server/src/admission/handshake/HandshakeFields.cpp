#include "admission/handshake/HandshakeFields.h"

#include "admission/bans/BanList.h"

namespace QELMP::Server {
namespace {

template <std::size_t N>
std::string read_fixed_text(const std::array<std::uint8_t, N>& field) {
    std::size_t length = 0;
    while (length < N && field[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(field.data()), length);
}

bool is_ascii_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string read_fixed_text33(const std::array<std::uint8_t, 33>& field) { return read_fixed_text(field); }

std::string read_fixed_text17(const std::array<std::uint8_t, 17>& field) { return read_fixed_text(field); }

std::optional<std::string> normalize_player_name(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (name.size() < kPlayerNameMinLength || name.size() > kPlayerNameMaxLength) return std::nullopt;
    bool has_letter_or_digit = false;
    char previous = '\0';
    for (const char c : name) {
        if (c == ' ' && previous == ' ') return std::nullopt;
        if (is_ascii_letter_or_digit(c)) {
            has_letter_or_digit = true;
        } else if (c != '-' && c != '_' && c != ' ') {
            return std::nullopt;
        }
        previous = c;
    }
    if (!has_letter_or_digit) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> parse_client_serial(std::string_view text) { return normalize_client_serial(text); }

}  // namespace QELMP::Server
