// The main loop's per-pass budget and the two ways it ends, with real parts: an ENet host on
// loopback, the command queue and executor, a resource manager with nothing started.
#include "core/process/MainLoop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>

#include "admission/bans/BanList.h"
#include "admission/commands/AdminCommandQueue.h"
#include "admission/listing/OfficialListingService.h"
#include "admission/traffic/TrafficGuard.h"
#include "core/foundation/PickupTraceRecorder.h"
#include "core/foundation/SteadyClock.h"
#include "core/sessions/ReceivePath.h"
#include "protocol/environment/WorldEnvironmentBroadcast.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/voice/VoiceRelay.h"
#include "resources/ResourceHttpServer.h"
#include "resources/ResourceManager.h"
#include "support/EnetLoopback.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace {

using namespace QELMP::Server;

// Holds the parts that the loop and the command executor share. A test puts commands into
// commands_ or entries into pendingDrops_, calls run_pass itself and then looks at the futures,
// sessions or packets. No thread drives the loop, so nothing happens between passes.
class MainLoopParts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(enet_initialize(), 0);
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        // Port 0 lets the system choose a free port, so test runs do not collide. ENet writes the
        // chosen port back to host_->address, where the client finds it.
        address.port = 0;
        // Room for 8 peers with 3 channels each; the two zeros mean no bandwidth limit.
        host_ = enet_host_create(&address, 8, 3, 0, 0);
        ASSERT_NE(host_, nullptr);
        config_.voice.enabled = false;
        resources_ = std::make_unique<ResourceManager>(config_);
        voice_ = std::make_unique<VoiceRelay>(config_.voice, 500);
        traffic_ = std::make_unique<TrafficGuard>(config_.security);
        // Never started: it holds no global ban snapshot, as before the first heartbeat.
        listing_ = make_official_listing_service(config_, ServerIdentity{std::string(64, 'a'), std::string(24, 'b')},
                                                 7777, 500, "", "");
        config_.http.mode = "disabled";
        http_ = make_resource_http_server(config_.http, ResourceCatalogSnapshot{}, std::string(64, 'a'), 1, 500, false,
                                          nullptr);
        // Never saved: no command here bans anyone.
        bans_ = std::make_unique<BanList>("/nonexistent/bans.json");
        worldClock_.init(config_.world, steady_now_ms());
        // The context dereferences resources_, http_, listing_ and bans_, so it has to be built
        // after them. The callbacks left as {} are empty; a test that depends on one sets it
        // first, as the world environment test does with broadcastWorldEnvironment.
        executor_ = std::make_unique<AdminCommandContext>(
            AdminCommandContext{.worldClock = worldClock_,
                                .config = config_,
                                .sessions = sessions_,
                                .maxPlayers = 500,
                                .resources = *resources_,
                                .pendingDrops = pendingDrops_,
                                .startTimeMs = steady_now_ms(),
                                .catalog = ResourceCatalogRefreshContext{*resources_, *http_, *listing_, sessions_, {}},
                                .disconnectPlayer = {},
                                .bans = *bans_,
                                .broadcastWorldEnvironment = {},
                                .shutdownRequest = stop_,
                                .metricsText = {},
                                .playerGroupsChanged = {},
                                .webAdmin = {}});
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an assertion in SetUp has failed, so the host may
        // still be null. The other members are destroyed later, when the host and its peers are
        // already gone.
        if (host_ != nullptr) enet_host_destroy(host_);
        enet_deinitialize();
    }

    // A bound of 0 means the run has no time limit. Passing the start time in lets a test pretend
    // that the run began earlier, without sleeping.
    MainLoop make_loop(std::int32_t runBoundMs, std::uint64_t runStartMs) {
        return MainLoop(MainLoopContext{
            .host = *host_,
            .config = config_,
            .runStartMs = runStartMs,
            .runBoundMs = runBoundMs,
            .stopRequested = stop_,
            .sessions = sessions_,
            .receivePath = receivePath_,
            .pendingDrops = pendingDrops_,
            .commands = commands_,
            .executor = *executor_,
            .voice = *voice_,
            .traffic = *traffic_,
            .listing = *listing_,
            .resources = *resources_,
            .trace = trace_,
            .worldEnvironment = environment_,
            .publishPublicInfo = {},
        });
    }

    ENetHost* host_ = nullptr;
    ServerConfig config_;
    // Given to both the executor and the loop: a quit command that the executor accepts ends the
    // loop through it.
    bool stop_ = false;
    PlayerSessionMap sessions_;
    // Built before SetUp runs, so it reads config_ with its default values. sessions_ and config_
    // must stay declared above it, as members are constructed in order of declaration.
    ReceivePath receivePath_{sessions_, ConnectSettings::from_config(config_)};
    // While this table has an entry, neither quit nor the time bound ends the loop.
    PendingWorldItemDropTable pendingDrops_;
    AdminCommandQueue commands_;
    PickupTraceRecorder trace_;
    std::unique_ptr<ResourceManager> resources_;
    std::unique_ptr<VoiceRelay> voice_;
    std::unique_ptr<TrafficGuard> traffic_;
    std::unique_ptr<OfficialListingService> listing_;
    std::unique_ptr<ResourceHttpServer> http_;
    std::unique_ptr<BanList> bans_;
    WorldEnvironmentClock worldClock_;
    // Needs worldClock_, sessions_ and config_ declared above it. The clock itself is set only
    // later, by init in SetUp, so no broadcast may be made before that.
    WorldEnvironmentBroadcaster environment_{worldClock_, sessions_, config_.world.syncIntervalMs};
    // Declared last and so destroyed first, while the parts handed to it still exist.
    std::unique_ptr<AdminCommandContext> executor_;
};

TEST_F(MainLoopParts, RunsAtMost64CommandsPerPass) {
    std::vector<std::future<AdminCommandResult>> results;
    for (int i = 0; i < 100; ++i) results.push_back(commands_.submit("test", "   "));  // no tokens: ok, no output
    // Waiting for zero seconds only polls, so a command that has not run counts as 0 instead of
    // blocking the test.
    auto ready = [&] {
        int count = 0;
        for (auto& f : results) count += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return count;
    };
    MainLoop loop = make_loop(0, steady_now_ms());
    ASSERT_TRUE(loop.run_pass());
    EXPECT_EQ(ready(), 64);
    ASSERT_TRUE(loop.run_pass());
    // The first pass took 64 of the 100 commands and this one the other 36.
    EXPECT_EQ(ready(), 100);
    // get() uses up the future, and polling it afterwards would be undefined, so this comes after
    // the last call of ready().
    EXPECT_TRUE(results.front().get().ok);
}

TEST_F(MainLoopParts, QuitEndsTheLoopAfterThePassUnlessDropsArePending) {
    MainLoop loop = make_loop(0, steady_now_ms());
    // One open drop is enough for quit to be refused, and the count in the answer below comes from
    // this table.
    pendingDrops_.emplace(7, PendingDropTransaction{.drop_id = 7, .item_code = {}, .owner = {}});
    auto refused = commands_.submit("console", "quit");
    EXPECT_TRUE(loop.run_pass());
    // get() would block forever if the pass had not run the command, since no other thread does.
    const AdminCommandResult r = refused.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "Server shutdown blocked by 1 pending world-item drop transaction(s).");

    pendingDrops_.clear();
    auto accepted = commands_.submit("console", "QUIT");
    auto after = commands_.submit("console", "   ");  // queued behind it in the same pass: still run
    EXPECT_FALSE(loop.run_pass());
    EXPECT_EQ(accepted.get().output, "Server shutdown requested.");
    EXPECT_EQ(after.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(MainLoopParts, BoundedRunWaitsForPendingDrops) {
    // The run appears to have started 10 ms ago with a bound of 5 ms, so only the pending drop
    // keeps the passes below going.
    MainLoop loop = make_loop(5, steady_now_ms() - 10);  // the bound has passed
    pendingDrops_.emplace(1, PendingDropTransaction{.drop_id = 1, .item_code = {}, .owner = {}});
    EXPECT_TRUE(loop.run_pass());
    EXPECT_TRUE(loop.run_pass());
    pendingDrops_.clear();
    EXPECT_FALSE(loop.run_pass());
}

TEST_F(MainLoopParts, UnknownCommandsGoToTheResources) {
    MainLoop loop = make_loop(0, steady_now_ms());
    // No resource is started here, so none claims the command and the sender gets the standard
    // answer. The second line fails in the tokenizer, whose error text comes back behind "Error:
    // ".
    auto unknown = commands_.submit("rcon:127.0.0.1", "frobnicate now");
    auto bad = commands_.submit("rcon:127.0.0.1", "say \"open");
    ASSERT_TRUE(loop.run_pass());
    EXPECT_EQ(unknown.get().output, "Unknown command. Type help.");
    EXPECT_EQ(bad.get().output, "Error: unterminated quoted argument");
}

// The world environment through the loop: the first pass broadcasts to the joined player, an
// operator's weather change goes out in the same pass, and the periodic broadcast then waits a
// full interval from the change.
TEST_F(MainLoopParts, WorldEnvironmentReachesJoinedPlayers) {
    // Without this the weather command would have no way to send its change at once, and the
    // packet would have to wait for the periodic broadcast.
    executor_->broadcastWorldEnvironment = [this] { environment_(); };
    QELMP::TestNet::RawClient client(host_->address.port);
    MainLoop loop = make_loop(0, steady_now_ms());
    auto pump = [&] {
        // A failed ASSERT inside a lambda leaves only the lambda, not the test.
        ASSERT_TRUE(loop.run_pass());
        // Sends what the pass has queued right away, so the client can receive it in the same
        // round.
        enet_host_flush(host_);
        client.service(1);
    };
    // Both ends must be ready: the client can count as connected before the server has a session
    // for it, and the other way round.
    ASSERT_TRUE(QELMP::TestNet::pump_until(pump, [&] { return client.connected && !sessions_.empty(); }));
    const std::uint64_t first = environment_.last_broadcast_ms();
    EXPECT_NE(first, 0u) << "the first pass broadcast to nobody";
    EXPECT_TRUE(client.packets.empty()) << "nothing is sent before the player has joined";

    // Marks the player as joined by hand instead of going through the join messages. The session
    // and the ENet peer each carry the id, so both are set to 3.
    PlayerSession& session = *sessions_.begin();
    session.player_id = 3;
    session.joined = true;
    set_peer_player_id(session.peer, 3);
    auto changed = commands_.submit("console", "weather rain 0");
    ASSERT_TRUE(QELMP::TestNet::pump_until(pump, [&] { return !client.packets.empty(); }));
    EXPECT_EQ(changed.get().output, "Weather changed to rain2.");
    const std::uint64_t change = environment_.last_broadcast_ms();
    ASSERT_EQ(client.packets.size(), 1u);
    const QELMP::TestNet::ReceivedPacket& packet = client.packets[0];
    // Must stop the test on failure, because the checks below read up to byte 34.
    ASSERT_EQ(packet.bytes.size(), 37u);
    EXPECT_EQ(packet.channel, 1);
    EXPECT_EQ(packet.bytes[6], 38);
    EXPECT_EQ(packet.bytes[33], 2) << "rain2";
    EXPECT_EQ(packet.bytes[34] & 2, 2) << "instant";
    std::uint64_t serverTime = 0;
    // The eight bytes start at offset 11, which is not aligned for a 64-bit number, so they are
    // copied out instead of being read through a cast pointer.
    std::memcpy(&serverTime, packet.bytes.data() + 11, 8);
    EXPECT_EQ(serverTime, change);

    // Well within the 5000 ms interval nothing more is sent.
    const std::uint64_t until = steady_now_ms() + 200;
    while (steady_now_ms() < until) pump();
    // Still the one packet from the weather change, after 200 ms of passes.
    EXPECT_EQ(client.packets.size(), 1u);
    EXPECT_EQ(environment_.last_broadcast_ms(), change);
}

}  // namespace
