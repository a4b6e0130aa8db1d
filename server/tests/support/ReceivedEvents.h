#pragma once
// The client events that a test client received, decoded: all on one channel and event name, and
// the player control commands ("qel:playerControl:v1") that one resource sent.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ScriptValue.h"
#include "support/TestClient.h"

namespace QELMP::Test {

inline std::vector<Net::ClientEvent> received_events(const TestClient& client, const std::string& channel,
                                                     const std::string& name) {
    std::vector<Net::ClientEvent> found;
    for (const ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        if (packet.type() == Net::kClientEventPacketType &&
            Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
            event.channel == channel && event.event_name == name) {
            found.push_back(std::move(event));
        }
    }
    return found;
}

struct PlayerControl {
    std::string action;
    Server::ScriptValueList arguments;  // after the action name
};

inline std::vector<PlayerControl> player_controls(const TestClient& client, const std::string& resource) {
    std::vector<PlayerControl> found;
    for (const Net::ClientEvent& event : received_events(client, resource, "qel:playerControl:v1")) {
        if (event.arguments.empty()) continue;
        found.push_back({event.arguments[0].as_string(), {event.arguments.begin() + 1, event.arguments.end()}});
    }
    return found;
}

// The counts of one item that the core's "inventory_set" commands told the client, in order.
inline std::vector<std::int64_t> inventory_set_counts(const TestClient& client, const std::string& code) {
    std::vector<std::int64_t> counts;
    for (const PlayerControl& control : player_controls(client, "core")) {
        if (control.action == "inventory_set" && control.arguments.size() == 2 &&
            control.arguments[0].as_string() == code) {
            counts.push_back(control.arguments[1].as_integer());
        }
    }
    return counts;
}

}  // namespace QELMP::Test
