// Stats, skills, guilds and progression of a player.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_progression_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
