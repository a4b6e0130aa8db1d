#pragma once
// The installers of the families of Lua functions, which the runtime's install_core_api calls in
// their places among the core functions (CoreLuaApi.cpp). Each binds its family's globals into
// the resource's Lua state; a family file adds its functions to its own table, not here.
#include "scripting/runtime/LuaFamily.h"

namespace QELMP::Server {

void install_resource_data_api(LuaFamilyRuntime& runtime);  // coreapi: resource data files
void install_json_api(LuaFamilyRuntime& runtime);           // coreapi: JSON
void install_event_api(LuaFamilyRuntime& runtime);          // coreapi: events
void install_resource_link_api(LuaFamilyRuntime& runtime);  // coreapi: exports and shared player data
void install_player_api(LuaFamilyRuntime& runtime);         // player, with the presentation and item families
void install_dimension_api(LuaFamilyRuntime& runtime);      // world: dimensions
void install_world_api(LuaFamilyRuntime& runtime);          // world: environment, objects, 3D texts, blockers
void install_monster_api(LuaFamilyRuntime& runtime);        // monsters
void install_npc_api(LuaFamilyRuntime& runtime);            // NPCs

}  // namespace QELMP::Server
