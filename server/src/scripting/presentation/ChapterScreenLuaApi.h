#pragma once
// The chapter screen functions. Bound into the globals of a
// resource's Lua state; the host outlives the state and the runtime gives the resource's name.
#include <cstdint>
#include <set>

#include "scripting/runtime/ScriptRuntime.h"

struct lua_State;

namespace QELMP::Server {

class ScriptHost;

// `players`: the runtime's set of players with chapter screen state from this resource.
void install_chapter_screen_api(lua_State* globals, ScriptHost* host, const ScriptRuntime::Impl& runtime,
                                std::set<std::uint32_t>& players);

}  // namespace QELMP::Server
