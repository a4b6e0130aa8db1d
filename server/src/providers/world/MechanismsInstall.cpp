/*
 * Creates the mechanism store and its callbacks in the server parts and puts them on the receive
 * path.
 */
#include "providers/world/MechanismsInstall.h"

#include "protocol/packets/PacketHandler.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "providers/doors/WorldDoorCallbacks.h"
#include "providers/host/ServerParts.h"
#include "providers/world/MechanismCallbacks.h"

namespace QELMP::Server {

void install_mechanisms(ServerParts& parts, PacketHandlerTable& packets) {
    // The store must exist before the wiring below takes a reference to it; custom_keys is
    // dereferenced there too and must already be set.
    parts.mechanisms = std::make_unique<MechanismStore>();
    parts.mechanism_callbacks = std::make_unique<MechanismCallbacks>(MechanismWiring{
        .sessions = parts.sessions,
        .peers = parts.peers,
        .store = *parts.mechanisms,
        .catalog = *parts.custom_keys,
        .world_objects = parts.world_objects,
        .queue_notification = parts.events.native_notification(),
        .trigger_server_event = parts.events.server_event(),
        .find_placed_door = [&parts](std::uint64_t id) { return parts.world_door_callbacks->find_placed_door(id); },
        .find_placed_placement = [&parts](std::uint64_t id) { return parts.world_door_callbacks->find_placement(id); },
        .send_door_placement =
            [&parts](std::uint32_t player, std::uint64_t id) {
                // world_door_callbacks is read at each call, not during installation, so it has to
                // be set only before the first call.
                return parts.world_door_callbacks->send_door_placement(player, id);
            },
    });
    parts.mechanism_callbacks->install(packets);
}

}  // namespace QELMP::Server
