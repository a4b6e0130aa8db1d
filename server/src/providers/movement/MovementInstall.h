#pragma once
// The movement of joined players as the main loop serves it: look, climb, acrobatics and mount
// sync; the movement intake and position control; the 16 ms relay with its streaming in and out.
namespace QELMP::Server {

class PacketHandlerTable;
struct ServerParts;

// The receivers of the sync channels and the mount spawn trial of the scripts' client events;
// the main loop runs the passes and the quit drops the player.
void install_native_sync(ServerParts& parts);
// The movement intake and position control. The NPCs and monsters feed the collider grid; the
// magic system takes no player positions yet.
void install_movement_services(ServerParts& parts, PacketHandlerTable& packets);
// The relay of the stored snapshots, the stream resync request and sequence report, and the
// players' name requests. The magic system holds no spell state of players yet, so a stream-in
// carries only the ranged state.
void install_movement_relay(ServerParts& parts, PacketHandlerTable& packets);

}  // namespace QELMP::Server
