/*
 * Turns a plain aggregate of movement values into a movement packet, so that a test spells out
 * only the fields it needs.
 */
#pragma once
// Movement snapshots for the movement tests, built field by field.
#include <cstdint>

#include "protocol/packets/Packets.h"

namespace QELMP::Test {

// Tests fill this by position, as in Motion{x, y, z} or Motion{0, 0, 0, 0, kNaN} for yaw, so the
// order of the fields must stay.
struct Motion {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float pitch = 0.0f, yaw = 0.0f, roll = 0.0f;
    float vx = 0.0f, vy = 0.0f, vz = 0.0f;
    float speed = 0.0f;
    std::uint8_t mode = 1;
    std::uint8_t extra = 0;
    std::uint16_t flags = 0;
};

// Leaves player_id unset; the intake puts the session's own id into the packet it stores.
inline Net::PlayerMovementPacket snapshot(const Motion& m, std::uint32_t sequence = 0) {
    Net::PlayerMovementPacket p;
    p.set(Net::PlayerMovementPacket::sequence, sequence);
    p.set(Net::PlayerMovementPacket::x, m.x);
    p.set(Net::PlayerMovementPacket::y, m.y);
    p.set(Net::PlayerMovementPacket::z, m.z);
    p.set(Net::PlayerMovementPacket::pitch, m.pitch);
    p.set(Net::PlayerMovementPacket::yaw, m.yaw);
    p.set(Net::PlayerMovementPacket::roll, m.roll);
    p.set(Net::PlayerMovementPacket::velocity_x, m.vx);
    p.set(Net::PlayerMovementPacket::velocity_y, m.vy);
    p.set(Net::PlayerMovementPacket::velocity_z, m.vz);
    p.set(Net::PlayerMovementPacket::speed, m.speed);
    p.set(Net::PlayerMovementPacket::movement_mode, m.mode);
    p.set(Net::PlayerMovementPacket::extra_state, m.extra);
    p.set(Net::PlayerMovementPacket::flags, m.flags);
    return p;
}

}  // namespace QELMP::Test
