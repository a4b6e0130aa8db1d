/*
 * Lays out the states of a player that are sent as separate messages, so one can change without
 * resending the others. The life, skin, body, action and customization records share an opening of
 * player_id at 7, revision at 11 and server_time_ms at 15, and differ from byte 23 on. Text is
 * held in fixed runs of bytes without a length, so the zeros of a fresh record end a shorter text.
 */
#pragma once
// Game packet records of a player's interaction, name, appearance, life state, skin, body, nameplate, action and
// customization states.
#include <cstdint>
#include <string_view>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

// The constructor presets type 8. To send the same layout as type 10, the caller has to overwrite
// the byte at kPacketTypeOffset after construction, because set cannot reach the header: a field
// below byte 7 does not compile. record_from copies the header too, so a received 10 stays 10.
struct InteractionStatePacket : PacketRecord<8, 92> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> start_time_ms{};
    static constexpr Field<std::uint32_t, 31> duration_ms{};
    static constexpr Field<std::uint8_t, 35> kind{};
    static constexpr Field<std::uint8_t, 36> state{};
    static constexpr Field<std::uint8_t, 37> sub_kind{};
    static constexpr Field<std::uint8_t, 38> sub_mode{};
    static constexpr Field<std::uint8_t, 39> aux{};
    static constexpr Field<std::uint8_t, 40> action_code{};
    static constexpr Field<std::uint16_t, 41> flags{};
    static constexpr Field<std::uint32_t, 43> item_id{};
    static constexpr Field<std::uint32_t, 47> animation_id{};
    static constexpr Field<std::uint32_t, 51> category{};
    static constexpr Field<float, 55> factor{};
    static constexpr Field<std::uint32_t, 59> reference{};
    static constexpr Field<float, 63> vector_x{};
    static constexpr Field<float, 67> vector_y{};
    static constexpr Field<float, 71> vector_z{};
    static constexpr Field<std::uint64_t, 75> montage_start_ms{};
    static constexpr Field<float, 83> montage_position_s{};
    static constexpr Field<float, 87> play_rate{};
    // The last byte of the record, 0 until a sender sets it. A packet built without the montage
    // values therefore carries 0 here beside zeroed times.
    static constexpr Field<std::uint8_t, 91> timing_valid{};
    static_assert(fields_disjoint(player_id, sequence, client_value, start_time_ms, duration_ms, kind, state, sub_kind,
                                  sub_mode, aux, action_code, flags, item_id, animation_id, category, factor, reference,
                                  vector_x, vector_y, vector_z, montage_start_ms, montage_position_s, play_rate,
                                  timing_valid));
};
// Type 10: an InteractionStatePacket sent at stream-in under this type byte, field for field.
inline constexpr std::uint8_t kInteractionStreamInType = 10;
// The 17 name bytes hold 16 characters and a closing zero. Filling all 17 would leave no zero, so
// readers must keep to the span's length.
struct PlayerNamePacket : PacketRecord<32, 28> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Bytes<11, 17> name{};
    static_assert(fields_disjoint(player_id, name));
};
struct AppearanceStatePacket : PacketRecord<33, 38> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> armor_index{};
    static constexpr Field<std::uint8_t, 24> flags{};
    static constexpr Field<std::uint16_t, 25> catalog{};
    static constexpr Field<std::uint32_t, 27> revision{};
    static constexpr Field<std::uint32_t, 31> client_ack{};
    // Three separate bytes, reached through span as indexes 0 to 2; get and set take single fields
    // and vectors, not byte runs.
    static constexpr Bytes<35, 3> upgrade_slots{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, armor_index, flags, catalog, revision,
                                  client_ack, upgrade_slots));
    // The name of the first field of a client request that fails its check, or empty; a
    // `last_sequence` of 0 means none was taken yet. The appearance code has the rules.
    std::string_view invalid_field(std::uint32_t sender_id, std::uint32_t last_sequence) const;
};
// revive_deadline_ms is a point in time, not a duration, and needs the same clock as
// server_time_ms to be compared: a deadline of 25000 at server time 20000 leaves 5000 ms.
struct PlayerLifeStatePacket : PacketRecord<36, 47> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> revive_deadline_ms{};
    static constexpr Field<float, 31> health{};
    static constexpr Field<float, 35> revive_health{};
    static constexpr Field<std::uint8_t, 39> state{};
    static constexpr Field<std::uint8_t, 40> cause{};
    static constexpr Field<std::uint16_t, 41> reserved{};
    static constexpr Field<std::uint32_t, 43> source_id{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, revive_deadline_ms, health, revive_health, state,
                                  cause, reserved, source_id));
};
struct PlayerSkinPacket : PacketRecord<53, 27> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> skin_index{};
    static constexpr Field<std::uint8_t, 24> reserved{};
    static constexpr Field<std::uint16_t, 25> format{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, skin_index, reserved, format));
};
// Same opening as PlayerSkinPacket, but head_index takes byte 24, which moves reserved to 25 and
// format to 26. Code for one layout would read the wrong format from the other.
struct PlayerBodyPacket : PacketRecord<54, 28> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> body_index{};
    static constexpr Field<std::uint8_t, 24> head_index{};
    static constexpr Field<std::uint8_t, 25> reserved{};
    static constexpr Field<std::uint16_t, 26> format{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, body_index, head_index, reserved, format));
};
struct NameplateStatePacket : PacketRecord<57, 118> {
    static constexpr Field<std::uint32_t, 7> target_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint16_t, 15> flags{};
    static constexpr Field<std::int32_t, 17> reserved_id{};
    // Text and terminator together take 97 bytes, the size of the name in MonsterNameplatePacket.
    // Since the terminator lies outside this span, a text of the full 96 bytes is still followed
    // by a zero in a built record, as long as nobody sets that byte.
    static constexpr Bytes<21, 96> text{};
    static constexpr Field<std::uint8_t, 117> terminator{};
    static_assert(fields_disjoint(target_id, revision, flags, reserved_id, text, terminator));
};
struct ActionStatePacket : PacketRecord<63, 31> {
    static constexpr Field<std::uint32_t, 7> player_id{};  // the player or NPC
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint16_t, 23> action_kind{};
    static constexpr Field<std::uint16_t, 25> animation_index{};
    // Holds at most 65535 ms. A larger value wraps when set, so 70000 would arrive as 4464; clamp
    // it before storing.
    static constexpr Field<std::uint16_t, 27> blend_out_ms{};
    static constexpr Field<std::uint16_t, 29> action_flags{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, action_kind, animation_index, blend_out_ms,
                                  action_flags));
};
// Zeroed colour bytes are what an unfilled record holds and are also plain black, so the three
// colours alone cannot show whether one was chosen. set_flags travels as its own byte and must be
// filled by the sender too.
struct PlayerCustomizationStatePacket : PacketRecord<64, 31> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> set_flags{};
    static constexpr Field<std::uint8_t, 24> skin_red{};
    static constexpr Field<std::uint8_t, 25> skin_green{};
    static constexpr Field<std::uint8_t, 26> skin_blue{};
    static constexpr Field<std::uint16_t, 27> tattoo{};
    static constexpr Field<std::uint16_t, 29> format{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, set_flags, skin_red, skin_green, skin_blue,
                                  tattoo, format));
};

}  // namespace QELMP::Net
