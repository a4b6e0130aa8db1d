// Voice functions: a player's voice switch, mode, range, volume, channel, server mute,
// push-to-talk and talking state.
// Nothing is bound yet.
#include "scripting/PlayerLuaFamilies.h"

namespace QELMP::Server {

void install_player_voice_api(ScriptRuntime::Impl&) {}

}  // namespace QELMP::Server
