#pragma once
// The web admin panel: a listener of its own through the shared HTTP front end, accounts made on
// the console (Argon2id hashes in a file replaced whole on every change), signed-in sessions in
// an httpOnly SameSite=Strict cookie with a server-side expiry, a CSRF token in a header on every
// state-changing request, and every action run through the admin command executor as the
// account's principal `web:<name>`, so the permissions and the audit apply as for the consoles.
// What the pages show is read on the main thread; the rights they show are re-checked there by
// the executor for every action.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/commands/AdminCommandQueue.h"
#include "admission/commands/AdminCommandResult.h"
#include "core/config/ServerConfig.h"
#include "core/foundation/FigureHistory.h"

namespace QELMP::Server {

class AdminAuditLog;
class BanList;
class Permissions;
class ShutdownSchedule;

// The accounts' file, beside the ban list.
inline constexpr const char* kWebAdminAccountsFileName = "webadmin-accounts.json";
inline constexpr std::size_t kWebAdminMinPasswordBytes = 8;
inline constexpr std::size_t kWebAdminMaxPasswordBytes = 256;

struct WebPlayerRow {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t pingMs = 0;
    std::uint32_t dimension = 0;
    std::uint64_t playSeconds = 0;  // since the join
};

struct WebResourceRow {
    std::string name;
    bool running = false;
    std::vector<std::string> errors;  // its last error lines, oldest first
};

// What the pages read, called on the main thread only.
struct WebAdminViews {
    std::function<std::vector<WebPlayerRow>()> players;
    std::function<std::vector<WebResourceRow>()> resources;
    const Permissions* permissions = nullptr;                // null: every account holds every right
    const BanList* bans = nullptr;                           // null: no bans page
    std::function<const ShutdownSchedule*()> schedule;       // made after the panel starts
    AdminAuditLog* audit = nullptr;                          // null: the panel's own lines are not written
    std::uint32_t figureSampleMs = kFigureSampleIntervalMs;  // the dashboard's sample interval
};

class WebAdmin {
public:
    WebAdmin(WebAdminConfig config, std::string accountsPath, SecurityConfig security,
             std::shared_ptr<AdminCommandQueue> queue);
    ~WebAdmin();  // stops first
    WebAdmin(const WebAdmin&) = delete;
    WebAdmin& operator=(const WebAdmin&) = delete;

    // Reads the accounts and, when enabled, starts the password service and the listener. False,
    // after a line on standard error, on a bad accounts file or a failed bind.
    bool start(WebAdminViews views);
    void stop();

    // The main loop's share, once a pass: the pages' reads and the finished password hashes.
    void run_main_thread_jobs();

    // "webadmin add|remove|list|reset" on the main thread; `principal` is the sender's (empty or
    // "console" for the standard-input console, the only one that may manage accounts).
    AdminCommandResult console_command(const std::string& principal, const std::vector<std::string>& arguments);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
