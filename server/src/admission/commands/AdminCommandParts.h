#pragma once
// Internal to the admin command executor: the command handlers that live in files of their own,
// and the small helpers they share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admission/commands/AdminCommandExecutor.h"

namespace QELMP::Server::AdminCommands {

using Arguments = std::vector<std::string>;

inline AdminCommandResult answer(std::string output) {
    return AdminCommandResult{.ok = true, .output = std::move(output), .missingRight = {}};
}
inline AdminCommandResult fail(std::string output) {
    return AdminCommandResult{.ok = false, .output = std::move(output), .missingRight = {}};
}

// An unsigned decimal number that fills the whole text (digits only, no sign) and fits in 64
// bits; nothing otherwise.
std::optional<std::uint64_t> parse_decimal(const std::string& text);
std::string lowercase_ascii(std::string text);

AdminCommandResult ban(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments);
AdminCommandResult unban(AdminCommandContext& context, const Arguments& arguments);
AdminCommandResult banlist(AdminCommandContext& context);

AdminCommandResult resources(AdminCommandContext& context);
AdminCommandResult refresh(AdminCommandContext& context, const Arguments& arguments);
// start, stop, restart and reload.
AdminCommandResult resource_control(AdminCommandContext& context, const std::string& command,
                                    const Arguments& arguments);
AdminCommandResult say(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments);
// A chat line, as "say" writes it, to one joined player only.
AdminCommandResult msg(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments);
AdminCommandResult perm(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments);
// run <resource> <lua> (AdminRunCommand.cpp).
AdminCommandResult run(AdminCommandContext& context, const AdminCommand& command);
AdminCommandResult schedule(AdminCommandContext& context, const Arguments& arguments);

}  // namespace QELMP::Server::AdminCommands
