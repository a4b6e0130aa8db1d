// The stat accessors: one setter and one getter body bound under a name per stat.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_stat_accessors(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
