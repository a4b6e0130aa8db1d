// Nothing is bound yet.
#include "scripting/DiscordPresenceLuaApi.h"

namespace QELMP::Server {

void install_discord_presence_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
