#pragma once
// The audience of a player's replicated state: every other session whose peer takes broadcasts,
// in the player's dimension, with the player streamed in. Walked in the map's node order.
#include <utility>

#include "protocol/packets/PacketSend.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

template <class Fn>
void for_each_viewer(PlayerSessionMap& sessions, const PlayerSession& target, Fn&& fn) {
    for (PlayerSession& other : sessions) {
        if (&other == &target || !is_broadcast_eligible(other.peer)) continue;
        if (other.dimension != target.dimension || !other.streamed_ids.contains(target.player_id)) continue;
        fn(other);
    }
}

// The record, reliable on channel 1, to each viewer of `target`.
template <class Record>
void send_to_viewers(PlayerSessionMap& sessions, const PlayerSession& target, const Record& record) {
    for_each_viewer(sessions, target, [&record](PlayerSession& viewer) { Net::send_reliable(viewer.peer, record); });
}

}  // namespace QELMP::Server
