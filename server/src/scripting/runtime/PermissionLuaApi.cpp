// The permissions as the scripts see them: hasPermission, executeAdminCommand, and the guard of
// the functions that act on other players or on the server ("function.<name>" rights).
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "scripting/binding/LuaBinding.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxRightBytes = 128;
constexpr std::size_t kMaxAdminCommandBytes = 2048;

// The resource a value names: a resource table ({type = "resource", name = ...}) or its name.
std::optional<std::string> resource_argument(LuaCall& call, int position) {
    // A string is taken as the name as it stands, without asking whether such a resource exists.
    // `position` has to count from the bottom of the stack, since fields are pushed on top while
    // the table is read.
    if (call.type(position) == LUA_TSTRING) return call.text(position);
    if (call.type(position) != LUA_TTABLE) return std::nullopt;
    lua_State* L = call.state();
    lua_getfield(L, position, "type");
    const bool isResource = lua_type(L, -1) == LUA_TSTRING && std::string_view(lua_tostring(L, -1)) == "resource";
    lua_pop(L, 1);
    if (!isResource) return std::nullopt;
    lua_getfield(L, position, "name");
    std::optional<std::string> name;
    // The name is copied before the pop, after which Lua may collect the string. A name that is
    // not a string leaves the result empty, and the caller treats that as no resource.
    if (lua_type(L, -1) == LUA_TSTRING) name = lua_tostring(L, -1);
    lua_pop(L, 1);
    return name;
}

}  // namespace

// Asks the host at each call and remembers only which refusals were logged, so a right granted
// later is honoured even after a refusal.
bool ScriptRuntime::Impl::permits(std::string_view function) {
    const std::string right = "function." + std::string(function);
    if (host.resource_holds_right(manifest.name, right)) return true;
    // insert reports true only for a function not refused before, so a script calling it in a loop
    // logs one warning. A failure to log is swallowed, since the answer must stay false.
    if (refused_functions.insert(std::string(function)).second) {
        try {
            host.log_script_message(manifest.name, "warning",
                                    std::string(function) + " refused: the resource lacks " + right);
        } catch (const std::exception&) {
        }
    }
    return false;
}

// The functions capture this runtime, so it must outlive their use by the Lua state. Bad arguments
// are answered with false, plus a reason from executeAdminCommand, instead of a Lua error.
void ScriptRuntime::Impl::install_permission_api() {
    std::vector<LuaFamilyFunction<CoreScriptHost>> rows;
    rows.push_back({"hasPermission", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        if (call.type(2) != LUA_TSTRING) return call.results(false);
                        const std::string right = call.text(2);
                        if (right.empty() || right.size() > kMaxRightBytes) return call.results(false);
                        if (call.type(1) == LUA_TNUMBER) {
                            // The range is checked before narrowing to 32 bits; otherwise
                            // 4294967297 would become 1 and answer for another player.
                            const auto player = call.rounded(1);
                            if (!player || *player < 1 || *player > std::int64_t{4294967295})
                                return call.results(false);
                            return call.results(host.player_holds_right(static_cast<std::uint32_t>(*player), right));
                        }
                        const std::optional<std::string> resource = resource_argument(call, 1);
                        if (!resource) return call.results(false);
                        return call.results(host.resource_holds_right(*resource, right));
                    }});
    // executeAdminCommand(player, line): the line runs as an operator command of the player's own,
    // with the player's rights; executeAdminCommand(false, line) runs it with the resource's.
    rows.push_back({"executeAdminCommand", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        if (call.type(2) != LUA_TSTRING) return call.results(false, "invalid-arguments");
                        const std::string line = call.text(2);
                        if (line.empty() || line.size() > kMaxAdminCommandBytes)
                            return call.results(false, "invalid-arguments");
                        // Zero stands for the resource itself, which is unambiguous because player
                        // ids below 1 are refused. Only an explicit false selects it: true, nil or
                        // a missing argument is invalid.
                        std::uint32_t player = 0;
                        if (call.type(1) == LUA_TNUMBER) {
                            const auto id = call.rounded(1);
                            if (!id || *id < 1 || *id > std::int64_t{4294967295})
                                return call.results(false, "invalid-arguments");
                            player = static_cast<std::uint32_t>(*id);
                            if (!players.is_player_connected(player)) return call.results(false, "player-not-found");
                        } else if (call.type(1) != LUA_TBOOLEAN || call.truth(1)) {
                            return call.results(false, "invalid-arguments");
                        }
                        // Comes after the argument checks, so a malformed call gets its own reason
                        // and does not use up the one logged warning. The right belongs to the
                        // resource and is needed even when the line names a player.
                        if (!permits("executeAdminCommand")) return call.results(false, "permission-denied");
                        if (!host.queue_admin_command(manifest.name, player, line))
                            return call.results(false, "not-an-admin-command");
                        // True means the host accepted the line into its queue; it says nothing of
                        // how the command ends.
                        return call.results(true);
                    }});
    bind_family_functions(*this, rows);
}

}  // namespace QELMP::Server
