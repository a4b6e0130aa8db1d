#pragma once
// The built server binary running for a test that admits real test clients: a scratch folder on
// free loopback ports whose global ban cache is seeded with a current signed snapshot, so that
// admission is open.
#include <chrono>
#include <cstdint>
#include <cstring>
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

class RunningServer {
public:
    // `prepare` writes the test's resources into the folder; `extra` is appended to the
    // configuration (later entries replace earlier ones).
    explicit RunningServer(const std::function<void(TestSupport::ServerFolder&)>& prepare = {},
                           const std::string& extra = "") {
        using namespace std::chrono_literals;
        std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
        seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
        if (prepare) prepare(folder);
        folder.write_config(extra);
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        ready = child->wait_for_output("Administration console ready.", 15s);
    }
    ~RunningServer() {
        if (child) child->wait(std::chrono::milliseconds(1));
    }

    // A client admitted by the server, once its world bootstrap (type 64) arrived.
    std::unique_ptr<TestClient> join(const std::string& name, std::uint32_t feature_level = kClientFeatureLevel) {
        auto client = std::make_unique<TestClient>(folder.gamePort, name);
        TestClient::Edits edits;
        edits.hello = [feature_level](HelloFields& hello) { hello.feature_level = feature_level; };
        client->run_handshake(edits, {}, 5000);
        client->wait_until([&] { return client->count_type(64) > 0; }, 3000);
        return client;
    }

    // The player id of the client's join acceptance, or 0.
    static std::uint32_t own_id(const TestClient& client) {
        for (const auto& packet : client.packets) {
            if (packet.type() == kTypeJoinAccepted && packet.bytes.size() >= 11) {
                std::uint32_t id = 0;
                std::memcpy(&id, packet.bytes.data() + 7, sizeof id);
                return id;
            }
        }
        return 0;
    }

    // The mechanism tag of the client's join acceptance (also its custom key epoch), or 0.
    static std::uint64_t mechanism_tag(const TestClient& client) {
        for (const auto& packet : client.packets) {
            if (packet.type() == kTypeJoinAccepted && packet.bytes.size() >= 31) {
                std::uint64_t tag = 0;
                std::memcpy(&tag, packet.bytes.data() + 23, sizeof tag);
                return tag;
            }
        }
        return 0;
    }

    int quit() {
        using namespace std::chrono_literals;
        child->console("quit");
        return child->wait(15s);
    }

    TestSupport::ServerFolder folder;
    std::unique_ptr<ServerChild> child;
    bool ready = false;
};

}  // namespace QELMP::Test
