#pragma once
// The server's own client event channels: presence reports, speech readiness and the events of
// every other channel reach the scripts.
namespace QELMP::Server {

class PacketHandlerTable;
struct ServerParts;

void install_client_event_channels(ServerParts& parts, PacketHandlerTable& packets);

}  // namespace QELMP::Server
