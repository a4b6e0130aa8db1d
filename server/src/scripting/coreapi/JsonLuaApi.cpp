// toJSON and fromJSON.
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/runtime/LuaJson.h"

namespace QELMP::Server {

void install_json_api(LuaFamilyRuntime& runtime) { install_json_functions(runtime.lua); }

}  // namespace QELMP::Server
