// Nothing is bound yet.
#include "scripting/ItemTypeStatsLuaApi.h"

namespace QELMP::Server {

void install_item_type_stats_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
