#pragma once
// Shared pieces of the admission tests: a current signed global ban snapshot (admission fails
// closed without one), and the received packets as (type, size, channel, event) rows.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admission/bans/GlobalBanCache.h"
#include "core/foundation/Clock.h"
#include "core/foundation/Sha256.h"
#include "protocol/clientevents/ClientEvent.h"
#include "support/TestClient.h"

namespace QELMP::Test {

inline const std::string kAdmissionListingKey = "ad015510ad015510ad015510ad015510ad015510ad015510ad015510ad015510";

// Writes a snapshot that stays current for four minutes into `cache_file`.
inline void seed_current_global_bans(const std::string& cache_file, const std::string& listing_key,
                                     const nlohmann::json& entries = nlohmann::json::array()) {
    const std::uint64_t unix_now = Server::unix_time_ms() / 1000;
    const nlohmann::json document = {
        {"schema", "qelmp-global-player-bans"}, {"version", 2},      {"revision", 1}, {"generatedAt", unix_now},
        {"validUntil", unix_now + 240},         {"entries", entries}};
    const std::string payload = document.dump();
    const std::string key = Server::global_ban_snapshot_key(listing_key);
    Server::GlobalBanCache cache(cache_file, key, 300);
    std::string message;
    if (!cache.apply_snapshot(payload, Server::hmac_sha256_hex(key, payload), unix_now, message)) {
        throw std::runtime_error("global ban snapshot was refused: " + message);
    }
}

// One received packet as the sequence tests compare it; client events also by channel and name.
struct PacketRow {
    std::uint8_t type = 0;
    std::size_t size = 0;
    std::uint8_t channel = 0;
    std::string event_channel;
    std::string event_name;

    bool operator==(const PacketRow&) const = default;
};

inline void PrintTo(const PacketRow& row, std::ostream* os) {
    *os << "{type " << int(row.type) << ", " << row.size << " bytes, channel " << int(row.channel);
    if (!row.event_name.empty()) *os << ", " << row.event_channel << " " << row.event_name;
    *os << "}";
}

inline PacketRow row_of(const ReceivedPacket& packet) {
    PacketRow row{packet.type(), packet.bytes.size(), packet.channel, {}, {}};
    Net::ClientEvent event;
    if (row.type == 18 && Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event)) {
        row.event_channel = event.channel;
        row.event_name = event.event_name;
    }
    return row;
}

inline PacketRow event_row(const std::string& channel, const std::string& name, std::size_t argument_bytes = 0) {
    return PacketRow{18, 27 + channel.size() + name.size() + argument_bytes, 1, channel, name};
}

// What a newly admitted player receives, from the join acceptance to its customization state,
// with `voice_states` voice state packets after the voice ticket (none without voice).
inline std::vector<PacketRow> admission_sequence(std::size_t voice_states, bool voice = true) {
    std::vector<PacketRow> rows = {
        {2, 31, 1, {}, {}},
        event_row("qel_mount_native", "qel:mountSync:offer:v2"),
        event_row("qel_acrobatics_native", "qel:acrobatics:offer:v1"),
        event_row("qel_climb_native", "qel:climb:offer:v1"),
        event_row("qel_climb_native", "qel:climb:offer:v2"),
        event_row("qel_look_native", "qel:look:offer:v1"),
        {36, 47, 1, {}, {}},
        {38, 37, 1, {}, {}},
    };
    if (voice) {
        rows.push_back({55, 63, 1, {}, {}});
        for (std::size_t i = 0; i < voice_states; ++i) rows.push_back({56, 39, 1, {}, {}});
    }
    return rows;
}

// The rows after the voice step: the names of the `joined` players, the catalog announcement on
// channel 2, "inventory_reset", appearance, progression and customization.
inline std::vector<PacketRow> admission_tail(std::size_t joined) {
    std::vector<PacketRow> rows(joined, PacketRow{32, 28, 1, {}, {}});
    const std::vector<PacketRow> rest = {
        {17, 344, 2, {}, {}}, event_row("core", "qel:playerControl:v1", 1 + 4 + std::string("inventory_reset").size()),
        {33, 38, 1, {}, {}},  {16, 521, 1, {}, {}},
        {64, 31, 1, {}, {}},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

// The packets of `client` from its join acceptance on, up to and including the first
// customization state after it.
inline std::vector<ReceivedPacket> admission_packets(const TestClient& client) {
    std::vector<ReceivedPacket> found;
    bool started = false;
    for (const ReceivedPacket& packet : client.packets) {
        started = started || packet.type() == kTypeJoinAccepted;
        if (!started) continue;
        found.push_back(packet);
        if (packet.type() == 64) break;
    }
    return found;
}

inline std::vector<PacketRow> rows_of(const std::vector<ReceivedPacket>& packets) {
    std::vector<PacketRow> rows;
    for (const ReceivedPacket& packet : packets) rows.push_back(row_of(packet));
    return rows;
}

template <class T>
T field(const ReceivedPacket& packet, std::size_t offset) {
    return Net::load_le<T>(packet.bytes.data() + offset);
}

inline std::string text_field(const ReceivedPacket& packet, std::size_t offset, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(packet.bytes.data() + offset), size);
    return text.substr(0, text.find('\0'));
}

// The first packet of `type` naming `player_id` at byte 7, or null.
inline const ReceivedPacket* find_for_player(const TestClient& client, std::uint8_t type, std::uint32_t player_id) {
    for (const ReceivedPacket& packet : client.packets) {
        if (packet.type() == type && packet.bytes.size() >= 11 && field<std::uint32_t>(packet, 7) == player_id) {
            return &packet;
        }
    }
    return nullptr;
}

}  // namespace QELMP::Test
