// The installer of the remote request functions. That family is not part of the server yet, so the
// installer binds nothing; install_core_api already calls it in its place.
#include "scripting/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void ScriptRuntime::Impl::install_remote_request_api() {}

}  // namespace QELMP::Server
