// Nothing is bound yet.
#include "scripting/CameraLuaApi.h"

namespace QELMP::Server {

void install_camera_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&, std::set<std::uint32_t>&) {}

}  // namespace QELMP::Server
