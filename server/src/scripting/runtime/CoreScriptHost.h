#pragma once
// The part of the script host that the runtime and its core functions use: events, exported
// functions and shared player data, permissions, commands, chat and the script log. ScriptHost is the union of the
// families' parts; its conventions (ScriptHost.h) hold here too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

class CoreScriptHost {
public:
    virtual ~CoreScriptHost() = default;

    // Events.
    // The player whose client event is being delivered; 0 outside such a delivery.
    virtual std::uint32_t get_event_client() = 0;
    virtual bool trigger_event(const std::string& resource, const std::string& event_name,
                               const ScriptValueList& arguments) = 0;
    virtual bool trigger_client_event(const std::string& resource, std::uint32_t player, const std::string& event_name,
                                      const ScriptValueList& arguments) = 0;

    // Resources that work together: exported functions and shared player data. The values are
    // copies; the defaults serve a host that runs one resource alone.
    // Calls `function` exported by `target` for `resource`; false with the reason in `error`.
    virtual bool call_export(const std::string& resource, const std::string& target, const std::string& function,
                             const ScriptValueList& arguments, ScriptValueList& results, std::string& error) {
        (void)resource, (void)target, (void)function, (void)arguments, (void)results;
        error = "resource is not running";
        return false;
    }
    // The names a running resource exports; nothing when it does not run.
    virtual std::optional<std::vector<std::string>> get_resource_exports(const std::string& target) {
        (void)target;
        return std::nullopt;
    }
    // Sets (nil: removes) `resource`.`key` on a player; false with the refusal in `error`.
    virtual bool set_player_data(const std::string& resource, std::uint32_t player, const std::string& key,
                                 const ScriptValue& value, std::string& error) {
        (void)resource, (void)player, (void)key, (void)value;
        error = "player is not connected";
        return false;
    }
    // The value under a whole key ("resource.key"); nothing when there is none.
    virtual std::optional<ScriptValue> get_player_data(std::uint32_t player, const std::string& key) {
        (void)player, (void)key;
        return std::nullopt;
    }

    // Permissions. Whether a joined player (by id) or a resource holds a right; without the
    // permissions service players hold none and resources every "function." right.
    virtual bool player_holds_right(std::uint32_t /*player*/, const std::string& /*right*/) { return false; }
    virtual bool resource_holds_right(const std::string& /*resource*/, const std::string& right) {
        return right.starts_with("function.");
    }
    // Queues an operator command for a player (player 0: for the resource itself); the result
    // comes back to the resource as "onAdminCommandResult". False when it cannot be queued.
    virtual bool queue_admin_command(const std::string& /*resource*/, std::uint32_t /*player*/,
                                     const std::string& /*line*/) {
        return false;
    }

    // Players: commands and chat.
    virtual bool execute_command_handler(const std::string& resource, std::uint32_t player, const std::string& command,
                                         const std::vector<std::string>& arguments) = 0;
    // player 0: every connected player.
    virtual bool output_chat_box(const std::string& resource, std::uint32_t player, const std::string& message,
                                 std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool colour_coded) = 0;
    // The script log.
    virtual void log_script_message(const std::string& resource, const std::string& level,
                                    const std::string& message) = 0;
};

}  // namespace QELMP::Server
