/*
 * Console command lines for resources, chat and shutdown are run through the executor fixture, and
 * the tests compare the answer's text and success flag with what is expected. Most of them then
 * look behind the answer, at the resource manager's running set, the HTTP server's catalog or the
 * list of peers that were sent an announcement. State builds up within a test, because its
 * commands share one fixture object, while GoogleTest makes a fresh fixture for the next test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ExecutorFixture.h"
#include "resources/ResourceHttpServer.h"
#include "resources/ResourceManager.h"

namespace QELMP::Server::Testing {
namespace {

// The output is compared whole, so a changed word in a command's answer fails the step.
struct Step {
    std::string line;
    bool ok;
    std::string output;
};

// Commands run one after the other on the same fixture, each with its expected answer.
class ResourceCommands : public ExecutorTest {
protected:
    // A mismatch is recorded without stopping the list, and the failing line is printed with it.
    // Later steps rely on the state that earlier ones left, so the first failure in a list is the
    // one to look at.
    void steps(const std::vector<Step>& list) {
        for (const Step& step : list) {
            const AdminCommandResult result = run(step.line);
            EXPECT_EQ(result.ok, step.ok) << step.line;
            EXPECT_EQ(result.output, step.output) << step.line;
        }
    }
};

TEST_F(ResourceCommands, StartStopRestartAndReloadReportAndChangeTheRunningSet) {
    // Order matters here: chat is started, started again, stopped and stopped again to get both
    // refusals. Restart also accepts velmar_rp while it is stopped and leaves it running, and
    // reload gives the same answer text as restart. That leaves maps/harbour and velmar_rp
    // running, the count of 2 checked below.
    steps({
        {"resources", true, "Resources (3):\n  [stopped] chat\n  [stopped] maps/harbour\n  [stopped] velmar_rp"},
        {"start", false, "Usage: start <resource>"},
        {"stop chat now", false, "Usage: stop <resource>"},
        {"start chat", true, "Resource chat started."},
        {"start chat", false, "Resource error: resource is already running"},
        {"start maps/harbour", true, "Resource maps/harbour started."},
        {"stop chat", true, "Resource chat stopped."},
        {"stop chat", false, "Resource error: resource is not running"},
        {"restart velmar_rp", true, "Resource velmar_rp restarted."},
        {"reload velmar_rp", true, "Resource velmar_rp restarted."},
        {"resources", true, "Resources (3):\n  [stopped] chat\n  [running] maps/harbour\n  [running] velmar_rp"},
    });
    EXPECT_EQ(resources_->running_resource_count(), 2u);
    // The spaces are part of the search: the last one keeps a count such as 20 from matching, the
    // first one a longer key that ends in the same word.
    EXPECT_TRUE(run("status").output.find(" resources=2 ") != std::string::npos);
}

// The resource manager checks every name and answers with its own text; it loads only what
// discovery lists, so a path never leads outside the resources directory.
TEST_F(ResourceCommands, TheManagerJudgesEveryNameWithItsOwnText) {
    // The folder outside the resources directory really exists, so the refusals below can't be
    // explained by a missing target. Names of 129 characters get a text of their own from start
    // and restart.
    std::filesystem::create_directories(dir_ / "outside");
    write_client_resource(dir_ / "outside/evil");
    steps({
        {"start ../outside/evil", false, "Resource error: resource was not found"},
        {"start " + (dir_ / "outside/evil").string(), false, "Resource error: resource was not found"},
        {"start maps/../chat", false, "Resource error: resource was not found"},
        // A folder that only holds resources is none itself.
        {"start maps", false,
         "Resource error: resource was not found (the folder " + (dir_ / "resources/maps").string() +
             " has no scripts.xml)"},
        {"restart ./chat", false, "Resource error: resource was not found"},
        {"start " + std::string(129, 'a'), false, "Resource error: invalid resource name"},
        {"restart " + std::string(129, 'a'), false, "Resource error: invalid resource name"},
        {"stop nosuch", false, "Resource error: resource is not running"},
        {"stop VELMAR_RP", false, "Resource error: resource is not running"},
    });
    EXPECT_EQ(resources_->running_resource_count(), 0u);
}

TEST_F(ResourceCommands, ARunningResourceWhoseFolderWasDeletedCanBeStopped) {
    ASSERT_TRUE(run("start chat").ok);
    // Stopping must work from what the manager holds in memory, since nothing is left on disk to
    // look up.
    std::filesystem::remove_all(dir_ / "resources/chat");
    steps({{"stop chat", true, "Resource chat stopped."}});
    EXPECT_FALSE(resources_->is_resource_running("chat"));
}

TEST_F(ResourceCommands, PendingDropsGuardVelmarRpAndShutdown) {
    // One entry in the table is enough to block stop, restart, reload and both shutdown commands,
    // and its size is the number in their answers. Starting velmar_rp is still allowed, which the
    // first step relies on.
    pendingDrops_.emplace(7, PendingDropTransaction{.drop_id = 7, .item_code = {}, .owner = {}});
    steps({
        {"start velmar_rp", true, "Resource velmar_rp started."},
        {"stop velmar_rp", false, "Resource error: velmar_rp has 1 pending world-item drop transaction(s)."},
        {"restart velmar_rp", false, "Resource error: velmar_rp has 1 pending world-item drop transaction(s)."},
        {"reload velmar_rp", false, "Resource error: velmar_rp has 1 pending world-item drop transaction(s)."},
        {"quit", false, "Server shutdown blocked by 1 pending world-item drop transaction(s)."},
        {"shutdown", false, "Server shutdown blocked by 1 pending world-item drop transaction(s)."},
    });
    // The refused commands must also have had no effect: no shutdown was requested and the
    // resource still runs.
    EXPECT_FALSE(shutdown_);
    EXPECT_TRUE(resources_->is_resource_running("velmar_rp"));
    EXPECT_NE(run("status").output.find(" resources=1 pendingWorldItemDrops=1 "), std::string::npos);
}

TEST_F(ResourceCommands, ChangesRebuildTheCatalogAndAnnounceItToConnectedPlayers) {
    PlayerSession& connected = join(7, "Alice", serial_of(7));
    connected.peer->state = ENET_PEER_STATE_CONNECTED;
    set_peer_player_id(connected.peer, 7);
    join(8, "Quiet", serial_of(8));  // joined, but its peer is not connected
    // The first part of the summary serves as the catalog's fingerprint: it has to change when the
    // running set does and stay the same when nothing changed.
    const std::string before = http_->catalog_summary().first;

    ASSERT_TRUE(run("start chat").ok);
    const std::string afterStart = http_->catalog_summary().first;
    EXPECT_NE(afterStart, before);
    // One announcement went out, to Alice's peer. Quiet has a session too, but the peer's
    // connection state decides.
    EXPECT_EQ(announced_, std::vector<ENetPeer*>{connected.peer});

    EXPECT_EQ(run("refresh").output, "Resource index refreshed. Found 3 resource(s).");
    EXPECT_EQ(http_->catalog_summary().first, afterStart);
    // Refresh announces the catalog even though its content is unchanged, so Alice's peer is now
    // in the list twice.
    EXPECT_EQ(announced_.size(), 2u);
    EXPECT_EQ(run("refresh now").output, "Usage: refresh");
}

TEST_F(ResourceCommands, CatalogFailuresAreReportedAndTheChangeStays) {
    ASSERT_TRUE(run("start chat").ok);
    // Chat stays in the running set, so each later rebuild of the catalog needs this file and
    // fails.
    std::filesystem::remove(dir_ / "resources/chat/client.lua");  // the running resource's file is gone
    const AdminCommandResult refresh = run("refresh");
    EXPECT_FALSE(refresh.ok);
    // Finding the text at position 0 means that the output starts with it. The reason that follows
    // is left open.
    EXPECT_EQ(refresh.output.rfind("Resource index refresh failed: ", 0), 0u) << refresh.output;

    // Nothing is wrong with velmar_rp itself: the rebuild after its start covers chat as well and
    // fails there. The command reports failure, yet the start is not rolled back, so a failed
    // answer doesn't mean that nothing changed.
    const AdminCommandResult start = run("start velmar_rp");
    EXPECT_FALSE(start.ok);
    EXPECT_EQ(start.output.rfind("Resource changed, but catalog refresh failed: ", 0), 0u) << start.output;
    EXPECT_TRUE(resources_->is_resource_running("velmar_rp"));
}

TEST_F(ResourceCommands, AMissingResourcesDirectoryFailsTheCommand) {
    std::filesystem::remove_all(dir_ / "resources");
    // The listing reads the directory when the command runs, and the error comes back as an
    // ordinary failed result with a prefix instead of leaving the executor as an exception.
    const AdminCommandResult result = run("resources");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.output, "Command failed: Resources directory does not exist: " + (dir_ / "resources").string());
}

TEST_F(ResourceCommands, SayChecksItsTextAndReportsThatNothingCouldBeDelivered) {
    // The two lengths fix the limit from both sides: 513 bytes get the usage text, while 512 pass
    // the check and fail only at delivery. Empty quotes count as no message.
    steps({
        {"say", false, "Usage: say <message up to 512 bytes>"},
        {"say \"\"", false, "Usage: say <message up to 512 bytes>"},
        {"say " + std::string(513, 'x'), false, "Usage: say <message up to 512 bytes>"},
        // No chat client event can be sent while the host's client event sink is not installed.
        {"say " + std::string(512, 'x'), false, "Message delivery failed."},
        {"say hello  there", false, "Message delivery failed."},
    });
}

// No running resource registers script commands without a script runtime, so a name that no
// built-in command knows is offered to them and comes back unhandled.
TEST_F(ResourceCommands, UnknownNamesThatNoResourceHandlesFail) {
    ASSERT_TRUE(run("start chat").ok);
    EXPECT_EQ(run("frobnicate now").output, "Unknown command. Type help.");
}

}  // namespace
}  // namespace QELMP::Server::Testing
