#pragma once
// The end of sessions. Code that wants a joined player gone queues it with disconnect_player;
// flush_pending_disconnects, at fixed points of every main-loop pass, sends the rejects. The
// player quit is the one place where a session is removed: it releases what the player held in
// the other services, raises the scripts' quit event, streams the player out of the others'
// view and destroys the record. Main thread only.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <enet/enet.h>

#include "admission/join/AdmissionServices.h"

namespace QELMP::Server {

class OfficialListingService;
struct PlayerSession;

struct PendingDisconnect {
    std::uint8_t reason = 0;  // a Net::RejectReason
    std::string message;
};

// At most one queued rejection per player id.
using PendingDisconnectMap = std::unordered_map<std::uint32_t, PendingDisconnect>;

class SessionEnd {
public:
    explicit SessionEnd(AdmissionServices& services) : services_(services) {}
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // Queues the rejection of a joined player whose peer is connected; false (nothing queued)
    // otherwise. The first request wins, except that a ban (reason 3) replaces a queued kick.
    bool disconnect_player(std::uint32_t player_id, std::uint8_t reason, const std::string& message);
    // Queues reason 3 for every joined player with a connected peer whose client serial or
    // address the global ban list names. Returns how many were queued.
    std::size_t disconnect_globally_banned(const OfficialListingService& listing, std::uint64_t unix_seconds);
    // Sends every queued rejection and flushes the game host; nothing when none is queued.
    void flush_pending_disconnects();
    // Removes the peer's session. Returns the id of the joined player that quit, or 0.
    std::uint32_t handle_player_quit(ENetPeer* peer);

    // From disconnect_player until the player's quit.
    bool is_disconnecting(std::uint32_t player_id) const { return disconnecting_players_.count(player_id) != 0; }
    const PendingDisconnectMap& pending_disconnects() const { return pending_; }

private:
    void release_player(PlayerSession& session, std::uint64_t now);
    void stream_out(std::uint32_t player_id, std::uint64_t now);

    AdmissionServices& services_;
    PendingDisconnectMap pending_;
    std::unordered_set<std::uint32_t> disconnecting_players_;
};

}  // namespace QELMP::Server
