// The guide's accounts and shop resources, copied from the page as a reader copies them, run in
// the server binary with a joined player: the shop starts its dependency first, sells through
// the exported functions, hears the balance through the shared data, and goes first when the
// accounts stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/ReceivedEvents.h"
#include "support/TestClient.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

// The page is read from the source tree at run time, so an edit to the guide changes what this
// test runs.
const std::filesystem::path kGuidePage =
    std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "docs" / "scripting" / "guide.md";

// The fenced blocks of one "## " section of the page, in order, with their language.
std::vector<std::pair<std::string, std::string>> section_blocks(const std::string& section) {
    // Walks the page line by line with two pieces of state: the current section and whether a
    // fenced block is open. If the page cannot be opened or the section is missing, the result is
    // empty and the caller's size check fails.
    std::vector<std::pair<std::string, std::string>> blocks;
    std::ifstream in(kGuidePage);
    std::string line, current, language, code;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (inBlock) {
            // Inside a block the closing fence is the one line with a meaning, so code that starts
            // with two hash signs is not taken for a heading.
            if (line == "```") {
                // Blocks of other sections are read through as well and then dropped, which keeps
                // the open and closed state right.
                if (current == section) blocks.emplace_back(language, code);
                inBlock = false;
            } else {
                // getline removes the line ending, so it is put back to keep the code as the page
                // shows it.
                code += line + "\n";
            }
            continue;
        }
        // The space in the prefix matters: a deeper heading with three hash signs does not match,
        // so it stays within its section.
        if (line.rfind("## ", 0) == 0) current = line.substr(3);
        // A fence needs a language to open a block; a bare one outside a block is passed over.
        if (line.rfind("```", 0) == 0 && line.size() > 3) {
            inBlock = true;
            language = line.substr(3);
            code.clear();
        }
    }
    return blocks;
}

// A console command that buys for the joined player, as if they typed it.
constexpr const char* kDriverScript = R"(
addCommandHandler("t_buy", function(_, _, item) executeCommandHandler("buy", getPlayers()[1], item) end)
)";

// Covers the whole life of the pair: start order, calls across resources, a changed balance
// reaching the client, and stop order.
TEST(GuidePairProcess, TheShopSellsThroughTheAccountsItDependsOn) {
    const auto blocks = section_blocks("Resources that work together");
    ASSERT_EQ(blocks.size(), 4u) << "the guide's pair: scripts.xml and server.lua of accounts, then of shop";
    TestSupport::ServerFolder folder;
    const char* names[] = {"accounts", "shop"};
    for (int i = 0; i < 2; ++i) {
        // Blocks come in pairs, so accounts takes blocks 0 and 1 and shop takes 2 and 3. Checking
        // the language catches a page whose blocks have been reordered.
        ASSERT_EQ(blocks[2 * i].first, "xml");
        ASSERT_EQ(blocks[2 * i + 1].first, "lua");
        TestSupport::write_file(folder.dir() / "resources" / names[i] / "scripts.xml", blocks[2 * i].second);
        TestSupport::write_file(folder.dir() / "resources" / names[i] / "server.lua", blocks[2 * i + 1].second);
    }
    TestSupport::write_file(folder.dir() / "resources/driver/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/driver/server.lua", kDriverScript);
    // The key file and the seeded ban cache are given the same key constant; change them together.
    std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
    seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
    // The accounts resource is left out on purpose, so it runs only if the shop's dependency
    // brings it up.
    folder.write_config("[resources]\nautostart = shop,driver\n");
    ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    // Neither the client nor the console commands below make sense before the server is ready, so
    // a failure here ends the test.
    ASSERT_TRUE(child.wait_for_output("Administration console ready.", 15s)) << child.output();
    EXPECT_NE(child.output().find("[resources] starting accounts first: shop depends on it\n"), std::string::npos);

    TestClient client(folder.gamePort, "Buyer");
    client.run_handshake({}, {}, 5000);
    // Waits up to ten seconds for a chat line whose first argument equals the text exactly. The
    // client is serviced on each pass so that it can take in new events while waiting.
    const auto chat_shows = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            client.service(1);
            for (const Net::ClientEvent& event : received_events(client, "chat", "qel:chatOutput"))
                if (!event.arguments.empty() && event.arguments[0].as_string() == text) return true;
        }
        return false;
    };
    EXPECT_TRUE(chat_shows("Balance: 100")) << child.output();
    // The balance goes from 100 to 40, so a sword costs 60.
    child.console("t_buy sword");
    EXPECT_TRUE(chat_shows("Bought sword, 40 left")) << child.output();
    EXPECT_TRUE(chat_shows("Balance: 40")) << child.output();
    // The second purchase needs 60 with 40 left, so it must be refused.
    child.console("t_buy sword");
    EXPECT_TRUE(chat_shows("not enough money")) << child.output();

    child.console("stop accounts");
    // The client is still serviced during the wait, as in chat_shows, while the server's output is
    // searched for the stop message.
    const auto stopped = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            client.service(1);
            if (child.output().find("Resource accounts stopped.") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(stopped()) << child.output();
    // One copy is taken so that the positions compared below come from the same text.
    const std::string output = child.output();
    // The dependent resource must stop before the one it uses. If the shop's line were missing,
    // find would give npos, the largest value, and the comparison would fail too.
    EXPECT_LT(output.find("[resources] STOP name=shop\n"), output.find("[resources] STOP name=accounts\n"));
    EXPECT_EQ(output.find("[lua][shop][error]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[lua][accounts][error]"), std::string::npos) << output;
    child.console("quit");
    // A clean exit code within 15 seconds shows that the server still shuts down properly after
    // the pair has been stopped.
    EXPECT_EQ(child.wait(15s), 0) << child.output();
}

}  // namespace
}  // namespace QELMP::Test
