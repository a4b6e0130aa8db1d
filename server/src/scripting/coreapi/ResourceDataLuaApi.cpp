// readResourceData, writeResourceData and writeResourceText, working in the resource's folder.
#include <string>
#include <vector>

#include "scripting/coreapi/ResourceStorage.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/LuaFamilyInstallers.h"

namespace QELMP::Server {

namespace {

// One storage body, made for the resource's folder, as a row of the core family.
LuaFamilyFunction<CoreScriptHost> storage_row(std::string_view name, LuaFunctionBody body) {
    return {name, [body = std::move(body)](LuaFamily<CoreScriptHost>&, LuaCall& call) { return body(call); }};
}

}  // namespace

void install_resource_data_api(LuaFamilyRuntime& runtime) {
    const std::string& folder = runtime.manifest.folder;
    const std::vector<LuaFamilyFunction<CoreScriptHost>> rows = {
        storage_row("readResourceData", read_resource_data_function(folder)),
        storage_row("writeResourceData", write_resource_data_function(folder)),
        storage_row("writeResourceText", write_resource_text_function(folder)),
    };
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
