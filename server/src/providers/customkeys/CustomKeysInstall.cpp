/*
 * Creates the custom key catalog and the callbacks that work on it, and connects them to the rest
 * of the server.
 */
#include "providers/customkeys/CustomKeysInstall.h"

#include "protocol/items/CustomKeyCatalog.h"
#include "providers/customkeys/CustomKeyCallbacks.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"
#include "providers/host/ServerParts.h"

namespace QELMP::Server {

void install_custom_key_delivery(ServerParts& parts) {
    parts.custom_keys = std::make_unique<CustomKeys::Catalog>();
    // The catalog has to exist by now, since the wiring dereferences its pointer; the client event
    // channels have to exist as well for the last call.
    parts.custom_key_callbacks = std::make_unique<CustomKeyCallbacks>(CustomKeyWiring{
        .sessions = parts.sessions,
        .catalog = *parts.custom_keys,
        .registry = CustomKeys::CustomKeyItemRegistry::process(),
        .drops = parts.world_item_drops,
        .pending_drops = parts.pending_drops,
        .trigger_client_event = parts.events.client_event(),
        .trigger_server_event = parts.events.server_event(),
    });
    install_custom_keys(*parts.custom_key_callbacks, *parts.client_event_channels);
}

}  // namespace QELMP::Server
