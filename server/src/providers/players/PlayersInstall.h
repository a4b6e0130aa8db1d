#pragma once
// The players' own state: life state and revives, progression and appearance requests, and the
// interaction states the clients report.
namespace QELMP::Server {

class PacketHandlerTable;
struct ServerParts;

// Alive, downed and dead: the scripts' damage actions and health writes change it, the main loop
// revives the players whose deadline came.
void install_life_states(ServerParts& parts);
// The progression requests and the appearance (armor) states of the clients.
void install_player_requests(ServerParts& parts, PacketHandlerTable& packets);
// The interaction states the clients send and the events they raise.
void install_interaction(ServerParts& parts, PacketHandlerTable& packets);

}  // namespace QELMP::Server
