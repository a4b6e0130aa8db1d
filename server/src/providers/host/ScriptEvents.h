#pragma once
// The scripts' events as the server's parts raise them, one hook per kind instead of a lambda in
// every install. Each hook reads the resource manager when it is called, so the hooks may be
// handed out before the manager exists.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

class ResourceManager;

class ScriptEvents {
public:
    using ServerEvent = std::function<bool(const std::string& event, const ScriptValueList& arguments)>;
    using ClientEvent = std::function<bool(const std::string& resource, std::uint32_t player, const std::string& event,
                                           const ScriptValueList& arguments)>;
    using ResourceEvent =
        std::function<bool(const std::string& resource, const std::string& event, const ScriptValueList& arguments)>;
    using Notification =
        std::function<void(const std::string& resource, const std::string& event, const ScriptValueList& arguments)>;

    explicit ScriptEvents(const std::unique_ptr<ResourceManager>& resources) : resources_(resources) {}

    // An event to every running resource.
    ServerEvent server_event() const;
    // An event to one player's client, for the named resource.
    ClientEvent client_event() const;
    // An event to one resource.
    ResourceEvent resource_event() const;
    // A notification queued for one resource, delivered on the next pass.
    Notification native_notification() const;

private:
    const std::unique_ptr<ResourceManager>& resources_;
};

}  // namespace QELMP::Server
