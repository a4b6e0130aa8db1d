#pragma once
// The mechanism store with its placement lookup, door-use check and door notifications, and the
// players' mechanism and world object requests.
namespace QELMP::Server {

class PacketHandlerTable;
struct ServerParts;

void install_mechanisms(ServerParts& parts, PacketHandlerTable& packets);

}  // namespace QELMP::Server
