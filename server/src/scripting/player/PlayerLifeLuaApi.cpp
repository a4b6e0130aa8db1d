// Life functions: damage, death, downed and revive.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_life_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
