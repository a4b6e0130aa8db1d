// Nameplate functions: a player's nameplate and nametag, and the per-observer overrides.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_nameplate_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
