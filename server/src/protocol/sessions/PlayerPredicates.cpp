/*
 * Answers whether a session counts as connected or in game, and what it holds, from its flags and
 * its peer.
 */
#include "protocol/sessions/PlayerPredicates.h"

namespace QELMP::Server {

// Passing the peer, not the session, picks the overload that does not ask for `joined`.
bool has_admitted_peer(const PlayerSession& session) { return is_broadcast_eligible(session.peer); }

bool is_session_connected(const PlayerSession& session) { return !session.quitting && has_admitted_peer(session); }

bool is_session_in_game(const PlayerSession& session) {
    return session.joined && (session.quitting || has_admitted_peer(session));
}

std::int64_t held_item_count(const PlayerSession* session, const std::string& item) {
    if (session == nullptr || !session->joined || session->quitting) return 0;
    const auto found = session->inventory.find(item);
    return found == session->inventory.end() ? 0 : found->second;
}

}  // namespace QELMP::Server
