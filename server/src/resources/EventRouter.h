#pragma once
// How named events and commands reach the running resources: the fan-out over the runtimes in
// start order, who may raise which event, the nesting limits, the event client seen during a
// client event, and the native notifications that wait for the next host tick. The resource
// manager owns one over its runtime list. Main thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

class ScriptRuntime;

struct EventRouterHooks {
    // The script log (resource, level, message).
    std::function<void(const std::string&, const std::string&, const std::string&)> log;
    // The player-connected host callback; empty while it is not installed.
    std::function<bool(std::uint32_t)> player_connected;
    // Sends every 3D text to a player who has just joined; may be empty.
    std::function<void(std::uint32_t)> send_3d_texts;
};

// An event for one resource, delivered on a later host tick.
struct NativeNotification {
    std::string resource;
    std::string event;
    ScriptValueList arguments;
};

class EventRouter {
public:
    using RuntimeList = std::vector<std::unique_ptr<ScriptRuntime>>;

    static constexpr std::int32_t kMaxEventDepth = 32;
    static constexpr std::int32_t kMaxCommandDepth = 16;
    static constexpr std::size_t kMaxQueuedNotifications = 4096;
    static constexpr std::size_t kNotificationsPerTick = 64;

    // `runtimes` (in start order) must outlive the router.
    EventRouter(const RuntimeList& runtimes, EventRouterHooks hooks);

    // Every running resource, raised by `source` (a resource name, "server" or
    // "server-console"); true when some handler ran.
    bool trigger_event(const std::string& source, const std::string& event, const ScriptValueList& arguments);
    // Raised by the server itself; a joining player is sent the 3D texts after the handlers ran.
    bool trigger_server_event(const std::string& event, const ScriptValueList& arguments);
    // One running resource only; reserved names pass.
    bool trigger_resource_event(const std::string& resource, const std::string& event,
                                const ScriptValueList& arguments);
    // An event sent by a player's client; the resources that opened the name receive it with the
    // player's id first.
    bool dispatch_client_event(std::uint32_t player, const std::string& resource, const std::string& event,
                               const ScriptValueList& arguments);
    std::uint32_t get_event_client() const { return event_client_; }

    // Raises "onPlayerCommand", then runs the command in every running resource; player 0 for
    // none. True when some resource has a handler; `failed`, when given, receives the names of
    // the resources whose handler ended in an error.
    bool execute_command_handler(const std::string& source, std::uint32_t player, const std::string& command,
                                 const std::vector<std::string>& arguments, std::vector<std::string>* failed = nullptr);
    bool execute_console_command(const std::string& command, const std::vector<std::string>& arguments,
                                 std::vector<std::string>* failed = nullptr);

    // Waits for deliver_native_notifications; dropped when the queue is full.
    void queue_native_notification(std::string resource, std::string event, ScriptValueList arguments);
    // The host tick's share: delivers at most 64 of the waiting notifications, then warns once
    // when some were dropped since the last pass.
    void deliver_native_notifications();
    // Forgets what waits for a resource that stops.
    void drop_native_notifications(const std::string& resource);
    std::size_t queued_native_notifications() const { return queue_.size(); }

private:
    void log(const std::string& resource, const std::string& message) const;

    const RuntimeList& runtimes_;
    EventRouterHooks hooks_;
    std::int32_t event_depth_ = 0;
    std::uint32_t event_client_ = 0;
    std::int32_t command_depth_ = 0;
    std::deque<NativeNotification> queue_;
    bool queue_overflowed_ = false;
};

}  // namespace QELMP::Server
