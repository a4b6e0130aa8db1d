// The core Lua functions of every resource's state, bound in their fixed order together with
// the installers of the families that take their places among them: logging, the resource's
// identity, the event client, the tick count, chat lines, password requests and mounts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "core/foundation/SteadyClock.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/runtime/PrintText.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "services/passwords/PasswordService.h"

namespace QELMP::Server {

namespace {

using Runtime = ScriptRuntime::Impl;

// Counted in bytes, not characters: a message of exactly 2048 bytes passes and one of 2049 is
// refused, and text with multi-byte characters reaches the limit with fewer characters.
constexpr std::size_t kMaxChatMessageBytes = 2048;
// The three defaults apply channel by channel, so a call that gives only red as 255 is sent as
// 255, 217, 176.
constexpr std::uint8_t kDefaultChatRed = 231;
constexpr std::uint8_t kDefaultChatGreen = 217;
constexpr std::uint8_t kDefaultChatBlue = 176;
constexpr const char* kMountEvent = "qel:mountSpawnTrial:v2";

// The script log's own failures are not the script's business.
void log_quietly(Runtime& runtime, const char* level, const std::string& message) {
    // A failed log write must not turn a script's print or debug call into an error. Only
    // exceptions derived from std::exception are swallowed; anything else still propagates.
    try {
        runtime.host.log_script_message(runtime.manifest.name, level, message);
    } catch (const std::exception&) {
    }
}

// A finite whole number given as a Lua number, compared as it is: a huge or negative value
// keeps its sign and size instead of wrapping through a narrower integer.
std::optional<double> whole_number(const LuaCall& call, int position) {
    const auto value = call.optional_number(position);
    // The finite test is needed beside the floor test because an infinity equals its own floor and
    // would pass as whole. So 2.5, NaN and infinities give nothing, while -1 and 1e300 are
    // returned unchanged.
    if (!value || !std::isfinite(*value) || std::floor(*value) != *value) return std::nullopt;
    return value;
}

const char* debug_level_name(const LuaCall& call, int position) {
    const auto level = whole_number(call, position);
    if (!level || *level >= 3) return "info";
    return *level == 2 ? "warning" : "error";
}

int output_debug_string(Runtime& runtime, LuaCall& call) {
    // The script gets true even when the log write fails, since log_quietly reports nothing back.
    log_quietly(runtime, debug_level_name(call, 2), call.text(1));
    return call.results(true);
}

int print(Runtime& runtime, LuaCall& call) {
    std::string text;
    // The loop runs over the argument count rather than stopping at the first nil, so a nil in the
    // middle keeps its place between tabs. With no arguments an empty text is logged.
    for (int position = 1; position <= call.count(); ++position) {
        if (position > 1) text += '\t';
        append_print_value(text, call.state(), position);
    }
    log_quietly(runtime, "info", text);
    return 0;
}

int get_this_resource(LuaCall& call) {
    lua_State* L = call.state();
    lua_pushliteral(L, "resource");
    // The raw read bypasses any metatable set on the globals table. The value found, nil included,
    // is left on the stack as the single result, so the function returns the count itself instead
    // of going through call.results.
    lua_rawget(L, LUA_GLOBALSINDEX);
    return 1;
}

int get_event_client(Runtime& runtime, LuaCall& call) {
    const std::uint32_t player = runtime.host.get_event_client();
    // Zero is truthy in Lua, so the host's "no client event" becomes nil and a script can test the
    // result directly.
    if (player == 0) return call.results(LuaNil{});
    return call.results(player);
}

// As a double the count stays exact up to 2^53 milliseconds, where a 32-bit integer would wrap
// after weeks.
int get_tick_count(LuaCall& call) { return call.results(static_cast<double>(steady_now_ms())); }

// Absent unless a whole number; clamped before it is narrowed to a byte.
std::uint8_t chat_colour(const LuaCall& call, int position, std::uint8_t fallback) {
    const auto value = whole_number(call, position);
    if (!value) return fallback;
    // The bounds are compared as doubles because converting an out-of-range double to a byte is
    // undefined in C++. Thus -5 becomes 0 and 300 becomes 255, but 12.5 is not whole and takes the
    // fallback.
    if (*value <= 0) return 0;
    if (*value >= 255) return 255;
    return static_cast<std::uint8_t>(*value);
}

bool is_root_table(const LuaTable& table) {
    // The field's type is tested before it is read, so a number or nested table under "type" never
    // counts as root.
    return table.field_type("type") == LUA_TSTRING && table.read("type", read_lua_text) == "root";
}

// Every numeric value of the table (the keys play no part) that rounds to a player id, each
// once, in traversal order.
std::vector<std::uint32_t> chat_target_ids(const LuaTable& table) {
    std::vector<std::uint32_t> ids;
    table.for_each([&](lua_State* L, int, int value) {
        // The exact type test keeps out strings that Lua would convert: {7, "7", 7, 9} yields 7
        // and 9. The linear search below preserves order, at a cost that grows with the square of
        // the number of ids.
        if (lua_type(L, value) != LUA_TNUMBER) return true;
        const auto id = read_lua_rounded_id(L, value);
        if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
        return true;
    });
    return ids;
}

struct ChatLine {
    std::string message;
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    bool colour_coded;
};

// Player 0 addresses everyone, so a caller that means one player has to check the id first.
bool send_chat(Runtime& runtime, std::uint32_t player, const ChatLine& line) {
    return runtime.host.output_chat_box(runtime.manifest.name, player, line.message, line.red, line.green, line.blue,
                                        line.colour_coded);
}

bool send_chat_to_table(Runtime& runtime, const LuaTable& table, const ChatLine& line) {
    // A root table becomes one broadcast, and any numbers it holds are ignored.
    if (is_root_table(table)) return send_chat(runtime, 0, line);
    std::vector<std::uint32_t> receivers;
    for (std::uint32_t player : chat_target_ids(table)) {
        if (runtime.players.is_player_connected(player)) receivers.push_back(player);
    }
    bool sent = false;
    // send_chat stands left of the || on purpose: the other way round, the first success would
    // short-circuit and the remaining players would get nothing. The result is true when at least
    // one send succeeded, and false for an empty list.
    for (std::uint32_t player : receivers) sent = send_chat(runtime, player, line) || sent;
    return sent;
}

int output_chat_box(Runtime& runtime, LuaCall& call) {
    ChatLine line{call.text(1), chat_colour(call, 3, kDefaultChatRed), chat_colour(call, 4, kDefaultChatGreen),
                  chat_colour(call, 5, kDefaultChatBlue), call.optional_boolean(6).value_or(false)};
    // Checked before the target is looked at, so an empty or oversized message is refused for
    // every kind of receiver.
    if (line.message.empty() || line.message.size() > kMaxChatMessageBytes) return call.results(false);
    switch (call.type(2)) {
        case LUA_TNONE:
        // Only a missing or nil target means everyone; false, a string or another type falls to
        // the default and is refused.
        case LUA_TNIL: return call.results(send_chat(runtime, 0, line));
        case LUA_TNUMBER: {
            const auto player = call.rounded_id(2);
            if (!player || !runtime.players.is_player_connected(*player)) return call.results(false);
            return call.results(send_chat(runtime, *player, line));
        }
        case LUA_TTABLE: return call.results(send_chat_to_table(runtime, *call.table(2), line));
        default: return call.results(false);
    }
}

int request_password(Runtime& runtime, LuaCall& call, PasswordJobKind kind) {
    const bool verify = kind == PasswordJobKind::verify;
    const std::string function = verify ? "passwordVerify" : "passwordHash";
    // Verifying takes two texts before its callback and hashing takes one, hence position 3 or 2.
    LuaRef callback = call.callable(verify ? 3 : 2);
    // Tested before anything is submitted, so no password job starts without a callback to receive
    // its outcome.
    if (runtime.passwords == nullptr || runtime.password_owner == 0 || callback.empty()) {
        log_quietly(runtime, "error", function + " service or callback is unavailable");
        return call.results(false);
    }
    std::string error;
    const auto request = verify ? runtime.passwords->verify(runtime.password_owner, call.text(1), call.text(2), error)
                                : runtime.passwords->hash(runtime.password_owner, call.text(1), error);
    if (!request) {
        log_quietly(runtime, "warning", function + " rejected: " + error);
        return call.results(false);
    }
    // The request id exists only once the service has accepted the job, so the callback is stored
    // afterwards under that id. The reference is moved into the map, which keeps it from then on;
    // the script receives the same id.
    runtime.pending_password_callbacks.insert_or_assign(
        *request, PendingPasswordCallback{static_cast<std::int32_t>(kind), std::move(callback)});
    return call.results(*request);
}

int send_mount_request(Runtime& runtime, LuaCall& call, const char* request) {
    // Only the form of the id is checked here, not whether the player is connected; the host's
    // answer becomes the script's result.
    const auto player = call.rounded_id(1);
    if (!player) return call.results(false);
    ScriptValueList arguments;
    arguments.push_back(ScriptValue::from_string(request));
    return call.results(runtime.host.trigger_client_event(runtime.manifest.name, *player, kMountEvent, arguments));
}

}  // namespace

void ScriptRuntime::Impl::install_core_api() {
    using Family = LuaFamily<CoreScriptHost>;
    // The bound functions capture this raw pointer, so the runtime must stay alive and at the same
    // address for as long as its Lua state can call them.
    Runtime* self = this;
    // In their fixed order, the families' globals among them.
    const std::vector<LuaFamilyFunction<CoreScriptHost>> identity = {
        {"outputDebugString", [self](Family&, LuaCall& call) { return output_debug_string(*self, call); }},
        {"print", [self](Family&, LuaCall& call) { return print(*self, call); }},
        {"getResourceName", [self](Family&, LuaCall& call) { return call.results(self->manifest.name); }},
        {"getThisResource", [](Family&, LuaCall& call) { return get_this_resource(call); }},
        {"getEventClient", [self](Family&, LuaCall& call) { return get_event_client(*self, call); }},
        {"getTickCount", [](Family&, LuaCall& call) { return get_tick_count(call); }},
    };
    const std::vector<LuaFamilyFunction<CoreScriptHost>> passwords_and_chat = {
        {"passwordHash",
         [self](Family&, LuaCall& call) { return request_password(*self, call, PasswordJobKind::hash); }},
        {"passwordVerify",
         [self](Family&, LuaCall& call) { return request_password(*self, call, PasswordJobKind::verify); }},
        {"outputChatBox", [self](Family&, LuaCall& call) { return output_chat_box(*self, call); }},
    };
    const std::vector<LuaFamilyFunction<CoreScriptHost>> mounts = {
        {"createPlayerMount", [self](Family&, LuaCall& call) { return send_mount_request(*self, call, "spawn"); }},
        {"destroyPlayerMount", [self](Family&, LuaCall& call) { return send_mount_request(*self, call, "clear"); }},
    };
    // The functions are split into three lists because other installers run between them: resource
    // data and JSON follow getTickCount and precede passwordHash. Moving a call here changes the
    // binding order.
    bind_family_functions(*this, identity);
    install_resource_data_api(*this);
    install_json_api(*this);
    bind_family_functions(*this, passwords_and_chat);
    install_event_api(*this);
    install_resource_link_api(*this);
    bind_family_functions(*this, mounts);
    install_timer_api();
    install_command_api();
    install_permission_api();

    install_player_api(*this);
    install_dimension_api(*this);
    install_world_api(*this);
    install_monster_api(*this);
    install_npc_api(*this);
    install_database_api();
    install_remote_request_api();
}

}  // namespace QELMP::Server
