#pragma once
// The one send path of the game host. Every server-to-client packet is built into its record and
// handed to exactly one peer as one ENet packet holding a copy of the record's bytes (on a paced
// host, after the peer's earlier reliable packets have left; see ReliablePacing); broadcasts
// are loops of single sends. The exceptions are the fan-outs of the movement relay and of client
// events sent to all, where one `SharedPacket` goes to every receiver of the same bytes. Nothing is retried; only the
// client event senders pass on whether a packet was handed over.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <enet/enet.h>

#include "protocol/packets/records/SessionRecords.h"

namespace QELMP::Net {

// Copies `length` bytes into a new ENet packet with `flags` and queues it to `peer` on `channel`.
// A null peer sends nothing; a packet that ENet refuses to queue is freed here. True when the
// packet was handed to the peer (most callers have no use for the answer).
bool send_packet(ENetPeer* peer, std::uint8_t channel, std::uint32_t flags, const void* data, std::size_t length);

// Reliable on channel 1: the default for server-to-client packets.
template <class Record>
void send_reliable(ENetPeer* peer, const Record& record) {
    send_packet(peer, kChannelReliable, ENET_PACKET_FLAG_RELIABLE, record.data(), record.size());
}

// Unreliable on channel 0 with no flags: the movement relay.
template <class Record>
void send_unreliable(ENetPeer* peer, const Record& record) {
    send_packet(peer, kChannelUnreliable, 0, record.data(), record.size());
}

// A channel value from a caller or a result record is both the channel and the packet flags:
// 0 is channel 0 unreliable, 1 is channel 1 reliable.
template <class Record>
void send_on_channel_value(ENetPeer* peer, std::uint8_t channel_value, const Record& record) {
    send_packet(peer, channel_value, channel_value, record.data(), record.size());
}

// The reliable commands `peer` still holds (waiting in the server's pacing, queued and not yet
// sent, or sent and not yet acknowledged), counted up to `limit`: the walk stops there, so asking
// costs at most `limit` steps.
std::size_t reliable_backlog(const ENetPeer* peer, std::size_t limit);

// Turns ENet's unreliable packet throttle off for `peer`: the throttle drops a share of every
// unreliable send, fresh movement as readily as any, whenever the round trip grows, and narrows
// the reliable window with it. The game host sheds by its pass rate instead (each pass relays
// only the newest snapshot of each sender, so nothing stale waits behind anything fresh).
// ENet only lowers the throttle by its deceleration, so a deceleration of 0 keeps it at the
// full scale; a peer that asks for a throttle later only slows what it receives itself.
void keep_throttle_open(ENetPeer* peer);

// enet_host_service with the host's paced peers topped up first (see ReliablePacing) and the
// round's datagrams sent in one batch (see DatagramBatch).
int service_host(ENetHost* host, ENetEvent* event, enet_uint32 timeout_ms);

// Hands every peer's queued commands to the socket now (in one batch) instead of at the next
// host service.
void flush_host(ENetHost* host);

// flush_host for the peers that PeerSendRuns queued to since the last call (the relay's fan-out,
// receiver after receiver): ENet's flush walks every peer slot, a thousand at a town of 1000 for
// each batch of a few receivers, so this one walks only the slots from the lowest to the highest
// of those peers. Whatever else waits for a peer outside them leaves at the next host service or
// flush, still in the peer's own order. Runs of another host in between make it a whole flush.
void flush_queued_runs(ENetHost* host);

// The resource catalog announcement, reliable on channel 2 (the only packet there).
void send_catalog_announce(ENetPeer* peer, const ResourceCatalogAnnouncePacket& packet);

// One packet image handed to many peers, for the hot fan-outs where every receiver gets the same
// bytes: one copy instead of one per peer. ENet counts a reference per queued send and frees the
// packet after the last delivery; the image holds a reference of its own until it is destroyed,
// so a flush between two sends cannot free it under the next one.
class SharedPacket {
public:
    template <class Record>
    SharedPacket(std::uint8_t channel, std::uint32_t flags, const Record& record)
        : SharedPacket(channel, flags, record.data(), record.size()) {}
    SharedPacket(std::uint8_t channel, std::uint32_t flags, const void* data, std::size_t length);
    ~SharedPacket();
    SharedPacket(const SharedPacket&) = delete;
    SharedPacket& operator=(const SharedPacket&) = delete;
    SharedPacket(SharedPacket&& other) noexcept;
    SharedPacket& operator=(SharedPacket&& other) noexcept;

    // Queues the packet to `peer`; false when there is no packet or peer, or ENet refused it.
    bool send_to(ENetPeer* peer);

private:
    friend class PeerSendRun;
    void release();

    ENetPacket* packet_ = nullptr;
    std::uint8_t channel_ = 0;
};

class ReliablePacing;

// Shared packets queued to one peer one after another, as send_to would queue each: the peer's
// pacing is looked at once for the run, and while the packets are unreliable on a channel where
// nothing waits they go to ENet at once. For the relay's fan-out, which hands every receiver all
// its movement packets in a row. Queue nothing else to the peer while the run is in use.
class PeerSendRun {
public:
    explicit PeerSendRun(ENetPeer* peer);
    bool send(const SharedPacket& packet);
    // Sends each in order, as send would. The packets' ENet headers are fetched into the cache a
    // few sends ahead: in a large relay pass they are cold by the time a receiver's run reaches
    // them, and each send stalled on its packet's header.
    void send_all(std::span<const SharedPacket* const> packets);

private:
    ENetPeer* peer_ = nullptr;
    ReliablePacing* pacing_ = nullptr;
    int straight_channel_ = -1;  // the channel last found to pass unreliable packets straight
};

}  // namespace QELMP::Net

namespace QELMP::Server {

// Sends the reject (reason, first 160 bytes of the message) reliable on channel 1, then starts a
// graceful disconnect carrying the reason as its data. ENet's disconnect-later waits for the
// queued reject, so the client receives it before the disconnection. Null peer: nothing.
void send_reject(ENetPeer* peer, std::uint8_t reason, std::string_view message);

}  // namespace QELMP::Server
