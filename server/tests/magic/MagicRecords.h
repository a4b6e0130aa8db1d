/*
 * Supplies ready inputs for magic tests: one helper returns an equip packet the test can still
 * alter, the other hands a pose straight to the replication under test.
 */
#pragma once
// What the magic tests feed a magic replication: poses and spell equip packets.
#include <cstdint>

#include "world/magic/MagicReplication.h"

namespace QELMP::Server::MagicTest {

// By default the packet carries the same catalog hash the replication declares; pass another hash
// to present a sender with a different spell catalog.
inline Net::SpellEquipPacket equip_packet(std::uint32_t sequence, std::uint16_t spell, std::uint8_t level,
                                          std::uint16_t flags = 3,
                                          std::uint32_t hash = MagicReplication::kSpellCatalogHash) {
    Net::SpellEquipPacket p;
    p.set(Net::SpellEquipPacket::sequence, sequence);
    p.set(Net::SpellEquipPacket::spell_id, spell);
    p.set(Net::SpellEquipPacket::level, level);
    p.set(Net::SpellEquipPacket::extra, 0x5A);  // not interpreted: relayed as received
    p.set(Net::SpellEquipPacket::flags, flags);
    p.set(Net::SpellEquipPacket::catalog_hash, hash);
    return p;
}

// The time comes from the caller and not from a clock, so a test decides how old each pose is.
inline void feed_pose(MagicReplication& magic, std::uint32_t actor, std::uint64_t time, float x, float y, float z,
                      std::uint32_t dimension = 0) {
    ActorPose p;
    p.actor_id = actor;
    p.time_ms = time;
    p.x = x;
    p.y = y;
    p.z = z;
    p.dimension = dimension;
    magic.update_actor_pose(p);
}

}  // namespace QELMP::Server::MagicTest
