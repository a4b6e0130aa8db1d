#pragma once
// Command names as resources register and players type them.
#include <optional>
#include <string>
#include <string_view>

namespace QELMP::Server {

// One leading "/" dropped, then 1 to 64 bytes of ASCII letters, digits, "-", ".", ":" and "_",
// lowered; none when the text does not qualify.
std::optional<std::string> normalize_command_name(std::string_view text);

}  // namespace QELMP::Server
