/*
 * Fans named events and commands out to the script runtimes and reports whether one of them
 * handled the call. Events and commands keep separate nesting counters, which scope guards raise
 * and restore even when a handler throws. A client event also records its player in event_client_,
 * and trigger_event reads that to refuse reserved names for as long as the client event runs.
 * Notifications take a slower path: they are queued first, then raised later as single-resource
 * events.
 */
#include "resources/EventRouter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "resources/ReservedEventNames.h"
#include "scripting/runtime/ScriptRuntime.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxEventNameBytes = 128;
constexpr std::size_t kMaxResourceNameBytes = 96;

// Raises a counter for one scope; lowered again on every exit, exceptions included.
class ScopedIncrement {
public:
    // Copying is disabled below because a copy would lower the counter a second time.
    explicit ScopedIncrement(std::int32_t& counter) : counter_(counter) { ++counter_; }
    ~ScopedIncrement() { --counter_; }
    ScopedIncrement(const ScopedIncrement&) = delete;
    ScopedIncrement& operator=(const ScopedIncrement&) = delete;

private:
    std::int32_t& counter_;
};

class ScopedEventClient {
public:
    // saved_ takes the old value before the body overwrites it. A client event for player 7 nested
    // inside one for player 3 therefore puts 3 back when it ends, not 0.
    ScopedEventClient(std::uint32_t& client, std::uint32_t player) : client_(client), saved_(client) {
        client_ = player;
    }
    ~ScopedEventClient() { client_ = saved_; }
    ScopedEventClient(const ScopedEventClient&) = delete;
    ScopedEventClient& operator=(const ScopedEventClient&) = delete;

private:
    std::uint32_t& client_;
    std::uint32_t saved_;
};

bool valid_event_name(const std::string& event) { return !event.empty() && event.size() <= kMaxEventNameBytes; }

// Argument boundaries are lost here: "a" and "b c" become "a b c". Only the onPlayerCommand event
// gets this text; command handlers receive the original list.
std::string join_arguments(const std::vector<std::string>& arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += arguments[i];
    }
    return joined;
}

}  // namespace

EventRouter::EventRouter(const RuntimeList& runtimes, EventRouterHooks hooks)
    : runtimes_(runtimes), hooks_(std::move(hooks)) {}

void EventRouter::log(const std::string& resource, const std::string& message) const {
    if (hooks_.log) hooks_.log(resource, "error", message);
}

bool EventRouter::trigger_event(const std::string& source, const std::string& event, const ScriptValueList& arguments) {
    // During a client event nobody may raise a native event, the server's own code included.
    if (is_reserved_event_name(event) && (source != "server" || event_client_ != 0)) return false;
    // The test comes before the increment, so 32 nested events run and the 33rd is refused.
    // trigger_resource_event shares the counter, so mixing the two calls does not extend the
    // limit.
    if (event_depth_ >= kMaxEventDepth) {
        log(source, "event recursion limit exceeded");
        return false;
    }
    ScopedIncrement depth(event_depth_);
    bool handled = false;
    for (const auto& runtime : runtimes_) {
        // A handled event still goes on to the remaining runtimes; the result only records that at
        // least one answered.
        if (runtime->dispatch_event(event, arguments, source)) handled = true;
    }
    return handled;
}

bool EventRouter::trigger_server_event(const std::string& event, const ScriptValueList& arguments) {
    const bool handled = trigger_event("server", event, arguments);
    if (event == "onPlayerJoin" && !arguments.empty() && arguments.front().is_integer()) {
        const std::int64_t player = arguments.front().as_integer();
        // The range test must precede the casts: 4294967297 would otherwise wrap to player 1. The
        // connection is checked after the handlers ran, since one of them may have removed the
        // player.
        if (player >= 1 && player <= std::int64_t{std::numeric_limits<std::uint32_t>::max()} &&
            hooks_.player_connected && hooks_.player_connected(static_cast<std::uint32_t>(player)) &&
            hooks_.send_3d_texts) {
            hooks_.send_3d_texts(static_cast<std::uint32_t>(player));
        }
    }
    return handled;
}

bool EventRouter::trigger_resource_event(const std::string& resource, const std::string& event,
                                         const ScriptValueList& arguments) {
    // Reserved names are not tested here, unlike in trigger_event, which lets queued native
    // notifications through even during a client event.
    if (resource.empty() || !valid_event_name(event)) return false;
    if (event_depth_ >= kMaxEventDepth) {
        log(resource, "event recursion limit exceeded");
        return false;
    }
    const auto target = std::find_if(runtimes_.begin(), runtimes_.end(), [&](const auto& runtime) {
        return runtime->resource_name() == resource && runtime->is_running();
    });
    if (target == runtimes_.end()) return false;
    ScopedIncrement depth(event_depth_);
    return (*target)->dispatch_event(event, arguments, "server");
}

bool EventRouter::dispatch_client_event(std::uint32_t player, const std::string& resource, const std::string& event,
                                        const ScriptValueList& arguments) {
    if (player == 0 || is_reserved_event_name(event)) return false;
    if (!valid_event_name(event) || resource.empty() || resource.size() > kMaxResourceNameBytes) return false;
    // Stays in force until the last runtime returns, so code called from these handlers sees this
    // player as the event client.
    ScopedEventClient client(event_client_, player);
    ScriptValueList values;
    values.reserve(arguments.size() + 1);
    // Handlers read the id as their first argument, so the client's own arguments shift by one:
    // (5, "x") from player 3 arrives as (3, 5, "x").
    values.push_back(ScriptValue::from_integer(player));
    values.insert(values.end(), arguments.begin(), arguments.end());
    bool handled = false;
    for (const auto& runtime : runtimes_) {
        if (runtime->dispatch_client_event(event, values, resource)) handled = true;
    }
    return handled;
}

bool EventRouter::execute_command_handler(const std::string& source, std::uint32_t player, const std::string& command,
                                          const std::vector<std::string>& arguments, std::vector<std::string>* failed) {
    if (command_depth_ >= kMaxCommandDepth) {
        log(source, "command recursion limit exceeded");
        return false;
    }
    // With no player_connected hook installed, commands for a non-zero player are refused. Player
    // 0 skips the test, which is how console commands get through.
    if (player != 0 && !(hooks_.player_connected && hooks_.player_connected(player))) return false;
    ScopedIncrement depth(command_depth_);
    // The result is ignored, so a handler cannot cancel the command. The depth guard is already
    // held, so a command started from this event counts as nested.
    trigger_event(source, "onPlayerCommand",
                  ScriptValueList{ScriptValue::from_integer(player), ScriptValue::from_string(command),
                                  ScriptValue::from_string(join_arguments(arguments))});
    bool handled = false;
    for (const auto& runtime : runtimes_) {
        bool handlerFailed = false;
        if (runtime->execute_command(player, command, arguments, &handlerFailed)) handled = true;
        // Names are appended without clearing the list, and a resource can count as handled and
        // failed at once.
        if (handlerFailed && failed != nullptr) failed->push_back(runtime->resource_name());
    }
    return handled;
}

bool EventRouter::execute_console_command(const std::string& command, const std::vector<std::string>& arguments,
                                          std::vector<std::string>* failed) {
    return execute_command_handler("server-console", 0, command, arguments, failed);
}

void EventRouter::queue_native_notification(std::string resource, std::string event, ScriptValueList arguments) {
    // At 4096 waiting entries the new one is dropped and the older ones keep their place; the flag
    // defers the warning to the next delivery pass.
    if (queue_.size() >= kMaxQueuedNotifications) {
        queue_overflowed_ = true;
        return;
    }
    queue_.push_back(NativeNotification{std::move(resource), std::move(event), std::move(arguments)});
}

void EventRouter::deliver_native_notifications() {
    // Notifications queued by the handlers below wait for a later pass.
    const std::size_t count = std::min(queue_.size(), kNotificationsPerTick);
    // The count is fixed up front: with 100 waiting, 64 go out and 36 stay. The empty test is
    // still needed because a handler may cause drop_native_notifications to shrink the queue
    // during the loop.
    for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
        // Moved out and popped before delivery, so handlers that add to or erase from the queue
        // cannot invalidate the notification being delivered.
        NativeNotification notification = std::move(queue_.front());
        queue_.pop_front();
        trigger_resource_event(notification.resource, notification.event, notification.arguments);
    }
    if (queue_overflowed_) {
        if (hooks_.log) {
            hooks_.log("server", "warning", "native notification queue overflow; query current door state");
        }
        // Cleared even without a log hook, so one overflow period gives at most one warning.
        queue_overflowed_ = false;
    }
}

void EventRouter::drop_native_notifications(const std::string& resource) {
    std::erase_if(queue_, [&](const NativeNotification& n) { return n.resource == resource; });
}

}  // namespace QELMP::Server
