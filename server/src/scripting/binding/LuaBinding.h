#pragma once
// The whole Lua binding layer: the state view and references, value readers
// and pushers, tables, bound functions and usertypes.
//
//   bind_lua_function(L, {"setNpcIdVisible", "setNpcNameplateIdVisible"},
//       [impl](LuaCall& call) {
//           const auto npc = call.rounded_id(1);
//           if (!npc) return call.results(false);
//           return call.results(impl->host.set_npc_id_visible(*npc, call.truth(2)));
//       });
#include "scripting/binding/LuaFunction.h"
#include "scripting/binding/LuaState.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/binding/LuaUsertype.h"
#include "scripting/binding/LuaValues.h"
