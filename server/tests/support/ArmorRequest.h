#pragma once
// A test client's armor request (type 33): the armor, its flags, the appearance revision the
// client holds and the three upgrade slots.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/TestClient.h"

namespace QELMP::Test {

struct ArmorRequest {
    std::uint32_t sequence = 0;
    std::uint8_t armor = 0;
    std::uint8_t flags = 0;
    std::uint32_t revision = 1;
    std::array<std::uint8_t, 3> slots{};
};

inline std::vector<std::uint8_t> armor_request(std::uint32_t player, const ArmorRequest& r) {
    std::vector<std::uint8_t> bytes = build_packet(33, 38);
    std::memcpy(bytes.data() + 7, &player, 4);
    std::memcpy(bytes.data() + 11, &r.sequence, 4);
    bytes[23] = r.armor;
    bytes[24] = r.flags;
    const std::uint16_t catalog = 2;
    std::memcpy(bytes.data() + 25, &catalog, 2);
    std::memcpy(bytes.data() + 27, &r.revision, 4);
    std::memcpy(bytes.data() + 35, r.slots.data(), 3);
    return bytes;
}

}  // namespace QELMP::Test
