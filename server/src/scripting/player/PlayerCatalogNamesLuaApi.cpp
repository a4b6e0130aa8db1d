// The catalog name lists: stats, skills, runes, consumables, armors, skins, bodies, faces, heads,
// identities, weapons, ranged weapons and ammunition.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_catalog_names_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
