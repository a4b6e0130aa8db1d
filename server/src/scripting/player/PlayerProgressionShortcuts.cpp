// Progression shortcuts: experience and skill points.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_progression_shortcuts(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
