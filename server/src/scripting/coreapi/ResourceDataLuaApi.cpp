// readResourceData, writeResourceData and writeResourceText, working in the resource's folder.
#include "scripting/coreapi/ResourceStorage.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void ScriptRuntime::Impl::install_resource_data_api() { install_resource_data_functions(lua, manifest.folder); }

}  // namespace QELMP::Server
