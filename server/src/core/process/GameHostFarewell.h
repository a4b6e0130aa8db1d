#pragma once
// The game host's last exchange at shutdown. The players' rejects and whatever the scripts send
// from their shutdown handlers are queued while the peers are still connected; then every peer
// is disconnected after its queue and the host is serviced until all have gone or the bound has
// passed, so the clients see the graceful disconnect instead of a time-out.
#include <cstdint>

typedef struct _ENetHost ENetHost;

namespace QELMP::Server {

// How long the shutdown waits for the clients to acknowledge their disconnection.
inline constexpr std::uint32_t kShutdownFarewellMs = 1000;

// Starts the graceful disconnection of every connected peer, carrying `reason` as its data, once
// the packets queued for it have been delivered.
void disconnect_peers_after_their_queues(ENetHost& host, std::uint32_t reason);

// Services the host until no peer is connected or disconnecting, or `bound_ms` has passed.
// Packets that arrive meanwhile are dropped unread; a peer that connects meanwhile is sent away.
void service_until_peers_gone(ENetHost& host, std::uint32_t reason, std::uint32_t bound_ms);

}  // namespace QELMP::Server
