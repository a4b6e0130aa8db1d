/*
 * Wires the player services out of the server's shared parts: life states with their revive
 * schedule, and the packet handlers for progression, appearance and interaction. The life-state
 * objects are stored back into the parts, while the two request functions add their handlers to
 * the packet table they are given.
 */
#include "providers/players/PlayersInstall.h"

#include "core/foundation/SteadyClock.h"
#include "protocol/combat/MagicPosition.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/InteractionState.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/Progression.h"
#include "providers/host/ServerParts.h"
#include "resources/ResourceManager.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server {

void install_life_states(ServerParts& parts) {
    parts.revive_schedule = std::make_unique<ReviveSchedule>();
    // The schedule is created first because this initializer dereferences it. The magic lambda
    // keeps a reference to the parts and dereferences parts.magic only when called, so the magic
    // part may be set later but must exist by the first call.
    parts.life_states = std::make_unique<LifeStateServices>(LifeStateServices{
        .sessions = parts.sessions,
        .trigger_server_event = parts.events.server_event(),
        .now_ms = steady_now_ms,
        .progression_counter = parts.progression_values,
        .revive_schedule = *parts.revive_schedule,
        .update_magic_position = [&parts](PlayerSession& session) { update_magic_position(*parts.magic, session); },
    });
}

void install_player_requests(ServerParts& parts, PacketHandlerTable& packets) {
    install_progression_requests(packets, parts.sessions);
    install_appearance_requests(packets, ArmorChangeServices{parts.sessions, steady_now_ms});
}

void install_interaction(ServerParts& parts, PacketHandlerTable& packets) {
    install_interaction_state(packets, InteractionServices{
                                           .sessions = parts.sessions,
                                           .trigger_server_event = parts.events.server_event(),
                                       });
}

}  // namespace QELMP::Server
