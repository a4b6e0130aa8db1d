/*
 * Session tests that differ in how they treat quitting players.
 */
#include "providers/PlayerPredicates.h"

namespace QELMP::Server {

bool has_admitted_peer(const PlayerSession& session) { return is_broadcast_eligible(session.peer); }

bool is_session_connected(const PlayerSession& session) { return !session.quitting && has_admitted_peer(session); }

// A joined player who is quitting still counts, even without an admitted peer.
bool is_session_in_game(const PlayerSession& session) {
    return session.joined && (session.quitting || has_admitted_peer(session));
}

}  // namespace QELMP::Server
