#pragma once
// The item type stats functions. Bound into the globals of a
// resource's Lua state; the host outlives the state and the runtime gives the resource's name.
#include "scripting/runtime/ScriptRuntime.h"

struct lua_State;

namespace QELMP::Server {

class ScriptHost;

void install_item_type_stats_api(lua_State* globals, ScriptHost* host, const ScriptRuntime::Impl& runtime);

}  // namespace QELMP::Server
