#pragma once
// A test client's client event "run" with one text argument, the step: how process tests make
// a resource's handler do one numbered step of their script.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ClientEvent.h"
#include "support/TestClient.h"

namespace QELMP::Test {

inline void send_run_step(TestClient& client, std::uint32_t sequence, const std::string& resource,
                          const std::string& step) {
    Net::ClientEvent event;
    event.sequence = sequence;
    event.channel = resource;
    event.event_name = "run";
    event.arguments = {Server::ScriptValue::from_string(step)};
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
    client.send(bytes);
}

}  // namespace QELMP::Test
