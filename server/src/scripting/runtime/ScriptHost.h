#pragma once
// The one way from a resource's scripts to everything outside Lua. Every Lua function that
// needs the game converts its arguments, calls operations of this interface and converts the
// results back. Each family of functions declares its part of the interface beside it (its
// *ScriptHost.h) and includes only that part, so a change to one part rebuilds that family and
// the host, not every family. The resource manager is the only implementation; it answers some operations
// from its own state and forwards the rest to the host callbacks the entry point installs.
//
// Conventions: `resource` is the calling resource's name; player and NPC ids are u32 (0 names
// no player), monster, blocker, 3D text and world object ids are u64; positions are engine
// units, angles degrees, durations ms. A refused or unserved request is a result, never an
// exception: false, nothing, an empty list, a JSON null or a kebab-case reason. Exceptions
// of a callback itself travel up to the protected call. Main thread only.
#include "scripting/items/ItemScriptHost.h"
#include "scripting/monsters/MonsterScriptHost.h"
#include "scripting/npcs/NpcScriptHost.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/presentation/PresentationScriptHost.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/world/WorldScriptHost.h"

namespace QELMP::Server {

class ScriptHost : public CoreScriptHost,
                   public PlayerScriptHost,
                   public ItemScriptHost,
                   public PresentationScriptHost,
                   public WorldScriptHost,
                   public MonsterScriptHost,
                   public NpcScriptHost {
public:
    ~ScriptHost() override = default;
};

}  // namespace QELMP::Server
