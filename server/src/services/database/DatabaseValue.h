#pragma once
// One statement parameter or result cell. Strings are byte strings: zero bytes and any
// encoding travel unchanged. Result cells are never bool.
#include <cstdint>
#include <string>
#include <variant>

namespace QELMP::Server {

using DatabaseValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

}  // namespace QELMP::Server
