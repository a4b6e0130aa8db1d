// Appearance functions: skin, body, face, head and identity of a player.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_appearance_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
