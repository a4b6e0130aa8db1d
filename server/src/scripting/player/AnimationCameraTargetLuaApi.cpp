// Animation and camera target functions: starting and stopping animations, the animation
// catalogue, the camera target and its reset.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_animation_camera_target_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
