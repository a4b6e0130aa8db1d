// Guild names and stat limits.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_guild_names_and_stat_limits_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
