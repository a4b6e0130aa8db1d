#include "providers/host/ClientEventsInstall.h"

#include "core/foundation/SteadyClock.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/clientevents/ClientEventQueue.h"
#include "protocol/packets/PacketHandler.h"
#include "providers/host/ServerParts.h"
#include "resources/ResourceManager.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

void install_client_event_channels(ServerParts& parts, PacketHandlerTable& packets) {
    // Events on the server's own channels are served here; every other channel goes to the scripts.
    // The scripts' handlers run within the per-pass budget of all players' events together.
    parts.client_event_queue = std::make_unique<ClientEventQueue>(
        [&parts](std::uint32_t player, const std::string& resource, const std::string& eventName,
                 const ScriptValueList& arguments) {
            parts.resources->dispatch_client_event(player, resource, eventName, arguments);
        },
        [&parts](std::uint32_t player) {
            const auto peer = parts.peers.find(player);
            if (peer == parts.peers.end()) return false;
            const PlayerSession* session = parts.sessions.find(peer->second);
            return session != nullptr && session->joined && !session->quitting && session->player_id == player;
        },
        [] { return steady_now_us(); });
    ClientEventReceivers receivers;
    receivers.dispatch_client_event =
        [queue = parts.client_event_queue.get()](std::uint32_t player, const std::string& resource,
                                                 const std::string& eventName, ScriptValueList arguments) {
            return queue->offer(player, resource, eventName, std::move(arguments));
        };
    receivers.presence_report = [&parts](std::uint32_t player, const std::string& status, std::int64_t revision,
                                         std::uint64_t now) {
        parts.resources->discord_presence().record_presence_report(player, status, static_cast<std::uint64_t>(revision),
                                                                   now);
    };
    // Readiness reports are taken only while the speech service exists.
    if (TtsService* tts = parts.resources->tts_service()) {
        receivers.tts_client_ready = [tts](std::uint32_t player, std::int64_t playback, bool ready) {
            tts->report_client_ready(player, static_cast<std::uint64_t>(playback), ready);
        };
    }
    // The upkeep reports a run of refusals once it has ended.
    receivers.script_event_refused = [&parts](PlayerSession&) { parts.sessions.upkeep_watch().note_due(); };
    parts.client_event_channels = std::make_unique<ClientEventChannels>(std::move(receivers));
    parts.client_event_channels->install(packets);
}

}  // namespace QELMP::Server
