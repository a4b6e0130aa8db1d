/*
 * Connects the resource manager's permission questions and queued operator commands to the
 * server's permission store and command queue. Player ids become principals through the session
 * map, where the client serial, not the id, names the player. Queuing a command only says whether
 * it was accepted; its outcome goes back to the asking resource as an event. The installed
 * callbacks keep hold of the server parts, which must outlive them.
 */
#include "providers/players/PermissionHooks.h"

#include <string>
#include <utility>

#include "admission/commands/AdminCommandExecutor.h"
#include "admission/commands/AdminCommandQueue.h"
#include "admission/commands/CommandTokenizer.h"
#include "admission/permissions/Permissions.h"
#include "providers/host/ServerParts.h"
#include "resources/ResourceManager.h"

namespace QELMP::Server {

namespace {

// Null both for an unknown id and for a session that has not joined yet, so callers refuse the two
// cases with one test.
const PlayerSession* joined_player(ServerParts& parts, std::uint32_t player) {
    const PlayerSession* session = parts.sessions.find_by_player_id(player);
    return session != nullptr && session->joined ? session : nullptr;
}

// True means the line was queued, not that the command succeeded. Player 0 makes the resource
// itself the principal; another id must belong to a joined player, or nothing is queued.
bool queue_admin_command(ServerParts& parts, const std::string& resource, std::uint32_t player,
                         const std::string& line) {
    std::string error;
    const std::optional<ParsedCommandLine> parsed = tokenize_command_line(line, error);
    // The parsed form serves this check alone; the queue receives the raw line.
    if (!parsed || !is_admin_command_name(parsed->name) || !parts.commands) return false;
    AdminCommand command;
    command.line = line;
    if (player != 0) {
        const PlayerSession* session = joined_player(parts, player);
        if (session == nullptr) return false;
        command.principal = "player:" + session->client_serial;
        command.detail = "name=" + session->name + " resource=" + resource;
    } else {
        command.principal = "resource:" + resource;
    }
    command.source = command.principal;
    // Captures the resource name and player id by value, because the queued command outlives the
    // references of this call. A command run as the resource reports player 0.
    command.done = [raise = parts.events.resource_event(), resource, player](const AdminCommandResult& result) {
        raise(resource, "onAdminCommandResult",
              {ScriptValue::from_integer(player), ScriptValue::from_bool(result.ok),
               ScriptValue::from_string(result.output)});
    };
    parts.commands->push(std::move(command));
    return true;
}

}  // namespace

void install_permission_hooks(ServerParts& parts) {
    Permissions* permissions = parts.permissions.get();
    if (permissions == nullptr) return;
    parts.resources->set_permission_callbacks({
        .player_holds_right_callback =
            [&parts, permissions](std::uint32_t player, const std::string& right) {
                // Looked up on each call, since sessions come and go after the callbacks are
                // installed.
                const PlayerSession* session = joined_player(parts, player);
                return session != nullptr &&
                       permissions->holds(Principal{PrincipalKind::player, session->client_serial}, right);
            },
        .resource_holds_right_callback =
            [permissions](const std::string& resource, const std::string& right) {
                return permissions->holds(Principal{PrincipalKind::resource, resource}, right);
            },
        .queue_admin_command_callback =
            [&parts](const std::string& resource, std::uint32_t player, const std::string& line) {
                return queue_admin_command(parts, resource, player, line);
            },
    });
}

void raise_player_groups_changed(ServerParts& parts, std::uint32_t player) {
    const PlayerSession* session = joined_player(parts, player);
    if (session == nullptr || parts.permissions == nullptr) return;
    std::string groups;
    for (const std::string& group :
         parts.permissions->groups_of(Principal{PrincipalKind::player, session->client_serial})) {
        // The first group gets no comma: groups "a" and "b" give "a,b", and a player without
        // groups gives an empty string.
        groups += (groups.empty() ? "" : ",") + group;
    }
    parts.events.server_event()("onPlayerPermissionsChange",
                                {ScriptValue::from_integer(player), ScriptValue::from_string(groups)});
}

}  // namespace QELMP::Server
