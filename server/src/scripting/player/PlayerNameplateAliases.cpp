// The capitalised names of the last twelve nameplate functions, each its own global holding
// the same function value.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_nameplate_aliases(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
