// The installer of the NPC and AI navigation blocker functions. Of that family only the AI
// navigation blocker functions are part of the server yet; install_core_api calls this in its
// place.
#include "scripting/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void install_ai_navigation_blocker_api(ScriptRuntime::Impl& runtime);

void ScriptRuntime::Impl::install_npc_api() { install_ai_navigation_blocker_api(*this); }

}  // namespace QELMP::Server
