#pragma once
// Plugs the end of sessions into the receive path: the player quit goes through SessionEnd, and
// the path asks it whether a player's disconnection is under way.
namespace QELMP::Server {

class ReceivePath;
class SessionEnd;

// The session end must outlive the path.
void install_session_end(ReceivePath& path, SessionEnd& end);

}  // namespace QELMP::Server
