/*
 * Takes an operator's line from the queue to its result. Each command is split into words, checked
 * against the sender's rights, and matched first with the built-in table and then with the
 * resources' own console commands. run_admin_command wraps that path: it turns exceptions into
 * failures, prints the output, records the audit line and only then answers the sender. The
 * handlers share nothing but the context, through which they reach sessions, bans, world clock and
 * resources. The helpers at the start and end are also used by command handlers in other files.
 */
#include "admission/commands/AdminCommandExecutor.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <string_view>

#include "admission/commands/AdminCommandAudit.h"
#include "admission/commands/AdminCommandParts.h"
#include "admission/commands/CommandTokenizer.h"
#include "admission/commands/WorldEnvironmentCommands.h"
#include "admission/permissions/Permissions.h"
#include "core/config/ServerConfig.h"
#include "core/foundation/SteadyClock.h"
#include "core/foundation/Weather.h"
#include "protocol/sessions/PlayerSession.h"
#include "resources/ResourceManager.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::Server {

namespace AdminCommands {

// Accepts digits only: a sign, a space or an empty text gives nullopt, which callers read as "not
// a number" and not as an error. That is how ban tells a duration from the first word of a reason.
std::optional<std::uint64_t> parse_decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, since an unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and
        // passes, while 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Changes A to Z only and ignores the locale, so the bytes of UTF-8 names stay as they are and two
// names differing in the case of a non-ASCII letter remain different.
std::string lowercase_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace AdminCommands

namespace {

using namespace AdminCommands;

// These texts are also input to the build: named_in_help searches them for each built-in name.
// Rewording a line must leave every name between spaces, commas or the ends of the text.
constexpr std::string_view kHelpText =
    "Commands: status, players, resources, refresh, start <resource>, stop <resource>, restart <resource>, "
    "reload <resource>, say <message>, kick <player> [reason], ban <player|serial> [minutes] [reason], "
    "unban <serial>, banlist, time [HH:MM] [day], weather [sunny|cloudy|rain1|rain2|rain3] [transitionMs], "
    "timescale [msPerGameMinute], shutdown";
// The commands the first line leaves out, on a line of their own so the first stays as it is.
constexpr std::string_view kHelpMoreText =
    "Also: help, quit (the same as shutdown), metrics (the server's figures in Prometheus text), "
    "schedule [restart|shutdown <minutes> [message] | cancel], msg <player> <message> (to that player only); any "
    "other name runs the resources' command handler of that name.";
// Shown while the permissions come from a file, so that the help stays as it was without one.
constexpr std::string_view kHelpPermissionsText =
    "Permissions: perm (groups, of, test, group, allow, deny, clear, grant, revoke, reload, keys, key; perm help)";
// Shown while the web admin is on.
constexpr std::string_view kHelpWebAdminText =
    "Web admin: webadmin add <name> <password> | remove <name> | list | reset <name> <password>";

// Shown while scripting.allowRun is true, so that the help stays as it was with it off.
constexpr std::string_view kHelpRunText = "Development: run <resource> <lua> (evaluates a line in the resource)";

std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value);
    return text;
}

// The optional lines follow the same settings that switch their commands on, so the answer can
// differ between two servers, and named_in_help therefore looks at all the texts regardless of
// settings.
AdminCommandResult help(AdminCommandContext& context) {
    std::string text = std::string(kHelpText) + "\n" + std::string(kHelpMoreText);
    if (context.permissions != nullptr && context.permissions->from_file())
        text += "\n" + std::string(kHelpPermissionsText);
    if (context.webAdmin) text += "\n" + std::string(kHelpWebAdminText);
    if (context.config.scripting.allowRun) text += "\n" + std::string(kHelpRunText);
    return answer(std::move(text));
}

AdminCommandResult status(AdminCommandContext& context) {
    const std::uint64_t now = steady_now_ms();
    // Both values are unsigned, so a start time later than now would give a huge uptime; it is
    // reported as 0 instead.
    const std::uint64_t uptime = now >= context.startTimeMs ? now - context.startTimeMs : 0;
    // Time, day and weather are read back from one packet built for this moment, so the three
    // values belong together.
    const WorldEnvironmentSnapshot world = read_world_environment(context.worldClock.build_packet(now));
    std::string out = "server=\"" + context.config.name + "\"";
    out += " players=" + std::to_string(context.sessions.count_joined()) + "/" + std::to_string(context.maxPlayers);
    out += " resources=" + std::to_string(context.resources.running_resource_count());
    out += " pendingWorldItemDrops=" + std::to_string(context.pendingDrops.size());
    out += " uptimeMs=" + std::to_string(uptime);
    out += " time=" + two_digits(world.hour()) + ":" + two_digits(world.minute());
    out += " day=" + std::to_string(world.day);
    out += " weather=" + std::string(weather_name(world.weather));
    return answer(std::move(out));
}

// The world commands' changes reach the scripts as server events, with the command's source
// ("console", "rcon:<address>") as the last value.
WorldEnvironmentCommandContext world_context(AdminCommandContext& context, const AdminCommand& command) {
    // Built anew for each world command, because the hooks carry that command's source. The empty
    // braces leave the hooks unset until the lines below fill them.
    WorldEnvironmentCommandContext world{context.worldClock, context.config.world.weatherTransitionMs, {}};
    world.hooks.broadcast = context.broadcastWorldEnvironment;
    ResourceManager& resources = context.resources;
    // The hooks capture this copy by value and so do not depend on the command's lifetime. The
    // resource manager is captured by reference and has to outlive them, which the context
    // promises for the whole run.
    const std::string source = command.source;
    world.hooks.time_changed = [&resources, source](std::uint16_t hour, std::uint16_t minute, std::uint32_t day) {
        // The order of the values is the contract with the scripts' event handlers: hour, minute,
        // day, then source. Adding or moving one changes what existing handlers receive.
        resources.trigger_server_event("onTimeChange",
                                       {ScriptValue::from_integer(hour), ScriptValue::from_integer(minute),
                                        ScriptValue::from_integer(day), ScriptValue::from_string(source)});
    };
    world.hooks.minute_duration_changed = [&resources, source](std::uint32_t ms_per_minute) {
        resources.trigger_server_event("onMinuteDurationChange",
                                       {ScriptValue::from_integer(ms_per_minute), ScriptValue::from_string(source)});
    };
    world.hooks.weather_changed = [&resources, source](const std::string& previous, const std::string& current,
                                                       std::uint32_t transition_ms) {
        resources.trigger_server_event("onWeatherChange",
                                       {ScriptValue::from_string(previous), ScriptValue::from_string(current),
                                        ScriptValue::from_integer(transition_ms), ScriptValue::from_string(source)});
    };
    return world;
}

AdminCommandResult players(AdminCommandContext& context) {
    // Collected apart from the heading, because the heading carries the count and that is known
    // only after the loop. Sessions that have not joined are neither listed nor counted.
    std::string list;
    std::size_t count = 0;
    for (const PlayerSession& session : context.sessions) {
        if (!session.joined) continue;
        ++count;
        list += "\n  " + std::to_string(session.player_id) + "  " + session.name + "  " + session.client_serial + "  " +
                session.address_text;
    }
    return answer("Players (" + std::to_string(count) + "):" + list);
}

bool disconnect(AdminCommandContext& context, std::uint32_t playerId, std::uint8_t reason, const std::string& message) {
    // The empty function is tested first, since calling it would throw std::bad_function_call. A
    // missing connection to admission therefore looks to kick like a disconnection that could not
    // be queued.
    return context.disconnectPlayer && context.disconnectPlayer(playerId, reason, message);
}

AdminCommandResult kick(AdminCommandContext& context, const Arguments& arguments) {
    if (arguments.empty()) return fail("Usage: kick <player> [reason]");
    const PlayerSession* session = resolve_player_argument(context.sessions, arguments[0]);
    if (session == nullptr) return fail("Player was not found.");
    // Everything after the player is the reason: "kick bob too loud" gives "too loud". With no
    // words left the join is empty and the default text goes to the player.
    std::string reason = join_arguments(arguments, 1);
    if (reason.empty()) reason = "Kicked by an administrator";
    // Copied before the call: a disconnection may end the session record.
    const std::string name = session->name;
    if (!disconnect(context, session->player_id, kRejectReasonKicked, reason)) {
        return fail("Player session could not be disconnected.");
    }
    return answer("Kicked " + name + ".");
}

AdminCommandResult request_shutdown(AdminCommandContext& context) {
    // A shutdown is refused, not delayed, while item drops are pending: the flag stays untouched
    // and the operator has to send the command again. "quit" comes through here as well and is
    // held back in the same way.
    if (!context.pendingDrops.empty()) {
        return fail("Server shutdown blocked by " + std::to_string(context.pendingDrops.size()) +
                    " pending world-item drop transaction(s).");
    }
    // Only raises the main loop's flag. The command still returns normally, so its answer, audit
    // line and promise are completed.
    context.shutdownRequest = true;
    return answer("Server shutdown requested.");
}

using Handler = AdminCommandResult (*)(AdminCommandContext&, const AdminCommand&, const Arguments&);

// One row of the table. The handler is a plain function pointer, so the lambdas may not capture
// anything; this lets the table be constexpr and be checked by the static_assert below. Each
// lambda drops the parameters its command does not use.
struct BuiltInCommand {
    std::string_view name;
    Handler run;
};

// The built-in commands; their names hide script commands of the same name.
constexpr BuiltInCommand kBuiltInCommands[] = {
    {"help", [](AdminCommandContext& c, const AdminCommand&, const Arguments&) { return help(c); }},
    {"status", [](AdminCommandContext& c, const AdminCommand&, const Arguments&) { return status(c); }},
    {"players", [](AdminCommandContext& c, const AdminCommand&, const Arguments&) { return players(c); }},
    {"resources", [](AdminCommandContext& c, const AdminCommand&, const Arguments&) { return resources(c); }},
    {"refresh", [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return refresh(c, a); }},
    {"start",
     [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return resource_control(c, "start", a); }},
    {"stop",
     [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return resource_control(c, "stop", a); }},
    {"restart",
     [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return resource_control(c, "restart", a); }},
    {"reload",
     [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return resource_control(c, "reload", a); }},
    {"say", [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) { return say(c, cmd, a); }},
    {"msg", [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) { return msg(c, cmd, a); }},
    {"kick", [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return kick(c, a); }},
    {"ban", [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) { return ban(c, cmd, a); }},
    {"unban", [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return unban(c, a); }},
    {"banlist", [](AdminCommandContext& c, const AdminCommand&, const Arguments&) { return banlist(c); }},
    {"time",
     [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) {
         auto world = world_context(c, cmd);
         return run_time_command(world, a, steady_now_ms());
     }},
    {"weather",
     [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) {
         auto world = world_context(c, cmd);
         return run_weather_command(world, a);
     }},
    {"timescale",
     [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) {
         auto world = world_context(c, cmd);
         return run_timescale_command(world, a, steady_now_ms());
     }},
    {"metrics",
     [](AdminCommandContext& c, const AdminCommand&, const Arguments&) {
         // An unset function means the endpoint is not wired in; it is tested here because calling
         // it would throw and the operator would see only a generic failure.
         if (!c.metricsText) return fail("Metrics are not available.");
         return answer(c.metricsText());
     }},
    {"schedule", [](AdminCommandContext& c, const AdminCommand&, const Arguments& a) { return schedule(c, a); }},
    {"perm", [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) { return perm(c, cmd, a); }},
    {"webadmin",
     [](AdminCommandContext& c, const AdminCommand& cmd, const Arguments& a) {
         if (!c.webAdmin) return fail("The web admin is off (webadmin.enabled).");
         // The principal is passed on and not the source, so the web admin learns who sent the
         // command in the form the permissions use.
         return c.webAdmin(cmd.principal, a);
     }},
    {"quit", [](AdminCommandContext& c, const AdminCommand&, const Arguments&) { return request_shutdown(c); }},
    {"shutdown", [](AdminCommandContext& c, const AdminCommand&, const Arguments&) { return request_shutdown(c); }},
};

// Whether `name` stands in the help as a word of its own.
constexpr bool named_in_help(std::string_view name) {
    for (const std::string_view text :
         {kHelpText, kHelpMoreText, kHelpPermissionsText, kHelpWebAdminText, kHelpRunText}) {
        // Goes on from the next character after a hit inside a longer word. The "start" within
        // "restart" has an "e" before it and does not count, just as the "time" within "timescale"
        // is followed by an "s".
        for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
            const bool startsWord = at == 0 || text[at - 1] == ' ';
            const std::size_t end = at + name.size();
            // The end of the text has to count as a word's end, because "shutdown" closes the
            // first help text with nothing after it.
            const bool endsWord = end == text.size() || text[end] == ' ' || text[end] == ',';
            if (startsWord && endsWord) return true;
        }
    }
    return false;
}

// Evaluated at compile time only by the static_assert below, so it costs nothing while the server
// runs. "run" is not in the table and is therefore not covered by this check.
constexpr bool help_names_every_command() {
    for (const BuiltInCommand& command : kBuiltInCommands) {
        if (!named_in_help(command.name)) return false;
    }
    return true;
}

// A command added to the table without a word in the help fails the build.
static_assert(help_names_every_command(), "help must name every console command");

// The order decides who gets a name: "run" while it is allowed, then the built-in table, then the
// resources. Rights are not checked here, so callers must come through execute_admin_command.
AdminCommandResult dispatch(AdminCommandContext& context, const AdminCommand& command,
                            const ParsedCommandLine& parsed) {
    // Only while it is on does "run" hide a resource command of that name; scripts never queue it.
    if (parsed.name == "run" && context.config.scripting.allowRun) return run(context, command);
    for (const BuiltInCommand& builtIn : kBuiltInCommands) {
        if (builtIn.name == parsed.name) return builtIn.run(context, command, parsed.arguments);
    }
    // Reached only when no built-in has the name. A handler that ran but reported an error is a
    // failure with its text, while a name without a handler falls through to the unknown-command
    // answer.
    const ResourceManager::ConsoleCommandOutcome outcome =
        context.resources.execute_console_command(parsed.name, parsed.arguments);
    if (outcome.handled && outcome.failure.empty()) return answer("Resource command executed.");
    // The handler's own error, which otherwise reaches only the server's log.
    if (outcome.handled) return fail("Resource command executed. Handler failed: " + outcome.failure);
    return fail("Unknown command. Type help.");
}

}  // namespace

// Compares the name exactly, so "Kick" is not found. "run" gives false even while
// scripting.allowRun is on, because dispatch handles it outside the table.
bool is_admin_command_name(std::string_view name) {
    for (const BuiltInCommand& builtIn : kBuiltInCommands) {
        if (builtIn.name == name) return true;
    }
    return false;
}

AdminCommandResult execute_admin_command(AdminCommandContext& context, const AdminCommand& command) {
    std::string error;
    std::optional<ParsedCommandLine> parsed = tokenize_command_line(command.line, error);
    // A line of Lua keeps its own quotes and backslashes: "run" reads its words from the raw line.
    if (!parsed && context.config.scripting.allowRun && command.line.size() <= kCommandLineMaxBytes &&
        raw_line_word(command.line, 0) == "run")
        parsed = ParsedCommandLine{.name = "run", .arguments = {}};
    if (!parsed) return fail("Error: " + error);
    // A blank line succeeds with no output and leaves before the rights check, as there is no name
    // to build a right from.
    if (parsed->name.empty()) return answer("");
    if (context.permissions != nullptr) {
        const CommandRight right(parsed->name);
        // Checked before the name is looked up, so unknown names and resource commands need their
        // right as well: a sender without "command.foo" is told about the right and not that "foo"
        // does not exist.
        if (!holds_command_right(*context.permissions, command.principal, right.text())) {
            AdminCommandResult refused = fail("Permission denied: " + std::string(right.text()) + " is needed.");
            // Copied into the result because the text points into a local object. A filled
            // missingRight is what makes the audit and the metrics show "denied" instead of
            // "failed".
            refused.missingRight = std::string(right.text());
            return refused;
        }
    }
    return dispatch(context, command, *parsed);
}

// The order of the steps matters: the record is written before the sender hears anything, and the
// promise comes last because it moves the result away, which the printing, the audit and done
// still read.
void run_admin_command(AdminCommandContext& context, AdminCommand& command) {
    AdminCommandResult result;
    try {
        result = execute_admin_command(context, command);
    } catch (const std::exception& error) {
        // The exception ends here, so one failing command does not stop the rest of the batch. It
        // is audited as "failed" because missingRight stays empty.
        result = AdminCommandResult{.ok = false,
                                    .output = std::string("Command failed: ") + error.what(),
                                    .missingRight = {}};
    }
    if (!result.output.empty()) {
        std::printf("[admin:%s] %s\n", command.source.c_str(), result.output.c_str());
    }
    std::fflush(stdout);
    record_admin_command(context.audit, command, result);
    if (command.done) command.done(result);
    if (command.promise) command.promise->set_value(std::move(result));
}

std::size_t run_queued_admin_commands(AdminCommandQueue& queue, AdminCommandContext& context, std::size_t maximum) {
    // The batch is taken out before the first command runs, so commands queued meanwhile wait for
    // a later call and one pass stays bounded by the maximum.
    std::vector<AdminCommand> commands = queue.take(maximum);
    for (AdminCommand& command : commands) run_admin_command(context, command);
    return commands.size();
}

PlayerSession* resolve_player_argument(PlayerSessionMap& sessions, const std::string& argument) {
    const std::optional<std::uint64_t> number = parse_decimal(argument);
    // A number above 4294967295 cannot be a player id, but the argument is still compared as a
    // name and a serial.
    const bool isId = number && *number <= std::numeric_limits<std::uint32_t>::max();
    const std::string lowered = lowercase_ascii(argument);
    // All three tests are made on one session before the next is looked at, so the map's order
    // decides before the kind of match: an earlier player named "7" is found ahead of a later one
    // with id 7. The pointer refers into the map and is good only while that session stays there.
    for (PlayerSession& session : sessions) {
        if (!session.joined) continue;
        if (isId && session.player_id == *number) return &session;
        if (lowercase_ascii(session.name) == lowered) return &session;
        if (session.client_serial == argument) return &session;
    }
    return nullptr;
}

std::string join_arguments(const std::vector<std::string>& arguments, std::size_t first) {
    std::string text;
    for (std::size_t i = first; i < arguments.size(); ++i) {
        // The space goes before every word except the first one taken, so there is none at either
        // end. Starting at 1 with "bob", "too", "loud" gives "too loud".
        if (i > first) text.push_back(' ');
        text += arguments[i];
    }
    return text;
}

}  // namespace QELMP::Server
