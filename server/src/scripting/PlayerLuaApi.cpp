// The installer of the player functions and, through them, of the presentation and item
// families. Those families are not part of the server yet, so nothing is bound;
// install_core_api already calls it in its place.
#include "scripting/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void install_player_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
