// The "perm" command: the permission groups, their rights and members, and the remote console's
// named keys. Every change is written to the permissions file before the reply.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "admission/commands/AdminCommandParts.h"
#include "admission/console/RconKeys.h"
#include "admission/permissions/Permissions.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server::AdminCommands {

namespace {

constexpr std::string_view kPermUsage =
    "Usage: perm groups | perm of <principal> | perm test <principal> <right> | perm group create|delete <group> | "
    "perm allow|deny|clear <group> <right> | perm grant|revoke <principal> <group> | perm reload | perm keys | "
    "perm key create|delete <name>. A principal is rcon:<key>, player:<serial|name|id> or resource:<name>.";

// The separator goes in only once there is text before it: "a" and "b" give "a, b", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
    return out;
}

// "player:Bob" or "player:7" names a joined player by name or id; a serial stays as it is.
std::string principal_argument(AdminCommandContext& context, const std::string& text) {
    constexpr std::string_view kPlayer = "player:";
    if (!text.starts_with(kPlayer)) return text;
    const std::string name = text.substr(kPlayer.size());
    // Text that already parses as a principal wins over a lookup, so a valid serial is never taken
    // for a player's name or id. Only what fails to parse is searched for among the sessions.
    if (parse_principal(text)) return text;
    if (const PlayerSession* session = resolve_player_argument(context.sessions, name)) {
        return std::string(kPlayer) + session->client_serial;
    }
    // An unknown player's text goes back unchanged; the callers or the permissions then judge it
    // and word the error.
    return text;
}

// The groups of every joined player, to tell the scripts whose changed.
std::map<std::uint32_t, std::vector<std::string>> joined_player_groups(AdminCommandContext& context) {
    // Keyed by player id, so that perm can match the same player in the lists made before and
    // after a command.
    std::map<std::uint32_t, std::vector<std::string>> groups;
    for (const PlayerSession& session : context.sessions) {
        if (!session.joined) continue;
        groups.emplace(session.player_id,
                       context.permissions->groups_of(Principal{PrincipalKind::player, session.client_serial}));
    }
    return groups;
}

// Writes one header line, then a line for each group. The header names the file the groups came
// from, or says "defaults" when they were not loaded from one.
AdminCommandResult list_groups(const Permissions& permissions) {
    std::string out = "Groups (" + std::to_string(permissions.groups().size()) + ", " +
                      (permissions.from_file() ? "from " + permissions.file_path() : std::string("defaults")) + "):";
    for (const PermissionGroup& group : permissions.groups()) {
        out += "\n  " + group.name + "  allow: " + joined(group.allow) + "  deny: " + joined(group.deny) +
               "  members: " + joined(group.members);
    }
    return answer(std::move(out));
}

// Serves both "keys" and "key". Reading arguments[0] unchecked relies on perm, which answers an
// empty argument list before it gets here.
AdminCommandResult keys(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments) {
    if (context.rconKeys == nullptr) return fail("The remote console's keys are not available.");
    if (arguments[0] == "keys") return answer("Keys: " + joined(context.rconKeys->names()));
    if (arguments.size() != 3) return fail(std::string(kPermUsage));
    std::string error;
    if (arguments[1] == "create") {
        // The key is shown once, on the console's own screen: never in a reply that travels.
        if (!command.principal.empty() && command.principal != "console") {
            // An empty principal stands for the console and passes the test above; a principal
            // such as "rcon:<key name>" ends here, before any key is made.
            return fail("Keys are created on the server's console only.");
        }
        const std::optional<std::string> key = context.rconKeys->create(arguments[2], error);
        if (!key) return fail("Key not created: " + error);
        return answer("Key " + arguments[2] + " created (principal rcon:" + arguments[2] +
                      "); it is shown this once: " + *key);
    }
    if (arguments[1] == "delete") {
        if (!context.rconKeys->remove(arguments[2], error)) return fail("Key not deleted: " + error);
        return answer("Key " + arguments[2] + " deleted.");
    }
    return fail(std::string(kPermUsage));
}

using Change = bool (Permissions::*)(std::string_view, std::string_view, std::string&);

// One verb that changes a group: the Permissions method to call, and how to read the first
// argument and word the reply. A new verb with the same two text arguments needs only another row
// in kChanges.
struct ChangeRow {
    std::string_view verb;
    Change change;
    // True when the first argument is a principal, which may need a player lookup; false when it
    // is a group name, used as typed.
    bool principalFirst;
    const char* done;
};

constexpr ChangeRow kChanges[] = {
    {"allow", &Permissions::allow, false, "allows"},   {"deny", &Permissions::deny, false, "denies"},
    {"clear", &Permissions::clear, false, "clears"},   {"grant", &Permissions::grant, true, "granted"},
    {"revoke", &Permissions::revoke, true, "revoked"},
};

// Runs one row of kChanges. For "perm grant player:Bob admin", principal_argument turns the first
// argument into "player:" plus Bob's serial; the membership is then granted to that serial, and
// the reply shows it instead of the typed name.
AdminCommandResult change(AdminCommandContext& context, const ChangeRow& row, const Arguments& arguments) {
    if (arguments.size() != 3) return fail(std::string(kPermUsage));
    std::string error;
    std::string first = row.principalFirst ? principal_argument(context, arguments[1]) : arguments[1];
    // The brackets around the member pointer expression are required, because a call binds tighter
    // than ->*.
    if (!(context.permissions->*row.change)(first, arguments[2], error)) return fail("Not changed: " + error);
    if (row.principalFirst) return answer(first + " " + row.done + " " + arguments[2] + ".");
    return answer("Group " + first + " " + row.done + " " + arguments[2] + ".");
}

// Picks the handler by the first word. It needs non-null permissions and at least one argument,
// both checked by perm. A known verb with the wrong number of arguments, such as "of" alone,
// matches no branch and drops through to the usage text at the end.
AdminCommandResult run_perm(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments) {
    Permissions& permissions = *context.permissions;
    const std::string& verb = arguments[0];
    if (verb == "groups") return list_groups(permissions);
    if (verb == "of" && arguments.size() == 2) {
        const std::string text = principal_argument(context, arguments[1]);
        const std::optional<Principal> principal = parse_principal(text);
        // A principal named "*" is refused even when it parses, because this question is about one
        // principal's groups.
        if (!principal || principal->name == "*") return fail("Not a principal: " + arguments[1]);
        const std::vector<std::string> groups = permissions.groups_of(*principal);
        return answer(text + " is in: " + (groups.empty() ? std::string("no group") : joined(groups)));
    }
    if (verb == "test" && arguments.size() == 3) {
        const std::string text = principal_argument(context, arguments[1]);
        // "console" is let through by name, so it can be tested whether or not parse_principal
        // accepts it.
        if (text != "console" && !parse_principal(text)) return fail("Not a principal: " + arguments[1]);
        if (!is_right_name(arguments[2])) return fail("Not a right: " + arguments[2]);
        const bool holds = permissions.holds(text, arguments[2]);
        return answer(text + (holds ? " holds " : " does not hold ") + arguments[2] + ".");
    }
    if (verb == "reload") {
        std::string error;
        // A reload can alter many players' groups at once; perm's comparison afterwards finds each
        // joined player affected.
        if (!permissions.load(error)) return fail("Permissions not reloaded: " + error);
        return answer("Permissions reloaded from " +
                      (permissions.from_file() ? permissions.file_path() : std::string("the defaults")) + ".");
    }
    if (verb == "group" && arguments.size() == 3 && (arguments[1] == "create" || arguments[1] == "delete")) {
        std::string error;
        const bool create = arguments[1] == "create";
        const bool ok = create ? permissions.create_group(arguments[2], error)
                               : permissions.delete_group(arguments[2], error);
        if (!ok) return fail("Not changed: " + error);
        return answer("Group " + arguments[2] + (create ? " created." : " deleted."));
    }
    // These verbs are matched by name alone; change itself checks that there are exactly three
    // arguments.
    for (const ChangeRow& row : kChanges) {
        if (row.verb == verb) return change(context, row, arguments);
    }
    if (verb == "keys" || verb == "key") return keys(context, command, arguments);
    return fail(std::string(kPermUsage));
}

}  // namespace

// Wraps run_perm with a comparison of every joined player's groups, before and after. The handlers
// therefore need not work out whom they affect: a grant, a deleted group and a reload are all
// noticed the same way.
AdminCommandResult perm(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments) {
    if (context.permissions == nullptr) return fail("Permissions are not available.");
    if (arguments.empty() || arguments[0] == "help") return answer(std::string(kPermUsage));
    // Must be taken before run_perm, which changes the same permissions object; taken later, both
    // lists would be equal and no change would be reported.
    const auto before = joined_player_groups(context);
    AdminCommandResult result = run_perm(context, command, arguments);
    // A refused or failed command notifies nobody, and without a callback the second list is not
    // built.
    if (result.ok && context.playerGroupsChanged) {
        for (const auto& [player, groups] : joined_player_groups(context)) {
            const auto earlier = before.find(player);
            // The lists are compared in order, so the same groups in another order also count as a
            // change. A player without an earlier entry is reported too.
            if (earlier == before.end() || earlier->second != groups) context.playerGroupsChanged(player);
        }
    }
    return result;
}

}  // namespace QELMP::Server::AdminCommands
