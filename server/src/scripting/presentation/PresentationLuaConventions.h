#pragma once
// What the camera, chapter screen, area notification and Discord presence functions share: the
// strict player argument (a Lua number that is already whole, 1 to 4294967295, never rounded)
// and, for the first three, the rule that every refusal is a plain false: argument errors are
// thrown inside the body as std::invalid_argument with a kebab-case key and caught here, so no
// reason and no log line reaches the script.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scripting/binding/LuaFunction.h"

namespace QELMP::Server {

class PlayerScriptHost;

namespace PresentationLua {

// The strict player id, without the connected test.
std::optional<std::uint32_t> strict_player(const LuaCall& call, int position);
// The strict player id of a player that the host knows as connected.
std::optional<std::uint32_t> connected_player(PlayerScriptHost& host, const LuaCall& call, int position);

// Raises an argument error of the body; the key never reaches the script.
[[noreturn]] void refuse(const char* key);

// Runs `body` (returning bool) and pushes its result; any C++ exception gives false. A Lua error
// (out of memory) is not swallowed.
template <class Body>
int boolean_result(LuaCall& call, Body&& body) {
    bool result = false;
    try {
        result = body();
    } catch (const std::exception&) {
        result = false;
    } catch (...) {
        if (is_lua_error_in_flight()) throw;
        result = false;
    }
    return call.results(result);
}

}  // namespace PresentationLua
}  // namespace QELMP::Server
