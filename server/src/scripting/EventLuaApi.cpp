// The installer of addEvent, addEventHandler, removeEventHandler, triggerEvent and
// triggerClientEvent. That family is not part of the server yet, so the installer binds nothing;
// install_core_api already calls it in its place.
#include "scripting/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void ScriptRuntime::Impl::install_event_api() {}

}  // namespace QELMP::Server
