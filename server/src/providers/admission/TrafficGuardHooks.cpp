/*
 * Routes the receive path's connection, packet and invalid-packet hooks to one TrafficGuard. Its
 * answers go back unchanged, but a Disconnect or Block verdict is first logged and explained to
 * the client by report_removal. The answer to a new connection is passed on without a report.
 */
#include "providers/admission/TrafficGuardHooks.h"

#include <enet/enet.h>

#include <cstdint>
#include <string>

#include "admission/traffic/TrafficGuard.h"
#include "core/foundation/Log.h"
#include "core/sessions/ReceivePath.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

bool removes(TrafficVerdict verdict) {
    return verdict == TrafficVerdict::Disconnect || verdict == TrafficVerdict::Block;
}

// The receive path resets the peer right after this, so the reject is pushed out at once.
void report_removal(const TrafficGuard& guard, PlayerSessionMap& sessions, ENetPeer* peer) {
    // The verdict carries no details, so they are read from the guard. This must run right after
    // the call that gave the verdict, before the guard judges anything else.
    const TrafficGuard::Removal& r = guard.last_removal();
    const PlayerSession* session = sessions.find(peer);
    // A peer may be removed before it has a session. It is then logged as player 0 with the name
    // "-" and the address taken from the peer.
    const std::string address = session != nullptr ? session->address_text : peer_address_text(peer);
    std::string seen;
    // An empty unit leaves this part out. A count of 120 with the unit "packets" and a window of
    // 1000 gives " seen=120 packets in 1000 ms".
    if (r.unit[0] != '\0') {
        seen = " seen=" + std::to_string(r.count) + " " + r.unit + " in " + std::to_string(r.window_ms) + " ms";
    }
    std::string limit;
    // No space is put before the unit here: a limit of 64 with the unit "kB" reads " limit=64kB".
    if (r.limit_unit[0] != '\0') limit = " limit=" + std::to_string(r.limit) + r.limit_unit;
    log_to_stdout("TRAFFIC_GUARD_REMOVED player=%u name=%s address=%s joined=%d cause=\"%s\"%s%s\n",
                  session != nullptr ? session->player_id : 0u, session != nullptr ? session->name.c_str() : "-",
                  address.c_str(), session != nullptr && session->joined ? 1 : 0, r.cause, seen.c_str(), limit.c_str());
    // Without a connected peer the log line is the whole report.
    if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) return;
    send_reject(peer, static_cast<std::uint8_t>(Net::RejectReason::Kicked),
                std::string("Removed by the server's traffic guard (") + r.cause + ").");
    // The flush covers the whole ENet host, so packets queued for other peers leave now as well.
    enet_host_flush(peer->host);
}

}  // namespace

void install_traffic_guard(ReceivePath& path, TrafficGuard& guard, PlayerSessionMap& sessions) {
    ReceiveHooks& hooks = path.hooks();
    hooks.admit_connection = [&guard](std::uint32_t address, ENetPeer* peer, std::uint64_t now) {
        return guard.admit_connection(address, peer, now);
    };
    hooks.judge_packet = [&guard, &sessions](std::uint32_t address, ENetPeer* peer, bool joined, std::size_t length,
                                             std::uint64_t now, PlayerSession*) {
        const TrafficVerdict verdict = guard.judge_packet(address, peer, joined, length, now);
        if (removes(verdict)) report_removal(guard, sessions, peer);
        return verdict;
    };
    hooks.record_invalid_packet = [&guard, &sessions](std::uint32_t address, ENetPeer* peer, std::uint64_t now,
                                                      bool oversized) {
        const TrafficVerdict verdict = guard.record_invalid_packet(address, peer, now, oversized);
        if (removes(verdict)) report_removal(guard, sessions, peer);
        return verdict;
    };
}

}  // namespace QELMP::Server
