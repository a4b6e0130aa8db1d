/*
 * Sets up a ranged replication for one shooter and feeds it poses, weapons and shot requests at
 * times the test chooses, so no clock is involved. A test first makes the shooter ready, then
 * sends shots described by a few named fields; each becomes a packet with the next sequence number
 * and goes straight to the replication. The results come back as variants, from which the test
 * picks the packet type it expects.
 */
#pragma once
// A ranged replication with one shooter, and shot requests built field by field: how the unit
// tests of bows and crossbows start.
#include <array>
#include <cstdint>
#include <variant>

#include "core/foundation/WireId.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::RangedTest {

using Server::RangedResult;
using Server::RangedResults;

inline constexpr std::uint32_t kShooter = 5;
inline const std::uint32_t kBow = Server::wire_id("bow_long_01");
inline const std::uint32_t kCrossbow = Server::wire_id("crossbow_01");

// The fields of one type 40; the sequence is the bench's next one unless given.
struct Shot {
    // Tests name the fields they change, as in {.kind = 14, .mode = 8}; designated initialisers
    // must follow the declaration order, so moving a field can break those calls.
    std::uint8_t kind = 2;
    std::uint32_t shot_id = 0;
    std::uint32_t draw_id = 1;
    std::uint8_t mode = 7;
    std::uint16_t flags = 2;  // drawn
    float strength = 1.0f;
    std::array<float, 3> origin{0.0f, 0.0f, 100.0f};
    std::array<float, 3> direction{1.0f, 0.0f, 0.0f};
    // The id written into the packet; the bench passes the real sender, kShooter, separately.
    std::uint32_t actor = 0;
    std::uint32_t sequence = 0;  // 0: the next one
    // Sends a literal 0, which the sequence field cannot ask for because 0 there means the next
    // one.
    bool zero_sequence = false;
};

inline Net::RangedShotRequestPacket shot_request(const Shot& s, std::uint32_t sequence) {
    Net::RangedShotRequestPacket p;
    p.set(Net::RangedShotRequestPacket::actor_id, s.actor);
    p.set(Net::RangedShotRequestPacket::draw_id, s.draw_id);
    p.set(Net::RangedShotRequestPacket::shot_id, s.shot_id);
    p.set(Net::RangedShotRequestPacket::sequence, sequence);
    p.set(Net::RangedShotRequestPacket::weapon_mode, s.mode);
    p.set(Net::RangedShotRequestPacket::request_kind, s.kind);
    p.set(Net::RangedShotRequestPacket::flags, s.flags);
    p.set(Net::RangedShotRequestPacket::origin_x, s.origin[0]);
    p.set(Net::RangedShotRequestPacket::origin_y, s.origin[1]);
    p.set(Net::RangedShotRequestPacket::origin_z, s.origin[2]);
    p.set(Net::RangedShotRequestPacket::direction_x, s.direction[0]);
    p.set(Net::RangedShotRequestPacket::direction_y, s.direction[1]);
    p.set(Net::RangedShotRequestPacket::direction_z, s.direction[2]);
    p.set(Net::RangedShotRequestPacket::draw_strength, s.strength);
    return p;
}

struct Bench {
    Server::RangedReplication ranged;
    std::uint32_t sequence = 0;

    explicit Bench(Server::RangedConfig config = {}) { ranged.init(config); }

    // Full health at the default position; the same talent value serves bow and crossbow.
    void pose(std::uint64_t time, std::uint8_t talent = 0, float dexterity = 0.0f) {
        Server::RangedActorPose pose;
        pose.actor_id = kShooter;
        pose.time_ms = time;
        pose.health = pose.max_health = 100.0f;
        pose.dexterity = dexterity;
        pose.bow_talent = pose.crossbow_talent = talent;
        ranged.update_actor_pose(pose);
    }
    // A bow (or crossbow) in hand, drawn, with ammunition and a fresh pose at `now`.
    void ready(std::uint8_t mode, std::uint64_t now, std::uint16_t ammo = 10, std::uint8_t talent = 0) {
        pose(now, talent);
        // Any mode other than 8 gets the bow.
        ranged.set_weapon_state(kShooter, mode, mode == 8 ? kCrossbow : kBow, true, now);
        ranged.set_ammo(kShooter, mode, ammo);
    }
    RangedResults send(const Shot& shot, std::uint64_t now) {
        // An explicit sequence leaves the counter alone: after sending 7 on a new bench, the next
        // default shot still carries 1.
        const std::uint32_t seq = shot.zero_sequence ? 0 : (shot.sequence != 0 ? shot.sequence : ++sequence);
        return ranged.handle_shot_request(kShooter, shot_request(shot, seq), now);
    }
    // Needs an existing record, so it must not be called before the first pose or after the
    // actor's removal.
    const Server::RangedActor& actor() const { return *ranged.find_actor(kShooter); }
};

// Null when the result holds another packet type. The pointer leads into the result, so the result
// has to outlive it.
template <class Packet>
const Packet* packet_of(const RangedResult& result) {
    return std::get_if<Packet>(&result.packet);
}

}  // namespace QELMP::RangedTest
