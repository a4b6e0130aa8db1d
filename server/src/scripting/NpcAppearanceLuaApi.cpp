// Nothing is bound yet.
#include "scripting/NpcAppearanceLuaApi.h"

namespace QELMP::Server {

void install_npc_appearance_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
