#pragma once
// Carries out one operator command on the main thread, which alone touches sessions, bans, the
// world clock and the resources. The executor keeps no state between commands: everything it
// changes lives in the services the context refers to.
#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/commands/AdminCommandQueue.h"
#include "admission/commands/AdminCommandResult.h"
#include "protocol/items/PendingWorldItemDropTable.h"

namespace QELMP::Server {

class BanList;
class OfficialListingService;
class AdminAuditLog;
class Permissions;
class RconKeyStore;
class PlayerSessionMap;
class ResourceHttpServer;
class ResourceManager;
class ShutdownSchedule;
class WorldEnvironmentClock;
struct PlayerSession;
struct ServerConfig;

// Reject reasons the executor disconnects with.
inline constexpr std::uint8_t kRejectReasonBanned = 3;
inline constexpr std::uint8_t kRejectReasonKicked = 4;

// Queues the disconnection of a joined player (player id, reject reason, message shown to the
// player); false when it cannot be queued.
using DisconnectPlayerFn = std::function<bool(std::uint32_t, std::uint8_t, const std::string&)>;

// What a rebuild of the client resource catalog reaches.
struct ResourceCatalogRefreshContext {
    ResourceManager& resources;
    ResourceHttpServer& http;
    OfficialListingService& listing;
    PlayerSessionMap& sessions;
    // Admission's announce_resource_catalog; while it is not wired in, joined players learn of a
    // new catalog only when they join again.
    std::function<void(ENetPeer*)> announceCatalog;
};

// What the executor reaches; the entry point builds it once and every reference stays valid for
// the whole run.
struct AdminCommandContext {
    WorldEnvironmentClock& worldClock;
    const ServerConfig& config;  // the server name and the default weather transition are read
    PlayerSessionMap& sessions;
    std::uint32_t maxPlayers;  // effective maximum player count
    ResourceManager& resources;
    const PendingWorldItemDropTable& pendingDrops;  // only its entry count is read
    std::uint64_t startTimeMs;                      // steady-clock milliseconds at start-up
    ResourceCatalogRefreshContext catalog;
    // The queued disconnection of admission; while it is not wired in, every kick and the
    // disconnection after a ban fail honestly.
    DisconnectPlayerFn disconnectPlayer;
    BanList& bans;
    // Sends the world environment to every joined player at once after a change of time, rate or
    // weather; while it is not wired in, the players see the change at the next periodic send.
    std::function<void()> broadcastWorldEnvironment;
    bool& shutdownRequest;  // the main loop's stop flag
    // The metrics endpoint's text; while it is not wired in, "metrics" fails honestly.
    std::function<std::string()> metricsText;
    // Who may run which command; while it is not wired in, every command runs for every sender
    // and "perm" fails honestly.
    Permissions* permissions = nullptr;
    // The remote console's named keys, for "perm key"; while it is not wired in, "perm key" fails.
    RconKeyStore* rconKeys = nullptr;
    // Where every command's audit line goes; while it is not wired in, only the metrics count.
    AdminAuditLog* audit = nullptr;
    // Told of every joined player whose groups a "perm" change or reload changed (player id).
    std::function<void(std::uint32_t)> playerGroupsChanged;
    // Scheduled restarts and shutdowns; while it is not wired in, "schedule" fails honestly.
    ShutdownSchedule* schedule = nullptr;
    // "webadmin" (sender's principal, arguments); set only while the web admin is on.
    std::function<AdminCommandResult(const std::string&, const std::vector<std::string>&)> webAdmin;
};

// The most commands one main-loop pass takes from the queue.
inline constexpr std::size_t kAdminCommandsPerPass = 64;

// Whether the name is one of the built-in commands ("kick", "say", ...), which a player's or a
// resource's queued line may run with its own rights.
bool is_admin_command_name(std::string_view name);

// May throw; run_admin_command turns a std::exception into "Command failed: " and its message.
AdminCommandResult execute_admin_command(AdminCommandContext& context, const AdminCommand& command);

// One queued command as the main loop runs it: the result (a thrown std::exception becomes a
// failure), the "[admin:<source>] <output>" line on standard output when the output is not empty,
// the audit line, and the promise fulfilled when the sender waits for it (or `done` called).
void run_admin_command(AdminCommandContext& context, AdminCommand& command);
// Takes up to `maximum` commands from the queue and runs them in order; returns how many ran.
std::size_t run_queued_admin_commands(AdminCommandQueue& queue, AdminCommandContext& context,
                                      std::size_t maximum = kAdminCommandsPerPass);

// The first joined session, in the map's order, whose player id, name (ASCII case folded) or
// client serial (byte for byte) is the argument; nullptr when none matches. Its peer is
// `session->peer`.
PlayerSession* resolve_player_argument(PlayerSessionMap& sessions, const std::string& argument);
// The arguments from `first` on, joined with single spaces; empty at or past the end.
std::string join_arguments(const std::vector<std::string>& arguments, std::size_t first);
// Rebuilds the client resource catalog from the running resources, hands it to the resource
// HTTP server and the official listing and announces it to the joined players. Throws what its
// steps throw.
void refresh_resource_catalog(ResourceCatalogRefreshContext& context);

}  // namespace QELMP::Server
