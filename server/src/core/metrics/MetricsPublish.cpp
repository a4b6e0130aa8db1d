/*
 * Copies the state of the game into the shared figures that a scrape reads later: players, then
 * traffic, then the world. Gauges are overwritten with a fresh count, while the traffic counters
 * grow by what ENet's totals gained since the previous call. Those previous totals live in the
 * publisher, so a second publisher on the same host would add the same traffic again.
 */
#include "core/metrics/MetricsPublish.h"

#include "core/foundation/Metrics.h"
#include "protocol/packets/ReliablePacing.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "providers/host/ServerParts.h"
#include "world/magic/MagicReplication.h"
#include "world/monsters/MonsterSystem.h"
#include "world/npcs/NpcSystem.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

namespace {

// The unsigned 32-bit subtraction survives one wrap of ENet's total: from 4294967290 to 10 it
// yields 16. Calls must come often enough that a total gains less than 2^32 in between.
void add_difference(Metrics::Counter& counter, enet_uint32& last, enet_uint32 now) {
    Metrics::bump_single(counter, static_cast<enet_uint32>(now - last));
    last = now;
}

}  // namespace

void MetricsPublisher::publish() {
    publish_players();
    publish_traffic();
    publish_world();
}

void MetricsPublisher::publish_players() {
    Metrics::PlayerFigures& players = Metrics::figures().players;
    std::int64_t joined = 0;
    std::int64_t admitting = 0;
    std::int64_t reliableWaiting = 0;
    for (const PlayerSession& session : parts_.sessions) {
        (session.joined ? joined : admitting) += 1;
        // The session is already counted as joined or admitting; without a connected peer it only
        // adds no round trip and no backlog.
        const ENetPeer* peer = session.peer;
        if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) continue;
        // ENet keeps the round trip in milliseconds and the histogram takes microseconds: 45
        // becomes 45000.
        players.rtt.observe_single(static_cast<std::uint64_t>(peer->roundTripTime) * 1000);
        if (const Net::ReliablePacing* pacing = Net::ReliablePacing::of(peer)) {
            reliableWaiting += static_cast<std::int64_t>(pacing->backlog(peer));
        }
    }
    Metrics::set(players.joined, joined);
    Metrics::set(players.admitting, admitting);
    Metrics::set(players.cap, parts_.max_players);
    Metrics::set(players.peers, static_cast<std::int64_t>(host_.connectedPeers));
    Metrics::set(Metrics::figures().network.reliableWaiting, reliableWaiting);
}

void MetricsPublisher::publish_traffic() {
    Metrics::NetworkFigures& net = Metrics::figures().network;
    add_difference(net.datagramsSent, sentPackets_, host_.totalSentPackets);
    add_difference(net.bytesSent, sentData_, host_.totalSentData);
    add_difference(net.datagramsReceived, receivedPackets_, host_.totalReceivedPackets);
    add_difference(net.bytesReceived, receivedData_, host_.totalReceivedData);
}

void MetricsPublisher::publish_world() {
    Metrics::WorldFigures& world = Metrics::figures().world;
    const auto count = [](std::size_t n) { return static_cast<std::int64_t>(n); };
    // A system that is absent leaves its gauge untouched, whereas the projectile gauge is set even
    // when both of its sources are absent, and then to 0.
    if (parts_.monsters) Metrics::set(world.monsters, count(parts_.monsters->present_count()));
    if (parts_.npcs) Metrics::set(world.npcs, count(parts_.npcs->count()));
    std::size_t projectiles = 0;
    if (parts_.magic) projectiles += parts_.magic->projectile_count();
    if (parts_.ranged) projectiles += parts_.ranged->projectile_count();
    Metrics::set(world.projectiles, count(projectiles));
    Metrics::set(world.worldItems, count(parts_.world_item_drops.live_count()));
    if (parts_.world_doors) Metrics::set(world.doors, count(parts_.world_doors->size()));
}

}  // namespace QELMP::Server
