/*
 * Answers the scripts' questions about player sessions and carries out kicks and bans. The reads
 * look the session up afresh on each call and return copies, so no session pointer leaves the
 * class. Kicks and bans end a session through the supplied disconnect function; a ban is stored in
 * the ban list before that.
 */
#include "providers/players/PlayerSessionCallbacks.h"

#include <algorithm>
#include <cstdio>

#include "protocol/packets/records/SessionRecords.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kMsPerMinute = 60000;

}  // namespace

PlayerSession* PlayerSessionCallbacks::find(std::uint32_t player) const { return sessions_.find_by_player_id(player); }

std::vector<std::uint32_t> PlayerSessionCallbacks::get_players() const {
    std::vector<std::uint32_t> ids;
    // The map size is an upper bound, since sessions that are not connected are left out.
    ids.reserve(sessions_.size());
    for (const PlayerSession& session : sessions_) {
        if (is_session_connected(session)) ids.push_back(session.player_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool PlayerSessionCallbacks::is_player_connected(std::uint32_t player) const {
    const PlayerSession* session = find(player);
    return session != nullptr && is_session_connected(*session);
}

bool PlayerSessionCallbacks::is_player_in_game(std::uint32_t player) const {
    const PlayerSession* session = find(player);
    return session != nullptr && is_session_in_game(*session);
}

// Asks only that the session exists, so a player still connecting has a name here too.
std::optional<std::string> PlayerSessionCallbacks::get_player_name(std::uint32_t player) const {
    const PlayerSession* session = find(player);
    if (session == nullptr) return std::nullopt;
    return session->name;
}

std::optional<std::uint32_t> PlayerSessionCallbacks::get_player_ping(std::uint32_t player) const {
    const PlayerSession* session = find(player);
    // The admission test must come before the read below, which dereferences the peer.
    if (session == nullptr || !has_admitted_peer(*session)) return std::nullopt;
    return session->peer->roundTripTime;
}

std::optional<std::string> PlayerSessionCallbacks::get_player_serial(std::uint32_t player) const {
    const PlayerSession* session = find(player);
    if (session == nullptr) return std::nullopt;
    return session->client_serial;
}

// Makes no checks of its own; the answer is that of the disconnect function.
bool PlayerSessionCallbacks::kick_player(const std::string&, std::uint32_t player, const std::string& reason) const {
    return disconnect_(player, static_cast<std::uint8_t>(Net::RejectReason::Kicked), reason);
}

bool PlayerSessionCallbacks::ban_player(const std::string& resource, std::uint32_t player, std::uint64_t minutes,
                                        const std::string& reason) const {
    const PlayerSession* session = find(player);
    // A ban needs a joined player on a live connection. The null test on the peer has to precede
    // the read of its state.
    if (session == nullptr || session->peer == nullptr || session->peer->state != ENET_PEER_STATE_CONNECTED ||
        !session->joined) {
        return false;
    }
    const std::uint64_t now = clock_();
    // The last value is the end of the ban in Unix ms: 10 minutes give now + 600000, and 0 minutes
    // give 0, meaning no end. The serial and name are taken here, before the disconnect, and the
    // session is not read afterwards.
    BanEntry entry{
        session->client_serial, session->name, reason, resource, now, minutes != 0 ? now + minutes * kMsPerMinute : 0};
    std::string error;
    // If the ban cannot be stored, the player stays connected.
    if (!bans_.ban(std::move(entry), error)) {
        std::fprintf(stderr, "[lua][%s] banPlayer failed for player=%u: %s\n", resource.c_str(), player, error.c_str());
        std::fflush(stderr);
        return false;
    }
    // False from here on does not undo the ban: the entry is already stored, and only the
    // disconnect was not queued. The log line tells this case from a failed store.
    if (!disconnect_(player, static_cast<std::uint8_t>(Net::RejectReason::Banned), "Banned: " + reason)) {
        std::fprintf(stderr,
                     "[lua][%s] banPlayer persisted player=%u but the active session could not be queued for "
                     "disconnect\n",
                     resource.c_str(), player);
        std::fflush(stderr);
        return false;
    }
    return true;
}

}  // namespace QELMP::Server
