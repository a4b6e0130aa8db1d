#pragma once
// Plugs the traffic guard into the receive path: the connect event asks it about every new
// connection, every received packet is judged by it first and malformed packets are counted by
// it. The player quit gives the peer's connection slot back (TrafficGuard::release_peer).
// Every removal the guard orders prints one "TRAFFIC_GUARD_REMOVED" line (player, address, what
// was exceeded and by how much) and sends the client a reject that says why before the peer is
// reset.
namespace QELMP::Server {

class PlayerSessionMap;
class ReceivePath;
class TrafficGuard;

// The guard and the session map must outlive the path.
void install_traffic_guard(ReceivePath& path, TrafficGuard& guard, PlayerSessionMap& sessions);

}  // namespace QELMP::Server
