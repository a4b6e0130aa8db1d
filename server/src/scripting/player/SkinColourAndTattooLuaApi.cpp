// Skin colour and tattoo functions, with their capitalised names.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_skin_colour_and_tattoo_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
