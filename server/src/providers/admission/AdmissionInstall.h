#pragma once
// Admission needs every service that keeps per-player state, so it is installed once the world
// systems exist; no client is served before the main loop runs.
#include <enet/enet.h>

namespace QELMP::Server {

class ReceivePath;
struct ServerParts;

// The admission services, admission itself, the end of a session and the handshake, with the
// item type registry's documents, capability check and the clients' item stats reports.
void install_admission(ServerParts& parts, ReceivePath& receive_path, ENetHost& host);

}  // namespace QELMP::Server
