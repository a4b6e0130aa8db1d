#pragma once
// The player predicates every host callback uses, defined once. A callback finds its player
// with PlayerSessionMap::find_by_player_id (the first session with the id, pending ones too):
// "found" is that lookup giving a session. The others take the session it found.
#include <cstdint>
#include <string>

#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// The peer is in ENet's connected state and its data word holds a player id (set at admission).
bool has_admitted_peer(const PlayerSession& session);
// Not leaving, with an admitted peer.
bool is_session_connected(const PlayerSession& session);
// Joined, and leaving (a player stays in game while its quit event runs) or with an admitted peer.
bool is_session_in_game(const PlayerSession& session);
// What a joined session that is not leaving holds of the item; 0 without one, and for none.
std::int64_t held_item_count(const PlayerSession* session, const std::string& item);

}  // namespace QELMP::Server
