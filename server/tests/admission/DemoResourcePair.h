#pragma once
// The server with one resource, "demo", running a test's server script, and two joined players,
// Pia and Vic, who stand close enough to see each other: how the process tests of a resource's
// player functions start. Further clients joined before the walk are serviced with them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"

namespace QELMP::Test {

class DemoResourcePair : public ::testing::Test {
protected:
    // `extra` is appended to the configuration; `join_more` joins further clients between Vic's
    // join and the walk (add them to `bystanders`); `resource` names the script's resource.
    void start(const char* script, const std::string& extra = "", const std::function<void()>& join_more = {},
               const std::string& resource = "demo") {
        server = std::make_unique<RunningServer>(
            [script, resource](TestSupport::ServerFolder& folder) {
                const auto dir = folder.dir() / "resources" / resource;
                TestSupport::write_file(dir / "scripts.xml",
                                        "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
                TestSupport::write_file(dir / "server.lua", script);
            },
            extra);
        ASSERT_TRUE(server->ready) << server->child->output();
        pia = server->join("Pia", feature_level);
        vic = server->join("Vic", feature_level);
        pia_id = RunningServer::own_id(*pia);
        vic_id = RunningServer::own_id(*vic);
        if (join_more) join_more();
        pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
        vic_walk.report(*vic, 100.0f, 0.0f, 0.0f);
        ASSERT_TRUE(pump([&] {
            return RelayTest::count_about(*vic, 4, pia_id) > 0 && RelayTest::count_about(*pia, 4, vic_id) > 0;
        })) << server->child->output();
    }

    void TearDown() override {
        if (server && server->child) {
            EXPECT_EQ(server->quit(), 0) << server->child->output();
        }
    }

    // Services every client until `done` or the time-out.
    bool pump(const std::function<bool()>& done, int timeout_ms = 5000) {
        return pia->wait_until(
            [&] {
                vic->service(0);
                for (TestClient* client : bystanders) client->service(0);
                return done();
            },
            timeout_ms);
    }

    // How often the server has written `text` so far.
    std::size_t output_count(const std::string& text) {
        const std::string out = server->child->output();
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }

    bool output_has(const std::string& text, int timeout_ms = 5000) {
        return pump([&] { return server->child->output().find(text) != std::string::npos; }, timeout_ms);
    }

    // The client feature level Pia and Vic announce.
    std::uint32_t feature_level = kClientFeatureLevel;
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<TestClient> pia, vic;
    std::uint32_t pia_id = 0, vic_id = 0;
    std::vector<TestClient*> bystanders;
    RelayTest::Walker pia_walk, vic_walk;
};

}  // namespace QELMP::Test
