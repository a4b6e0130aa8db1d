/*
 * Runs administration commands inside the test process, with no server loop and no network. A line
 * goes into the queue, one pass of run_queued_admin_commands executes it against a single
 * AdminCommandContext, and the answer comes back through a future. The context's callbacks record
 * disconnections, broadcasts and announcements in vectors, which a test can compare after the
 * command. Players have to be joined before a command names them, and the scratch directory is
 * removed when the fixture is destroyed.
 */
#pragma once
// A real ban list in a scratch directory, a session map with joined players, and the queue the
// commands travel through, run exactly as the main loop runs them.
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission/bans/BanList.h"
#include "admission/commands/AdminCommandExecutor.h"
#include "admission/listing/OfficialListingService.h"
#include "admission/listing/ServerIdentity.h"
#include "core/config/ServerConfig.h"
#include "protocol/sessions/PlayerSession.h"
#include "resources/ResourceHttpServer.h"
#include "resources/ResourceManager.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::Server::Testing {

// Gives 32 lower-case hexadecimal digits padded with zeros, so 0xb0b becomes 29 zeros followed by
// b0b. The buffer has one more byte for the terminator.
inline std::string serial_of(unsigned n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// The parent folders come first because ofstream does not create them. The temporary stream is
// closed at the end of its statement, so the file is complete on return.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A resource with one client script: it runs without a script runtime.
inline void write_client_resource(const std::filesystem::path& folder) {
    write_file(folder / "scripts.xml", "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n</resource>\n");
    write_file(folder / "client.lua", "-- client\n");
}

inline std::string upper(std::string text) {
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

struct Disconnection {
    std::uint32_t playerId;
    std::uint8_t reason;
    std::string message;
    bool operator==(const Disconnection&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Disconnection& d) {
    // A std::uint8_t would be streamed as a character, so the cast makes reason 4 readable as a
    // number in failure messages.
    return out << "{" << d.playerId << ", " << int(d.reason) << ", \"" << d.message << "\"}";
}

class ExecutorTest : public ::testing::Test {
protected:
    // bans_ takes its path from dir_, which works because dir_ is declared first; members are
    // initialized in declaration order.
    ExecutorTest() : dir_(make_dir()), bans_((dir_ / "bans.json").string()) {
        config_.name = "Test \"Realm\"";
        // Day 3, 08:05, paused so that the game time does not move under the test.
        config_.world.day = 3;
        // The hour is not set here, so the 08 in 08:05 comes from the defaults.
        config_.world.minute = 5;
        config_.world.minuteDurationMs = 0;
        config_.world.weather = "rain2";
        worldClock_.init(config_.world, 0);
        config_.directory = (dir_ / "resources").string();
        write_client_resource(dir_ / "resources/chat");
        write_client_resource(dir_ / "resources/velmar_rp");
        write_client_resource(dir_ / "resources/maps/harbour");
        // Built after the resource folders and config_.directory are in place, since it takes the
        // configuration in its constructor.
        resources_ = std::make_unique<ResourceManager>(config_);
        config_.http.mode = "disabled";
        http_ = make_resource_http_server(config_.http, ResourceCatalogSnapshot{}, std::string(64, 'a'), 1, 32, false,
                                          nullptr);
        // Never started: set_catalog only notes what the next heartbeat would carry.
        listing_ = make_official_listing_service(config_, ServerIdentity{std::string(64, 'a'), std::string(24, 'b')},
                                                 7777, 32, "", "");
        context_ = std::make_unique<AdminCommandContext>(AdminCommandContext{
            .worldClock = worldClock_,
            .config = config_,
            .sessions = sessions_,
            .maxPlayers = 32,
            .resources = *resources_,
            .pendingDrops = pendingDrops_,
            .startTimeMs = 0,
            .catalog = ResourceCatalogRefreshContext{*resources_, *http_, *listing_, sessions_,
                                                     [this](ENetPeer* peer) { announced_.push_back(peer); }},
            .disconnectPlayer =
                [this](std::uint32_t id, std::uint8_t reason, const std::string& message) {
                    // Recorded before the answer is given, so a refused disconnection shows up in
                    // the list as well.
                    disconnections_.push_back({id, reason, message});
                    return disconnectAccepts_;
                },
            .bans = bans_,
            .broadcastWorldEnvironment = [this] { broadcastRevisions_.push_back(worldClock_.revision()); },
            .shutdownRequest = shutdown_,
            .metricsText = {},
            .playerGroupsChanged = {},
            .webAdmin = {},
        });
    }
    ~ExecutorTest() override {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Adds a joined session; peers are plain records here, only the session map is looked at.
    PlayerSession& join(std::uint32_t id, const std::string& name, const std::string& serial, bool joined = true) {
        // Each call takes the next unused peer, so each player gets a session of its own. at()
        // throws on the ninth join of a test.
        ENetPeer& peer = peers_.at(nextPeer_++);
        PlayerSession& session = sessions_.find_or_create(&peer);
        session.peer = &peer;
        session.player_id = id;
        session.name = name;
        session.client_serial = serial;
        session.address_text = "127.0.0." + std::to_string(id % 250);
        session.joined = joined;
        return session;
    }

    // One command through the queue, as the main loop runs it.
    AdminCommandResult run(const std::string& line, const std::string& source = "console") {
        // The pass has to execute exactly this one command; get() would wait for a result if the
        // command had not run.
        std::future<AdminCommandResult> result = queue_.submit(source, line);
        EXPECT_EQ(run_queued_admin_commands(queue_, *context_), 1u);
        return result.get();
    }

    // mkdtemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the name of the new directory. Static, as it runs before any member is
    // initialized.
    static std::filesystem::path make_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "adminconsole-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    std::filesystem::path dir_;
    ServerConfig config_;
    PlayerSessionMap sessions_;
    BanList bans_;
    bool shutdown_ = false;
    bool disconnectAccepts_ = true;
    std::vector<Disconnection> disconnections_;
    WorldEnvironmentClock worldClock_;
    std::vector<std::uint32_t> broadcastRevisions_;
    AdminCommandQueue queue_;
    std::unique_ptr<ResourceManager> resources_;
    std::unique_ptr<ResourceHttpServer> http_;
    std::unique_ptr<OfficialListingService> listing_;
    PendingWorldItemDropTable pendingDrops_;
    std::vector<ENetPeer*> announced_;
    std::unique_ptr<AdminCommandContext> context_;

private:
    // Sessions are looked up by peer address and keep the pointer, so the peers sit in a fixed
    // array that never moves them.
    std::array<ENetPeer, 8> peers_{};
    std::size_t nextPeer_ = 0;
};

}  // namespace QELMP::Server::Testing
