// Nothing is bound yet.
#include "scripting/ArmorUpgradesLuaApi.h"

namespace QELMP::Server {

void install_armor_upgrades_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
