// toJSON and fromJSON.
#include "scripting/runtime/LuaJson.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void ScriptRuntime::Impl::install_json_api() { install_json_functions(lua); }

}  // namespace QELMP::Server
