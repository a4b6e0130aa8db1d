#pragma once
// Real game clients of one running server, all serviced while a test waits, so that none of them
// times out while another is admitted or a console command runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/TestClient.h"

namespace QELMP::Test {

class ClientGroup {
public:
    explicit ClientGroup(std::uint16_t port) : port_(port) {}

    TestClient& add(const std::string& name) {
        clients.push_back(std::make_unique<TestClient>(port_, name));
        return *clients.back();
    }

    // Services every client until `done` holds; false when `timeout_ms` passed first.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (auto& client : clients) client->service(1);
        }
        return true;
    }

    // Runs the whole handshake (quick enough for the others to wait) and waits for the join
    // acceptance; a kick or ban may follow it at once.
    bool join(TestClient& client) {
        client.run_handshake({}, {}, 5000);
        return pump_until([&] { return client.count_type(kTypeJoinAccepted) > 0; });
    }

    std::vector<std::unique_ptr<TestClient>> clients;

private:
    std::uint16_t port_;
};

}  // namespace QELMP::Test
