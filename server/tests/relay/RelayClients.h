#pragma once
// What relay tests do with real test clients: send movement snapshots, and read the packets
// about another player that a client received.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "support/TestClient.h"

namespace QELMP::RelayTest {

// The player's position as the client reports it; each report carries the next sequence.
struct Walker {
    std::uint32_t sequence = 0;

    void report(Test::TestClient& client, float x, float y, float z) {
        std::vector<std::uint8_t> bytes = Test::build_packet(3, 67);
        ++sequence;
        std::memcpy(bytes.data() + 11, &sequence, 4);
        const float position[3] = {x, y, z};
        std::memcpy(bytes.data() + 23, position, sizeof position);
        bytes[63] = 1;  // walking
        // Reliable on channel 0, so that no report is lost on the way.
        client.send(bytes, 0, true);
    }
};

template <class T>
T read_at(const Test::ReceivedPacket& packet, std::size_t offset) {
    T value{};
    if (offset + sizeof(T) <= packet.bytes.size()) std::memcpy(&value, packet.bytes.data() + offset, sizeof(T));
    return value;
}

inline bool about(const Test::ReceivedPacket& packet, std::uint8_t type, std::uint32_t player_id) {
    return packet.type() == type && packet.bytes.size() >= 11 && read_at<std::uint32_t>(packet, 7) == player_id;
}

inline std::size_t count_about(const Test::TestClient& client, std::uint8_t type, std::uint32_t player_id,
                               std::size_t from = 0) {
    std::size_t count = 0;
    for (std::size_t i = from; i < client.packets.size(); ++i)
        count += about(client.packets[i], type, player_id) ? 1 : 0;
    return count;
}

// Index of the last packet of `type` about the player, or npos.
inline std::size_t last_about(const Test::TestClient& client, std::uint8_t type, std::uint32_t player_id) {
    for (std::size_t i = client.packets.size(); i-- > 0;) {
        if (about(client.packets[i], type, player_id)) return i;
    }
    return std::string::npos;
}

// The first `count` channel 1 packets from index `from` on.
inline std::vector<Test::ReceivedPacket> reliable_from(const Test::TestClient& client, std::size_t from,
                                                       std::size_t count) {
    std::vector<Test::ReceivedPacket> found;
    for (std::size_t i = from; i < client.packets.size() && found.size() < count; ++i) {
        if (client.packets[i].channel == 1) found.push_back(client.packets[i]);
    }
    return found;
}

inline std::vector<std::uint8_t> types_of(const std::vector<Test::ReceivedPacket>& packets) {
    std::vector<std::uint8_t> types;
    for (const Test::ReceivedPacket& p : packets) types.push_back(p.type());
    return types;
}

// A player's stream-in as the admission leaves it: stream-in, name, nameplate, snapshot,
// appearance, skin, body, customization, progression, life state.
inline std::vector<std::uint8_t> admitted_stream_in() { return {4, 32, 57, 3, 33, 53, 54, 64, 16, 36}; }

// The movement packets (channel 0, unreliable) about the player received from index `from` on.
inline std::vector<Test::ReceivedPacket> movement_about(const Test::TestClient& client, std::uint32_t player_id,
                                                        std::size_t from = 0) {
    std::vector<Test::ReceivedPacket> found;
    for (std::size_t i = from; i < client.packets.size(); ++i) {
        const Test::ReceivedPacket& p = client.packets[i];
        if (p.channel == 0 && about(p, 3, player_id)) found.push_back(p);
    }
    return found;
}

// The packets of `type` about the player received from index `from` on.
inline std::vector<Test::ReceivedPacket> about_from(const Test::TestClient& client, std::uint8_t type,
                                                    std::uint32_t player_id, std::size_t from) {
    std::vector<Test::ReceivedPacket> found;
    for (std::size_t i = from; i < client.packets.size(); ++i) {
        if (about(client.packets[i], type, player_id)) found.push_back(client.packets[i]);
    }
    return found;
}

// Clients standing side by side, 100 units apart on the x axis, whose positions are reported
// again every 200 ms while a test waits, so that every snapshot stays fresh.
class StandingClients {
public:
    explicit StandingClients(std::vector<std::unique_ptr<Test::TestClient>>& clients) : clients_(clients) {}

    void report_positions() {
        walkers.resize(clients_.size());
        for (std::size_t k = 0; k < clients_.size(); ++k) walkers[k].report(*clients_[k], 100.0f * k, 0.0f, 0.0f);
        last_report_ = std::chrono::steady_clock::now();
    }
    // Services every client until `done` holds; false when the time ran out first.
    bool pump(const std::function<bool()>& done, int timeout_ms) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (auto& client : clients_) client->service(1);
            if (std::chrono::steady_clock::now() - last_report_ > 200ms) report_positions();
        }
        return true;
    }

    std::vector<Walker> walkers;

private:
    std::vector<std::unique_ptr<Test::TestClient>>& clients_;
    std::chrono::steady_clock::time_point last_report_;
};

inline std::string name_in(const Test::ReceivedPacket& packet) {
    const auto* text = reinterpret_cast<const char*>(packet.bytes.data() + 11);
    return std::string(text, strnlen(text, 17));
}

}  // namespace QELMP::RelayTest
