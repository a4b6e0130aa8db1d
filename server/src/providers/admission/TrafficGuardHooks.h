#pragma once
// Plugs the traffic guard into the receive path: the connect event asks it about every new
// connection, every received packet is judged by it first and malformed packets are counted by
// it. The player quit gives the peer's connection slot back (TrafficGuard::release_peer).
namespace QELMP::Server {

class ReceivePath;
class TrafficGuard;

// The guard must outlive the path.
void install_traffic_guard(ReceivePath& path, TrafficGuard& guard);

}  // namespace QELMP::Server
