// The dimension getter and setter of one entity kind. That family is not part of the server
// yet, so nothing is bound; install_core_api already calls it for the three kinds.
#include "scripting/ScriptRuntimeImpl.h"

namespace QELMP::Server {

void ScriptRuntime::Impl::bind_dimension_accessors(Dimensions::Kind, const char*, const char*) {}

}  // namespace QELMP::Server
