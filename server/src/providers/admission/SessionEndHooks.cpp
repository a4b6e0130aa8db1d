/*
 * Points the receive path's quit and disconnecting hooks at one SessionEnd, held by reference, and
 * hands its answers back unchanged.
 */
#include "providers/admission/SessionEndHooks.h"

#include "admission/join/SessionEnd.h"
#include "core/sessions/ReceivePath.h"

namespace QELMP::Server {

void install_session_end(ReceivePath& path, SessionEnd& end) {
    ReceiveHooks& hooks = path.hooks();
    hooks.handle_player_quit = [&end](ENetPeer* peer) { return end.handle_player_quit(peer); };
    hooks.is_disconnecting = [&end](std::uint32_t player_id) { return end.is_disconnecting(player_id); };
}

}  // namespace QELMP::Server
