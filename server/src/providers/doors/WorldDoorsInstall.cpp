/*
 * Creates the door store, the delivery tables and then the callbacks, which take references to the
 * first two; the custom keys, mechanisms and mechanism callbacks are dereferenced on the way, so
 * the parts must already hold them.
 */
#include "providers/doors/WorldDoorsInstall.h"

#include "protocol/worldobjects/WorldDoorStore.h"
#include "providers/doors/WorldDoorCallbacks.h"
#include "providers/host/ServerParts.h"
#include "providers/world/MechanismCallbacks.h"

namespace QELMP::Server {

void install_world_doors(ServerParts& parts) {
    parts.world_doors = std::make_unique<WorldDoorStore>();
    parts.door_delivery = std::make_unique<DoorDeliveryTables>();
    parts.world_door_callbacks = std::make_unique<WorldDoorCallbacks>(WorldDoorWiring{
        .sessions = parts.sessions,
        .store = *parts.world_doors,
        .delivery = *parts.door_delivery,
        .catalog = *parts.custom_keys,
        .mechanisms = *parts.mechanisms,
        .send_state = parts.mechanism_callbacks->sender(),
        .can_use_door =
            [&parts](std::uint32_t player, std::uint64_t id) {
                // Reads the mechanism callbacks from parts at each call, so parts has to outlive
                // the door callbacks.
                return parts.mechanism_callbacks->player_can_use_door(player, id);
            },
        .trigger_client_event = parts.events.client_event(),
        .queue_notification = parts.events.native_notification(),
    });
}

}  // namespace QELMP::Server
