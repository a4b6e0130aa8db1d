// Nothing is bound yet.
#include "scripting/CustomKeyLuaApi.h"

namespace QELMP::Server {

void install_custom_key_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
