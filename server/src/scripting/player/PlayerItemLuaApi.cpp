// Player item functions: counting, giving and removing items, spawning items and completing
// world item drops.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_item_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
