// World door lists: placing and validating a resource's doors.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_world_door_list_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
