// The ban, unban and banlist commands over the local ban list.
#include <cstdint>
#include <optional>
#include <vector>

#include "admission/bans/BanList.h"
#include "admission/commands/AdminCommandParts.h"
#include "core/foundation/Clock.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server::AdminCommands {

namespace {

constexpr std::uint64_t kBanMaxMinutes = 5256000;  // 3650 days
constexpr std::uint64_t kMsPerMinute = 60000;

// Who a ban names: the serial, lowercased, and the player's name when one is connected.
struct BanTarget {
    std::string serial;
    std::string playerName;
};

// A joined player matched by id, name or exact serial; otherwise the argument must be a serial,
// and then a joined player holding that serial in any letter case still counts as matched.
std::optional<BanTarget> resolve_ban_target(PlayerSessionMap& sessions, const std::string& argument) {
    if (const PlayerSession* session = resolve_player_argument(sessions, argument)) {
        return BanTarget{normalize_client_serial(session->client_serial).value_or(session->client_serial),
                         session->name};
    }
    std::optional<std::string> serial = normalize_client_serial(argument);
    if (!serial) return std::nullopt;
    BanTarget target{std::move(*serial), {}};
    for (const PlayerSession& session : sessions) {
        if (session.joined && lowercase_ascii(session.client_serial) == target.serial) {
            target.playerName = session.name;
            break;
        }
    }
    return target;
}

// Every joined session of the serial leaves, not only the one the argument named: a device that
// joined twice must not keep playing under its new ban.
void disconnect_serial(AdminCommandContext& context, const std::string& serial, const std::string& reason) {
    std::vector<std::uint32_t> playerIds;
    for (const PlayerSession& session : context.sessions) {
        if (session.joined && lowercase_ascii(session.client_serial) == serial) playerIds.push_back(session.player_id);
    }
    if (!context.disconnectPlayer) return;
    for (const std::uint32_t id : playerIds) context.disconnectPlayer(id, kRejectReasonBanned, "Banned: " + reason);
}

}  // namespace

AdminCommandResult ban(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments) {
    if (arguments.empty()) return fail("Usage: ban <player|serial> [minutes] [reason]");
    std::optional<BanTarget> target = resolve_ban_target(context.sessions, arguments[0]);
    if (!target) return fail("Player or serial was not found.");

    std::uint64_t minutes = 0;
    std::size_t reasonStart = 1;
    if (arguments.size() >= 2) {
        if (const std::optional<std::uint64_t> given = parse_decimal(arguments[1])) {
            if (*given > kBanMaxMinutes) return fail("Ban duration exceeds 10 years.");
            minutes = *given;
            reasonStart = 2;
        }
    }
    std::string reason = join_arguments(arguments, reasonStart);
    if (reason.empty()) reason = "Banned by an administrator";

    const std::uint64_t now = unix_time_ms();
    BanEntry entry;
    entry.serial = target->serial;
    entry.playerName = target->playerName;
    entry.reason = reason;
    entry.issuer = command.source;
    entry.createdUnixMs = now;
    entry.expiresUnixMs = minutes == 0 ? 0 : now + minutes * kMsPerMinute;
    std::string error;
    if (!context.bans.ban(std::move(entry), error)) return fail("Ban was not saved: " + error);

    disconnect_serial(context, target->serial, reason);
    if (minutes == 0) return answer("Serial " + target->serial + " banned permanently.");
    return answer("Serial " + target->serial + " banned for " + std::to_string(minutes) + " minute(s).");
}

AdminCommandResult unban(AdminCommandContext& context, const Arguments& arguments) {
    if (arguments.size() != 1) return fail("Usage: unban <serial>");
    std::string error;
    if (!context.bans.unban(arguments[0], error)) return fail("Unban failed: " + error);
    return answer("Serial unbanned.");
}

AdminCommandResult banlist(AdminCommandContext& context) {
    const std::vector<BanEntry> active = context.bans.list_active(unix_time_ms());
    std::string out = "Active bans (" + std::to_string(active.size()) + "):";
    for (const BanEntry& entry : active) {
        out += "\n  " + entry.serial + "  " + (entry.playerName.empty() ? "<unknown>" : entry.playerName);
        out += "  expires=" + (entry.expiresUnixMs == 0 ? std::string("never") : std::to_string(entry.expiresUnixMs));
        out += "  reason=" + entry.reason;
    }
    return answer(std::move(out));
}

}  // namespace QELMP::Server::AdminCommands
