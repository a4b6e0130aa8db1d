#pragma once
// What a test client sends for its bow: the equipment report (type 9) and a fire request
// (type 40) that names the drawn bow, with the aim's origin and direction at full strength.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/foundation/WireId.h"
#include "support/TestClient.h"

namespace QELMP::Test {

inline const std::uint32_t kTestBow = Server::wire_id("bow_long_01");

inline std::vector<std::uint8_t> equipment_report(std::uint32_t sequence, std::uint8_t kind, std::uint16_t flags,
                                                  std::uint32_t item) {
    std::vector<std::uint8_t> bytes = build_packet(9, 36);
    std::memcpy(bytes.data() + 11, &sequence, 4);
    bytes[23] = kind;
    bytes[24] = kind;
    std::memcpy(bytes.data() + 26, &flags, 2);
    std::memcpy(bytes.data() + 28, &item, 4);
    return bytes;
}

inline std::vector<std::uint8_t> fire_request(std::uint32_t sequence, std::uint32_t shot_id,
                                              std::array<float, 3> origin, std::array<float, 3> direction) {
    std::vector<std::uint8_t> bytes = build_packet(40, 77);
    const std::uint32_t draw_id = 1;
    const std::uint16_t flags = 3;
    const float aim[7] = {origin[0], origin[1], origin[2], direction[0], direction[1], direction[2], 1.0f};
    std::memcpy(bytes.data() + 11, &draw_id, 4);
    std::memcpy(bytes.data() + 15, &shot_id, 4);
    std::memcpy(bytes.data() + 19, &sequence, 4);
    bytes[31] = 7;
    bytes[32] = 11;
    std::memcpy(bytes.data() + 35, &flags, 2);
    std::memcpy(bytes.data() + 37, &kTestBow, 4);
    std::memcpy(bytes.data() + 49, aim, sizeof aim);
    return bytes;
}

}  // namespace QELMP::Test
