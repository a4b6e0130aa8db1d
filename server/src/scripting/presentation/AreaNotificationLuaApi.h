#pragma once
// The area notification functions. Bound into the globals of a
// resource's Lua state; the host outlives the state and the runtime gives the resource's name.
#include <cstdint>
#include <set>

#include "scripting/runtime/LuaFamily.h"

struct lua_State;

namespace QELMP::Server {

// `players`: the runtime's set of players with area notification state from this resource.
void install_area_notification_api(LuaFamilyRuntime& runtime, std::set<std::uint32_t>& players);

}  // namespace QELMP::Server
