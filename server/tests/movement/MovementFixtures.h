#pragma once
// Movement snapshots for the movement tests, built field by field.
#include <cstdint>

#include "protocol/packets/Packets.h"

namespace QELMP::Test {

struct Motion {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float pitch = 0.0f, yaw = 0.0f, roll = 0.0f;
    float vx = 0.0f, vy = 0.0f, vz = 0.0f;
    float speed = 0.0f;
    std::uint8_t mode = 1;
    std::uint8_t extra = 0;
    std::uint16_t flags = 0;
};

inline Net::PlayerMovementPacket snapshot(const Motion& m, std::uint32_t sequence = 0) {
    Net::PlayerMovementPacket p;
    p.write<std::uint32_t, 11>(sequence);
    p.write<float, 23>(m.x);
    p.write<float, 27>(m.y);
    p.write<float, 31>(m.z);
    p.write<float, 35>(m.pitch);
    p.write<float, 39>(m.yaw);
    p.write<float, 43>(m.roll);
    p.write<float, 47>(m.vx);
    p.write<float, 51>(m.vy);
    p.write<float, 55>(m.vz);
    p.write<float, 59>(m.speed);
    p.write<std::uint8_t, 63>(m.mode);
    p.write<std::uint8_t, 64>(m.extra);
    p.write<std::uint16_t, 65>(m.flags);
    return p;
}

}  // namespace QELMP::Test
