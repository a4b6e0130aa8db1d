#include "admission/AdminCommandExecutor.h"

#include "admission/CommandTokenizer.h"
#include "resources/ResourceManager.h"

namespace QELMP::Server {

namespace {

const char* const kHelpText =
    "Commands: status, players, resources, refresh, start <resource>, stop <resource>, restart <resource>, "
    "reload <resource>, say <message>, kick <player> [reason], ban <player|serial> [minutes] [reason], "
    "unban <serial>, banlist, time [HH:MM] [day], weather [sunny|cloudy|rain1|rain2|rain3] [transitionMs], "
    "timescale [msPerGameMinute], shutdown";

AdminCommandResult answer(std::string output) { return AdminCommandResult{true, std::move(output)}; }
AdminCommandResult fail(std::string output) { return AdminCommandResult{false, std::move(output)}; }

AdminCommandResult request_shutdown(AdminCommandContext& context) {
    if (!context.pendingDrops.empty()) {
        return fail("Server shutdown blocked by " + std::to_string(context.pendingDrops.size()) +
                    " pending world-item drop transaction(s).");
    }
    context.shutdownRequest = true;
    return answer("Server shutdown requested.");
}

}  // namespace

AdminCommandResult execute_admin_command(AdminCommandContext& context, const AdminCommand& command) {
    std::string error;
    const auto parsed = tokenize_command_line(command.line, error);
    if (!parsed) return fail("Error: " + error);
    if (parsed->name.empty()) return answer("");

    const std::string& name = parsed->name;
    if (name == "help") return answer(kHelpText);
    if (name == "quit" || name == "shutdown") return request_shutdown(context);
    // The other built-in commands (status, players, resources, say, kick, ban, time, weather and
    // the rest) join here as the parts they reach are built; until then their names go to the
    // resources like any script command.
    if (context.resources.execute_console_command(name, parsed->arguments)) {
        return answer("Resource command executed.");
    }
    return fail("Unknown command. Type help.");
}

}  // namespace QELMP::Server
