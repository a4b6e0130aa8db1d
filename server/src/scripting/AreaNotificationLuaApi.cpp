// Nothing is bound yet.
#include "scripting/AreaNotificationLuaApi.h"

namespace QELMP::Server {

void install_area_notification_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&, std::set<std::uint32_t>&) {}

}  // namespace QELMP::Server
