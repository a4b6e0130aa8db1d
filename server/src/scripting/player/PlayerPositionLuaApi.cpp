// Player position, interaction and range functions: reading a player's position and interaction,
// moving, spawning and freezing players, distances and the players within a range.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_position_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
