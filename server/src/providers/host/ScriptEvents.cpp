/*
 * Makes the hooks through which other parts raise script events, each one forwarding its arguments
 * to the resource manager. The hooks share one piece of state, the slot that owns the manager, and
 * hold a reference to that slot, so the slot must outlive them and be filled before the first
 * call.
 */
#include "providers/host/ScriptEvents.h"

#include "resources/ResourceManager.h"

namespace QELMP::Server {

ScriptEvents::ServerEvent ScriptEvents::server_event() const {
    // The capture binds to the slot itself and not to `this`, so a hook stays usable after the
    // `ScriptEvents` object is gone.
    return [&resources = resources_](const std::string& event, const ScriptValueList& arguments) {
        return resources->trigger_server_event(event, arguments);
    };
}

ScriptEvents::ClientEvent ScriptEvents::client_event() const {
    return [&resources = resources_](const std::string& resource, std::uint32_t player, const std::string& event,
                                     const ScriptValueList& arguments) {
        return resources->trigger_client_event(resource, player, event, arguments);
    };
}

ScriptEvents::ResourceEvent ScriptEvents::resource_event() const {
    return [&resources = resources_](const std::string& resource, const std::string& event,
                                     const ScriptValueList& arguments) {
        return resources->trigger_resource_event(resource, event, arguments);
    };
}

ScriptEvents::Notification ScriptEvents::native_notification() const {
    return [&resources = resources_](const std::string& resource, const std::string& event,
                                     const ScriptValueList& arguments) {
        resources->queue_native_notification(resource, event, arguments);
    };
}

}  // namespace QELMP::Server
