#pragma once
// Plugs the traffic guard into the receive path: the connect event asks it about every new
// connection, every received packet is judged by it first, malformed packets are counted by it,
// and the player quit gives the peer's connection slot back.
namespace QELMP::Server {

class PlayerSessionMap;
class ReceivePath;
class TrafficGuard;

// The guard and the session map must outlive the path. Install this after any player quit
// hook: the quit installed here releases the peer and then runs that one (or, without one,
// ends the peer's session record).
void install_traffic_guard(ReceivePath& path, PlayerSessionMap& sessions, TrafficGuard& guard);

}  // namespace QELMP::Server
