// Equipment and weapon functions: armor and weapon of a player, its weapon state and mode.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_equipment_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
