#pragma once
// One requested change of one item type stat property.
#include <cstdint>
#include <optional>
#include <string>

namespace QELMP::Server {

struct ItemStatChange {
    std::string item;             // item code or alias, any ASCII case
    std::uint8_t property = 0;    // 0..48
    std::optional<double> value;  // none: remove the override
};

}  // namespace QELMP::Server
