/*
 * Feeds each player's queued world object states and dropped items out in slices, one slice per
 * call of run_world_bootstrap. Two cursors in the session's Bootstrap remember how far each queue
 * has gone, so a pass resumes where the last one stopped. Both senders share one budget, and drops
 * start only when the object queue is used up. When both cursors reach the end, finish logs the
 * totals and empties the queues, which makes later passes skip that player.
 */
#include "core/process/WorldBootstrap.h"

#include <cstdio>

#include "protocol/items/WorldItemTransactions.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "world/items/WorldItemDropTable.h"

namespace QELMP::Server {

namespace {

// Sends up to `budget` of the player's queued object states; returns how many went out.
std::size_t send_world_objects(PlayerSession& session, const WorldObjectStates& objects, std::size_t budget) {
    Bootstrap& bootstrap = session.bootstrap;
    std::size_t sent = 0;
    while (sent < budget && bootstrap.next_world_object < bootstrap.world_object_ids.size()) {
        // The cursor moves on before the lookup, so an id without a state is used up once and
        // costs no budget.
        const auto found = objects.states.find(bootstrap.world_object_ids[bootstrap.next_world_object++]);
        if (found == objects.states.end()) continue;
        Net::send_reliable(session.peer, found->second);
        ++sent;
    }
    return sent;
}

// Sends up to `budget` of the player's queued drops.
void send_drops(PlayerSession& session, const WorldItemDropTable* drops, const PendingWorldItemDropTable& pending,
                std::size_t budget, const CustomKeys::Catalog* keys) {
    Bootstrap& bootstrap = session.bootstrap;
    if (drops == nullptr) {
        // Jumping to the end lets the caller see the queue as done; otherwise the bootstrap would
        // never finish.
        bootstrap.next_drop = bootstrap.drop_ids.size();
        return;
    }
    std::size_t sent = 0;
    while (sent < budget && bootstrap.next_drop < bootstrap.drop_ids.size()) {
        const std::uint64_t id = bootstrap.drop_ids[bootstrap.next_drop++];
        if (pending.count(id) != 0) continue;
        const auto image = drops->find(id);
        if (!image || !drop_is_live(*image) || !may_see_drop(keys, session, *image)) continue;
        send_world_item_drop(session.peer, *image);
        ++sent;
    }
}

void finish(PlayerSession& session, std::uint64_t now_ms) {
    Bootstrap& bootstrap = session.bootstrap;
    bootstrap.finished_ms = now_ms;
    std::printf("BOOTSTRAP_PACED player=%u objects=%zu prioritised=%u items=%zu ms=%llu\n", session.player_id,
                bootstrap.world_object_ids.size(), bootstrap.prioritised, bootstrap.drop_ids.size(),
                static_cast<unsigned long long>(now_ms - bootstrap.started_ms));
    std::fflush(stdout);
    // Emptied only after the line above has printed their sizes.
    bootstrap.world_object_ids = {};
    bootstrap.drop_ids = {};
    bootstrap.next_world_object = 0;
    bootstrap.next_drop = 0;
}

}  // namespace

void run_world_bootstrap(PlayerSessionMap& sessions, const WorldObjectStates& objects, const WorldItemDropTable* drops,
                         const PendingWorldItemDropTable& pending, std::uint64_t now_ms,
                         const CustomKeys::Catalog* keys) {
    if (!sessions.bootstraps_may_run()) return;
    bool any_left = false;
    for (PlayerSession& session : sessions) {
        Bootstrap& bootstrap = session.bootstrap;
        if (bootstrap.world_object_ids.empty() && bootstrap.drop_ids.empty()) continue;
        // Set before the eligibility test, so a player who cannot be sent to yet still counts as
        // unfinished work.
        any_left = true;
        if (!is_broadcast_eligible(session)) continue;
        const std::size_t sent = send_world_objects(session, objects, kBootstrapPacketsPerPass);
        if (bootstrap.next_world_object >= bootstrap.world_object_ids.size()) {
            // Drops get what the objects left over. With 200 stored objects and 10 sendable drops
            // the passes send 96, 96, then 8 objects and 10 drops.
            send_drops(session, drops, pending, kBootstrapPacketsPerPass - sent, keys);
        }
        const bool done = bootstrap.next_world_object >= bootstrap.world_object_ids.size() &&
                          bootstrap.next_drop >= bootstrap.drop_ids.size();
        if (done && bootstrap.finished_ms == 0) finish(session, now_ms);
    }
    sessions.bootstraps_checked(any_left);
}

}  // namespace QELMP::Server
