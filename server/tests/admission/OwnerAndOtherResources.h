#pragma once
// The server with two resources, "demo" (the owner of what the test spawns) and "other" (a
// second resource that may read but not change it), and one joined player, Pia, standing at the
// origin: how the process tests of spawned world entities start. The owner's script must answer
// `where_command` by printing "where " and the x of the first player's position.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"

namespace QELMP::Test {

class OwnerAndOtherResources : public ::testing::Test {
protected:
    void start(const char* owner_script, const char* other_script, const std::string& where_command) {
        server = std::make_unique<RunningServer>(
            [&](TestSupport::ServerFolder& folder) {
                for (const auto& [name, code] : {std::pair{"demo", owner_script}, std::pair{"other", other_script}}) {
                    TestSupport::write_file(
                        folder.dir() / "resources" / name / "scripts.xml",
                        "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
                    TestSupport::write_file(folder.dir() / "resources" / name / "server.lua", code);
                }
            },
            "[resources]\nautostart = demo,other\n");
        ASSERT_TRUE(server->ready) << server->child->output();
        pia = server->join("Pia");
        walk.report(*pia, 0.0f, 0.0f, 0.0f);
        // What is spawned is seen only once the player's snapshot is stored.
        bool stored = false;
        for (int i = 0; i < 50 && !stored; ++i) {
            const std::size_t from = server->child->output().size();
            server->child->console(where_command);
            pia->wait_until([&] { return server->child->output().find("where ", from) != std::string::npos; }, 3000);
            stored = server->child->output().find("where 0", from) != std::string::npos;
        }
        ASSERT_TRUE(stored) << server->child->output();
    }
    void TearDown() override {
        if (server && server->child) {
            EXPECT_EQ(server->quit(), 0) << server->child->output();
        }
    }
    // Runs a console command and waits for the line it should print.
    bool run(const std::string& command, const std::string& line) {
        server->child->console(command);
        return pia->wait_until([&] { return server->child->output().find(line) != std::string::npos; }, 5000);
    }

    std::unique_ptr<RunningServer> server;
    std::unique_ptr<TestClient> pia;
    RelayTest::Walker walk;
};

}  // namespace QELMP::Test
