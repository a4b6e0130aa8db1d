#pragma once
// The text fields of the client hello and the rules they must pass. The name field passes the
// players' name rule (protocol/players/PlayerNames.h), which renames and NPC names share.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QELMP::Server {

// The field's text up to its first zero byte, or the whole field when it has none.
std::string read_fixed_text33(const std::array<std::uint8_t, 33>& field);
std::string read_fixed_text17(const std::array<std::uint8_t, 17>& field);

// Exactly 32 hexadecimal digits of either case, in lowercase.
std::optional<std::string> parse_client_serial(std::string_view text);

}  // namespace QELMP::Server
