// The resource commands (resources, refresh, start, stop, restart, reload), the chat line of
// "say" and the catalog rebuild after resource changes.
#include <exception>
#include <string>
#include <vector>

#include "admission/commands/AdminCommandParts.h"
#include "admission/listing/OfficialListingService.h"
#include "core/foundation/GameMode.h"
#include "protocol/sessions/PlayerSession.h"
#include "resources/ClientResourceCatalog.h"
#include "resources/ResourceHttpServer.h"
#include "resources/ResourceManager.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

namespace {

using namespace AdminCommands;

// Stopping the game mode while a world-item drop is half done would lose the item.
constexpr const char* kDropGuardedResource = kGameModeResource;
// Counted in bytes, not characters, and before the "[SERVER] " prefix is added: a text of 512
// bytes is accepted and goes out as 521.
constexpr std::size_t kSayMaxBytes = 512;
constexpr std::uint8_t kSayRed = 218;
constexpr std::uint8_t kSayGreen = 173;
constexpr std::uint8_t kSayBlue = 85;

// Gives the past tense for the reply. Both "restart" and "reload" reach the last line and read
// "restarted", in step with call_resource_control, which treats them alike.
const char* change_word(const std::string& command) {
    if (command == "start") return "started";
    if (command == "stop") return "stopped";
    return "restarted";
}

bool call_resource_control(ResourceManager& resources, const std::string& command, const std::string& name,
                           std::string& error) {
    if (command == "start") return resources.start_resource(name, error);
    if (command == "stop") return resources.stop_resource(name, error);
    return resources.restart_resource(name, error);
}

}  // namespace

// Rebuilds the catalog from the running resources and passes it on in a fixed order: first the
// HTTP server, then the listing, and last the players. Exceptions are not caught here; refresh and
// resource_control turn them into a failed reply.
void refresh_resource_catalog(ResourceCatalogRefreshContext& context) {
    const std::vector<ResourceManifest> manifests = context.resources.running_resource_manifests();
    const TtsService* tts = context.resources.tts_service();
    ResourceCatalogSnapshot catalog = build_client_resource_catalog(manifests, tts ? tts->public_key_hex() : "");
    context.http.update_catalog(std::move(catalog));
    // Reads the summary back from the HTTP server, so it must follow update_catalog or the listing
    // would get the previous catalog's values.
    context.listing.set_catalog(context.http.catalog_summary().first, context.http.public_base_url());
    if (!context.announceCatalog) return;
    for (PlayerSession& session : context.sessions) {
        // Announced last, when the HTTP server already has the new catalog. Sessions that are not
        // eligible for broadcasts are passed over.
        if (is_broadcast_eligible(session)) context.announceCatalog(session.peer);
    }
}

namespace AdminCommands {

// Lists running and stopped resources alike; a running one named "chat" gives the line "
// [running] chat".
AdminCommandResult resources(AdminCommandContext& context) {
    const std::vector<std::string> names = context.resources.list_available_resources();
    std::string out = "Resources (" + std::to_string(names.size()) + "):";
    for (const std::string& name : names) {
        out += "\n  [";
        out += context.resources.is_resource_running(name) ? "running" : "stopped";
        out += "] " + name;
    }
    return answer(std::move(out));
}

AdminCommandResult refresh(AdminCommandContext& context, const Arguments& arguments) {
    if (!arguments.empty()) return fail("Usage: refresh");
    try {
        refresh_resource_catalog(context.catalog);
    } catch (const std::exception& error) {
        return fail(std::string("Resource index refresh failed: ") + error.what());
    }
    // Counts the available resources, stopped ones included, although the catalog itself is built
    // from the running ones only.
    const std::size_t found = context.resources.list_available_resources().size();
    return answer("Resource index refreshed. Found " + std::to_string(found) + " resource(s).");
}

// Handles four commands in the same steps: check the argument, guard pending drops, let the
// manager act, then rebuild the catalog so that clients learn of the change.
AdminCommandResult resource_control(AdminCommandContext& context, const std::string& command,
                                    const Arguments& arguments) {
    if (arguments.size() != 1) return fail("Usage: " + command + " <resource>");
    const std::string& name = arguments[0];
    // Starting is exempt, as it interrupts nothing. With two drops pending, "stop", "restart" and
    // "reload" of this resource are refused, while other resources are not held back.
    if (command != "start" && name == kDropGuardedResource && !context.pendingDrops.empty()) {
        return fail("Resource error: velmar_rp has " + std::to_string(context.pendingDrops.size()) +
                    " pending world-item drop transaction(s).");
    }
    // The manager checks the name and answers with its own error text. It loads only folders that
    // discovery lists, so a name like "../x" never reaches its file access; a running resource
    // whose folder is gone can still be stopped.
    std::string error;
    if (!call_resource_control(context.resources, command, name, error)) return fail("Resource error: " + error);
    try {
        refresh_resource_catalog(context.catalog);
    } catch (const std::exception& failure) {
        // The resource has already changed state and is not put back. The reply says so, to keep
        // the operator from taking the command as having had no effect.
        return fail(std::string("Resource changed, but catalog refresh failed: ") + failure.what());
    }
    return answer("Resource " + name + " " + change_word(command) + ".");
}

AdminCommandResult say(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments) {
    const std::string text = join_arguments(arguments, 0);
    if (text.empty() || text.size() > kSayMaxBytes) return fail("Usage: say <message up to 512 bytes>");
    // Passes 0 where msg passes a player id, so the line is not tied to one player.
    if (!context.resources.output_chat_box(command.source, 0, "[SERVER] " + text, kSayRed, kSayGreen, kSayBlue,
                                           false)) {
        return fail("Message delivery failed.");
    }
    return answer("Message sent.");
}

AdminCommandResult msg(AdminCommandContext& context, const AdminCommand& command, const Arguments& arguments) {
    // Joins from the second argument on, as the first names the player. The check below also
    // covers a missing player: non-empty text means a second argument exists, so arguments[0] can
    // be read.
    const std::string text = join_arguments(arguments, 1);
    if (text.empty() || text.size() > kSayMaxBytes) return fail("Usage: msg <player> <message up to 512 bytes>");
    const PlayerSession* session = resolve_player_argument(context.sessions, arguments[0]);
    if (session == nullptr) return fail("Player was not found.");
    // Copied before the send, so the reply does not depend on the session pointer afterwards.
    const std::string name = session->name;
    if (!context.resources.output_chat_box(command.source, session->player_id, "[SERVER] " + text, kSayRed, kSayGreen,
                                           kSayBlue, false)) {
        return fail("Message delivery failed.");
    }
    return answer("Message sent to " + name + ".");
}

}  // namespace AdminCommands

}  // namespace QELMP::Server
