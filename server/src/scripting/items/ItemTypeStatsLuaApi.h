#pragma once
// The item type stats functions. Bound into the globals of a
// resource's Lua state; the host outlives the state and the runtime gives the resource's name.
#include "scripting/runtime/LuaFamily.h"

struct lua_State;

namespace QELMP::Server {

void install_item_type_stats_api(LuaFamilyRuntime& runtime);

}  // namespace QELMP::Server
