// toJSON and fromJSON.
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/runtime/LuaJson.h"

namespace QELMP::Server {

namespace {

// Both converters work from the call alone, so each lambda just drops the family argument to give
// them the signature that a row of the core family needs.
const LuaFamilyFunction<CoreScriptHost> kJsonFunctions[] = {
    {"toJSON", [](LuaFamily<CoreScriptHost>&, LuaCall& call) { return to_json_function(call); }},
    {"fromJSON", [](LuaFamily<CoreScriptHost>&, LuaCall& call) { return from_json_function(call); }},
};

}  // namespace

void install_json_api(LuaFamilyRuntime& runtime) { bind_family_functions(runtime, kJsonFunctions); }

}  // namespace QELMP::Server
