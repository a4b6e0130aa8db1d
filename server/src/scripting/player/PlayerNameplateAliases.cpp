// The capitalised names of the last twelve nameplate functions, each its own global holding
// the same function value.
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_nameplate_aliases(LuaFamilyRuntime& runtime) {
    PlayerLua::bind_capitalised_aliases(runtime.lua, {"setPlayerNameplateTextFor", "getPlayerNameplateTextFor",
                                                      "resetPlayerNameplateTextFor", "setPlayerNameplateVisibleFor",
                                                      "isPlayerNameplateVisibleFor", "resetPlayerNameplateVisibleFor",
                                                      "setPlayerNameplateIdVisibleFor", "isPlayerNameplateIdVisibleFor",
                                                      "resetPlayerNameplateIdVisibleFor", "getPlayerNameplateStateFor",
                                                      "setPlayerNameplateIdVisible", "isPlayerNameplateIdVisible"});
}

}  // namespace QELMP::Server
