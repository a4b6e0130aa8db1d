#pragma once
// Holds each peer's reliable packets in the server until ENet's send window can take them.
//
// ENet keeps a peer's queued commands in one list and walks it on every flush and service. A
// reliable command that the window blocks stays in the list and is stepped over one by one, again
// on every flush, so a crowd whose receivers are backed up makes each flush cost what is queued
// rather than what is sent, and past saturation the server never catches up. Here a reliable
// packet goes to ENet only while the bytes in flight plus the bytes ENet already holds unsent fit
// the peer's window and the commands in flight and unsent stay under a small bound; the rest wait
// in order in a per-peer queue that the next host service tops up. The counts are ENet's own
// (its bytes in transit and its reliable windows) and the server's (what it handed since the last
// send round), so no queue is walked. An unreliable packet on a channel that has packets waiting waits behind them, so
// each channel keeps its order. The packets, their order and their channels are what the peer gets; only the moment
// they leave can be later. Main thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <enet/enet.h>

namespace QELMP::Net {

// The reliable commands a peer may have in flight or queued unsent in ENet at once follow its
// link: the bandwidth-delay product of a link carrying kPacedCommandsPerMs commands a
// millisecond over the round trip ENet measures, between a floor and a ceiling (ENet's byte window
// applies as well). ENet walks a peer's commands one by one on every send round and on every
// acknowledgement it cannot match at once (one for a command queued again for a resend), so the
// bound keeps those walks short where acknowledgements come quickly: the floor of 64 streams a
// crowd of 200 in within a second on loopback. A far peer needs more in flight to be served at
// its link's pace (1,000 events in one round trip at 86 ms); the ceiling bounds what one
// backed-up receiver can make ENet walk.
inline constexpr std::size_t kPacedCommandsInFlight = 64;  // the floor
inline constexpr std::size_t kPacedCommandsPerMs = 16;
inline constexpr std::size_t kPacedCommandsCeiling = 4096;

// The bound for `peer` at its current round trip.
std::size_t paced_commands_in_flight(const ENetPeer* peer);

// What the packets waiting in the server may hold: each counts its bytes and this much beside
// them (ENet's packet record, the allocator, the queue's slot).
inline constexpr std::size_t kWaitingPacketOverheadBytes = 64;

// The bounds of what waits in the server: for one peer, and for all peers together.
struct BacklogLimits {
    std::size_t per_peer_bytes = std::size_t{16} << 20;
    std::size_t total_bytes = std::size_t{256} << 20;
};

// A peer whose waiting packets went over a bound: its queue is gone and nothing more is taken
// for it; the main loop drops it (see ReliablePacing::take_overflowed).
struct BacklogOverflow {
    enum class Bound : std::uint8_t { PerPeer, Total };
    ENetPeer* peer = nullptr;
    enet_uint32 connect_id = 0;  // the connection that overflowed (a peer slot is reused)
    Bound bound = Bound::PerPeer;
    std::size_t packets = 0;  // what waited when it overflowed
    std::size_t bytes = 0;
};

class ReliablePacing {
public:
    // Paces every peer of `host` until destroyed; destroy it before the host.
    explicit ReliablePacing(ENetHost& host, BacklogLimits limits = {});
    ~ReliablePacing();
    ReliablePacing(const ReliablePacing&) = delete;
    ReliablePacing& operator=(const ReliablePacing&) = delete;

    // The pacing of the host `peer` belongs to, or null when the host is not paced.
    static ReliablePacing* of(const ENetPeer* peer);

    // Queues `packet` to `peer` (one of this host's) now or after what waits before it. ENet's
    // reference rules hold as for enet_peer_send: a packet nobody else holds is freed after its
    // delivery or when the peer goes. False, taking nothing, when ENet would refuse it.
    bool send(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet);

    // Whether `send` would hand an unreliable packet on `channel` to ENet at once: nothing waits
    // on the channel (or the peer is one ENet refuses anyway).
    bool passes_unreliable(ENetPeer* peer, std::uint8_t channel);

    // Hands each waiting peer what its window can take now; peers that left lose their queue.
    // Called before every host service, whose acknowledgements are what open a window.
    void top_up();
    // ENet has just sent what it held (a flush or the start of a host service).
    void sent();

    // Hands every packet waiting for `peer` to ENet at once, whatever its window: before a
    // disconnection that waits for the peer's queue to drain.
    void release(ENetPeer* peer);

    // The packets waiting for `peer` in the server, and what they hold (see BacklogLimits).
    std::size_t waiting(const ENetPeer* peer) const;
    std::size_t waiting_bytes(const ENetPeer* peer) const;
    // What waits for all peers together.
    std::size_t total_waiting_bytes() const;

    // The peers that went over a bound since the last call, in the order they did. A peer in the
    // list takes no more packets until its connection ends.
    std::vector<BacklogOverflow> take_overflowed();
    // The reliable packets `peer` still has to get: waiting here, handed to ENet and unsent, or
    // sent and not yet acknowledged. Costs no walk.
    std::size_t backlog(const ENetPeer* peer) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Net
