// The installer of the text-to-speech functions. That family is not part of the server yet,
// so the installer binds nothing; create_lua_state already calls it after the core API.
#include "scripting/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void ScriptRuntime::Impl::install_tts_api() {}

}  // namespace QELMP::Server
