#pragma once
// The display-name rule of monsters, shared by the scripts' layer and the host: spaces at both
// ends are dropped; the rest is 3..16 ASCII letters, digits, '-', '_' and single spaces, with at
// least one letter or digit.
#include <optional>
#include <string>
#include <string_view>

namespace QELMP::Server {

// The trimmed name, or none when it breaks the rule.
std::optional<std::string> monster_display_name(std::string_view name);

}  // namespace QELMP::Server
