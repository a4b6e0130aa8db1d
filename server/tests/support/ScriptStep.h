#pragma once
// A test client's client event "run" with one text argument, the step: how process tests make
// a resource's handler do one numbered step of their script.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/clientevents/ClientEvent.h"
#include "support/TestClient.h"

namespace QELMP::Test {

// One client event from the test client, reliable on the given ENet channel.
inline void send_client_event(TestClient& client, std::uint32_t sequence, const std::string& channel,
                              const std::string& name, Server::ScriptValueList arguments,
                              std::uint8_t enet_channel = 1) {
    Net::ClientEvent event;
    event.sequence = sequence;
    event.channel = channel;
    event.event_name = name;
    event.arguments = std::move(arguments);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
    client.send(bytes, enet_channel, true);
}

inline void send_run_step(TestClient& client, std::uint32_t sequence, const std::string& resource,
                          const std::string& step) {
    send_client_event(client, sequence, resource, "run", {Server::ScriptValue::from_string(step)});
}

}  // namespace QELMP::Test
