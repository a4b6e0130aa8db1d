#pragma once
// The text fields of the client hello and the rules they must pass.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QELMP::Server {

inline constexpr std::size_t kPlayerNameMinLength = 3;
inline constexpr std::size_t kPlayerNameMaxLength = 16;

// The field's text up to its first zero byte, or the whole field when it has none.
std::string read_fixed_text33(const std::array<std::uint8_t, 33>& field);
std::string read_fixed_text17(const std::array<std::uint8_t, 17>& field);

// Strips leading and trailing spaces (0x20 only). The rest must be 3 to 16 bytes of ASCII
// letters, digits, '-', '_' and single spaces, with at least one letter or digit. The result
// keeps the client's letter case.
std::optional<std::string> normalize_player_name(std::string_view text);

// Exactly 32 hexadecimal digits of either case, in lowercase.
std::optional<std::string> parse_client_serial(std::string_view text);

}  // namespace QELMP::Server
