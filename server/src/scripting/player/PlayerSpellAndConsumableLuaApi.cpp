// Spells and consumables: the magic circle, the spell catalogue, granting and revoking spells,
// the consumable grants and completions, and the SPELL table.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_spell_and_consumable_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
