#pragma once
// Carries out one operator command on the main thread.
#include "admission/AdminCommandQueue.h"
#include "protocol/PendingWorldItemDropTable.h"

namespace QELMP::Server {

class ResourceManager;

// What the executor reaches; every reference is valid for the whole run.
struct AdminCommandContext {
    ResourceManager& resources;
    const PendingWorldItemDropTable& pendingDrops;
    bool& shutdownRequest;  // the main loop's stop flag
};

// May throw; the main loop turns a std::exception into "Command failed: " and its message.
AdminCommandResult execute_admin_command(AdminCommandContext& context, const AdminCommand& command);

}  // namespace QELMP::Server
