/*
 * Reads a player argument as an id alone or with a connected test, and turns a refusal into a
 * throw that boolean_result answers as false.
 */
#include "scripting/presentation/PresentationLuaConventions.h"

#include <stdexcept>

#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server::PresentationLua {

std::optional<std::uint32_t> strict_player(const LuaCall& call, int position) { return call.strict_id(position); }

std::optional<std::uint32_t> connected_player(PlayerScriptHost& host, const LuaCall& call, int position) {
    const auto player = strict_player(call, position);
    // The empty id is ruled out first, so dereferencing it for the host is valid.
    if (!player || !host.is_player_connected(*player)) return std::nullopt;
    return player;
}

void refuse(const char* key) { throw std::invalid_argument(key); }

}  // namespace QELMP::Server::PresentationLua
