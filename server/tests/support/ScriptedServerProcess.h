#pragma once
// The server binary running one resource, "demo", with the given server script, a current global
// ban snapshot seeded in its cache file, and real test clients around it that are serviced while
// a test waits for the server's output.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/TestClient.h"

namespace QELMP::Test {

class ScriptedServerProcess : public ::testing::Test {
protected:
    // `extra_config` is appended to the configuration (further sections).
    void start(const char* script, const std::string& extra_config = "") {
        using namespace std::chrono_literals;
        TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                                "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
        TestSupport::write_file(folder.dir() / "resources/demo/server.lua", script);
        std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
        seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
        folder.write_config(extra_config);
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    }

    void TearDown() override {
        using namespace std::chrono_literals;
        if (!child) return;
        child->console("quit");
        EXPECT_EQ(child->wait(15s), 0) << child->output();
    }

    TestClient& add_client(const std::string& name) {
        clients.push_back(std::make_unique<TestClient>(folder.gamePort, name));
        return *clients.back();
    }

    // Services every client (so that none times out) until `done` holds.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (auto& client : clients) client->service(1);
        }
        return true;
    }

    // Admits the client through the whole handshake (quick enough for the others to wait). A
    // join handler's kick or ban may follow the acceptance at once.
    void join(TestClient& client) {
        client.run_handshake({}, {}, 5000);
        ASSERT_TRUE(pump_until([&] { return client.count_type(kTypeJoinAccepted) > 0; })) << child->output();
    }

    // Keeps the clients serviced meanwhile, so that disconnections complete.
    bool output_has(const std::string& line) {
        return pump_until([&] { return child->output().find(line) != std::string::npos; });
    }

    TestSupport::ServerFolder folder;
    std::unique_ptr<ServerChild> child;
    std::vector<std::unique_ptr<TestClient>> clients;
};

}  // namespace QELMP::Test
