// Session and identity functions: listing players, testing one, reading its name, ping and
// serial, renaming, kicking and banning.
#include <string>

#include "resources/DisconnectReason.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

constexpr const char* kDefaultKickReason = "Kicked by the server";
constexpr const char* kDefaultBanReason = "Banned by a server resource";
constexpr std::size_t kMinBindingScope = 3;
constexpr std::size_t kMaxBindingScope = 24;

int get_players(Runtime& runtime, LuaCall& call) { return id_array(call, runtime.host.get_players()); }

int get_player_count(Runtime& runtime, LuaCall& call) { return call.results(runtime.host.get_players().size()); }

// Players are the only element type of this API.
int get_elements_by_type(Runtime& runtime, LuaCall& call) {
    if (ascii_lower(call.text(1)) != "player") return empty_array(call);
    return id_array(call, runtime.host.get_players());
}

int is_player_connected(Runtime& runtime, LuaCall& call) {
    return call.results(connected_player(runtime.host, call, 1).has_value());
}

// In game, so the name and serial still answer while the player's quit event runs.
int get_player_name(Runtime& runtime, LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    return player ? value_or_false(call, runtime.host.get_player_name(*player)) : fail(call);
}

int get_player_serial(Runtime& runtime, LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    return player ? value_or_false(call, runtime.host.get_player_serial(*player)) : fail(call);
}

int get_player_ping(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    return player ? value_or_false(call, runtime.host.get_player_ping(*player)) : fail(call);
}

// 3 to 24 characters, a letter a-z first, then letters a-z, digits or '_'.
bool is_binding_scope(const std::string& scope) {
    if (scope.size() < kMinBindingScope || scope.size() > kMaxBindingScope) return false;
    if (scope[0] < 'a' || scope[0] > 'z') return false;
    for (char byte : scope) {
        const bool letter = byte >= 'a' && byte <= 'z';
        const bool digit = byte >= '0' && byte <= '9';
        if (!letter && !digit && byte != '_') return false;
    }
    return true;
}

// The scope names what the serial is bound to; it does not change the value.
int get_player_account_binding_serial(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto serial = runtime.host.get_player_serial(*player);
    if (!serial || !is_binding_scope(ascii_lower(call.text(2)))) return fail(call);
    return call.results(*serial);
}

// The host validates the name.
int set_player_name(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    return call.results(runtime.host.set_player_name(runtime.manifest.name, *player, call.text(2)));
}

// The guarded functions refuse with false and the reason, before any argument is read.
int permission_denied(LuaCall& call) { return call.results(false, "permission-denied"); }

int kick_player(Runtime& runtime, LuaCall& call) {
    if (!runtime.permits("kickPlayer")) return permission_denied(call);
    const auto player = player_id(call, 1);
    const std::string reason = optional_string(call, 2).value_or(kDefaultKickReason);
    if (!player || !is_valid_disconnect_reason(reason) || !runtime.host.is_player_connected(*player)) {
        return fail(call);
    }
    return call.results(runtime.host.kick_player(runtime.manifest.name, *player, reason));
}

// The duration is the second argument only when it is a whole number (else permanent, 0); the
// reason is always the third.
int ban_player(Runtime& runtime, LuaCall& call) {
    if (!runtime.permits("banPlayer")) return permission_denied(call);
    const auto player = player_id(call, 1);
    const double minutes = optional_whole_number(call, 2).value_or(0.0);
    const std::string reason = optional_string(call, 3).value_or(kDefaultBanReason);
    if (!player || minutes < 0.0 || minutes > static_cast<double>(kMaxBanMinutes) ||
        !is_valid_disconnect_reason(reason) || !runtime.host.is_player_connected(*player)) {
        return fail(call);
    }
    return call.results(
        runtime.host.ban_player(runtime.manifest.name, *player, static_cast<std::uint64_t>(minutes), reason));
}

const FunctionRow kFunctions[] = {
    {"getPlayers", get_players},
    {"getPlayerCount", get_player_count},
    {"getElementsByType", get_elements_by_type},
    {"isPlayerConnected", is_player_connected},
    {"getPlayerName", get_player_name},
    {"getPlayerPing", get_player_ping},
    {"getPlayerSerial", get_player_serial},
    {"getPlayerAccountBindingSerial", get_player_account_binding_serial},
    {"setPlayerName", set_player_name},
    {"kickPlayer", kick_player},
    {"banPlayer", ban_player},
};

}  // namespace

void install_player_session_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
