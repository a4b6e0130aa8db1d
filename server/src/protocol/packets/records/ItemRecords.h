/*
 * Lays out the bytes of six fixed-length packets as compile-time descriptors, each a value type
 * and a byte offset, with the packet's type number and total length as the arguments of
 * PacketRecord. Fields start at offset 7 in all of them. Requests carry a player id and a
 * sequence; the consumable result has both at the same offsets, so an answer can be paired with
 * its request. A pickup names a drop by the id and revision that the drop packet carries.
 */
#pragma once
// Game packet records of equipment, consumables and the items dropped into the world and picked up.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

struct EquipmentStatePacket : PacketRecord<9, 36> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> weapon_kind{};
    static constexpr Field<std::uint8_t, 24> equipped_kind{};
    static constexpr Field<std::uint8_t, 25> option{};
    // Sits at 26 because three single bytes fill 23 to 25; widening one of them moves everything
    // from here on.
    static constexpr Field<std::uint16_t, 26> flags{};
    static constexpr Field<std::uint32_t, 28> item_id{};
    static constexpr Field<float, 32> kind_value{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, weapon_kind, equipped_kind, option, flags,
                                  item_id, kind_value));
};
struct ConsumableRequestPacket : PacketRecord<29, 40> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint32_t, 23> item_id{};
    static constexpr Field<std::uint8_t, 27> category{};
    // Three values the server only checks to be finite and compares between repeats.
    static constexpr Field<float, 28> value_a{};
    static constexpr Field<float, 32> value_b{};
    static constexpr Field<float, 36> value_c{};
    static_assert(fields_disjoint(player_id, sequence, client_value, item_id, category, value_a, value_b, value_c));
};
// Player id, sequence, item id and category have the offsets they have in ConsumableRequestPacket,
// but the eight bytes at 15 hold the server's time here and the client's value there.
struct ConsumableResultPacket : PacketRecord<30, 56> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint32_t, 23> item_id{};
    static constexpr Field<std::uint8_t, 27> category{};
    static constexpr Field<std::uint8_t, 28> status{};
    static constexpr Field<std::uint8_t, 29> result{};
    // Sixteen bits, so the largest count it can carry is 65535, while the counts in the drop
    // packets have 32 bits.
    static constexpr Field<std::uint16_t, 30> remaining_count{};
    static constexpr Field<float, 32> health{};
    static constexpr Field<float, 36> max_health{};
    // The last two of the four values of the player's health query.
    static constexpr Field<float, 40> health_extra_a{};
    static constexpr Field<float, 44> health_extra_b{};
    static constexpr Field<float, 48> health_change{};
    static constexpr Field<float, 52> mana_change{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, item_id, category, status, result,
                                  remaining_count, health, max_health, health_change, mana_change));
};
struct WorldItemDropPacket : PacketRecord<49, 63> {
    static constexpr Field<std::uint64_t, 7> drop_id{};
    static constexpr Field<std::uint32_t, 15> revision{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint32_t, 27> item_id{};
    static constexpr Field<std::uint32_t, 31> count{};
    static constexpr Field<std::uint32_t, 35> dropper_id{};
    static constexpr Field<std::uint32_t, 39> claimer_id{};
    // The floats start at odd offsets (43, 47, 51, 55), so a float pointer into the packet's bytes
    // would be misaligned.
    static constexpr Field<float, 43> position_x{};
    static constexpr Field<float, 47> position_y{};
    static constexpr Field<float, 51> position_z{};
    static constexpr Field<float, 55> yaw{};
    static constexpr Field<std::uint16_t, 59> flags{};
    // Fills bytes 61 and 62, which bring the record to its 63 bytes; dropping it would change the
    // length on the wire.
    static constexpr Field<std::uint16_t, 61> reserved{};
    static_assert(fields_disjoint(drop_id, revision, server_time_ms, item_id, count, dropper_id, claimer_id, position_x,
                                  position_y, position_z, yaw, flags, reserved));
};
struct WorldItemPickupPacket : PacketRecord<50, 35> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> drop_id{};
    // As wide as the revision in WorldItemDropPacket, so that value fits here unchanged.
    static constexpr Field<std::uint32_t, 31> drop_revision{};
    static_assert(fields_disjoint(player_id, sequence, client_value, drop_id, drop_revision));
};
// As long as WorldItemPickupPacket, 35 bytes, and alike up to offset 23, so only the type number,
// 61 against 50, tells them apart: the eight bytes of a drop id there are an item id and a count
// here.
struct WorldItemDropRequestPacket : PacketRecord<61, 35> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint32_t, 23> item_id{};
    static constexpr Field<std::uint32_t, 27> count{};
    static constexpr Field<std::uint32_t, 31> held_count{};
    static_assert(fields_disjoint(player_id, sequence, client_value, item_id, count, held_count));
};

}  // namespace QELMP::Net
