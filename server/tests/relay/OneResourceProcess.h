#pragma once
// The server with one resource and one joined player, Pia, standing at the origin and reporting
// her position: how the process tests of the world steps start. The resource's script must answer
// `where_command` by printing "where " and the x of the first player's position.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"

namespace QELMP::Test {

class OneResourceProcess : public ::testing::Test {
protected:
    void start(const std::string& name, const char* script, const std::string& config,
               const std::string& where_command) {
        server = std::make_unique<RunningServer>(
            [&](TestSupport::ServerFolder& folder) {
                TestSupport::write_file(folder.dir() / "resources" / name / "scripts.xml",
                                        "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
                TestSupport::write_file(folder.dir() / "resources" / name / "server.lua", script);
            },
            config);
        ASSERT_TRUE(server->ready) << server->child->output();
        pia = server->join("Pia");
        id = RunningServer::own_id(*pia);
        // What the world steps do reaches her only once her snapshot is stored.
        ASSERT_TRUE(keep_reporting(
            [&] {
                const std::size_t from = server->child->output().size();
                server->child->console(where_command);
                pia->wait_until([&] { return server->child->output().find("where ", from) != std::string::npos; },
                                1000);
                return server->child->output().find("where 0", from) != std::string::npos;
            },
            50))
            << server->child->output();
    }
    void TearDown() override {
        if (server && server->child) {
            EXPECT_EQ(server->quit(), 0) << server->child->output();
        }
    }
    // Keeps her snapshot fresh (monsters and NPCs act only on players reported within 1 s).
    bool keep_reporting(const std::function<bool()>& done, int rounds = 200) {
        for (int i = 0; i < rounds; ++i) {
            walk.report(*pia, x, 0.0f, 0.0f);
            if (pia->wait_until(done, 100)) return true;
        }
        return false;
    }
    bool printed(const std::string& line) const { return server->child->output().find(line) != std::string::npos; }

    std::unique_ptr<RunningServer> server;
    std::unique_ptr<TestClient> pia;
    std::uint32_t id = 0;
    RelayTest::Walker walk;
    float x = 0.0f;
};

}  // namespace QELMP::Test
