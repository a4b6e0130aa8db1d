#pragma once
// The per-session passes of every main-loop pass, right after the game host was serviced: expiry
// of consumable uses, consumable effect ticks, the time-outs of handshakes, position commands and
// timed interactions, and the client time-out. Each is a scan of in-memory state on the main
// thread; sessions end only through a rejection (handshakes), a queued disconnection (position
// commands) or, after the scan, a player quit and peer reset (silent clients).
#include <cstddef>
#include <cstdint>
#include <functional>

#include <enet/enet.h>

#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

struct MovementContext;

inline constexpr std::uint64_t kClientTimeoutMs = 30000;
inline constexpr std::size_t kConsumableEffectTicksPerPass = 256;
// An action interaction ends this long after its built-in duration.
inline constexpr std::uint64_t kInteractionEndSlackMs = 250;

// The built-in duration of a timed action interaction (eating, drinking, smoking), else 0.
std::uint32_t timed_interaction_duration_ms(std::uint8_t action);

// What the passes use of the other services. A hook left unset is a service this server does not
// run; its pass does nothing.
struct SessionUpkeepServices {
    std::uint32_t handshake_timeout_ms = 5000;  // security.handshakeTimeoutMs
    // security.maxPendingHandshakes, for the hello deadline while slots are short; 0: no deadline.
    std::uint32_t max_pending_handshakes = 0;
    const MovementContext* movement = nullptr;  // position-control time-outs
    // The consumable passes of a joined, eligible session (the consumable code keeps the use's
    // state and decides what is due). The upkeep leaves them out in a pass where no session has a
    // pending use (`consumable_state.pending.active`) or a kept effect (`effect_until_ms`), as
    // they would do nothing there.
    std::function<void(PlayerSession&, std::uint64_t now)> expire_consumable_use;
    std::function<void(PlayerSession&, std::uint64_t now, std::size_t max_effects)> run_consumable_effect_ticks;
    // The end notice of a timed interaction: to the players that see the sender, then to the
    // scripts.
    std::function<void(PlayerSession&, const Net::InteractionStatePacket&)> send_interaction_state;
    std::function<void(PlayerSession&, const Net::InteractionStatePacket&)> apply_interaction_state;
    // The player quit; unset: the session record is erased.
    std::function<std::uint32_t(ENetPeer*)> handle_player_quit;
    std::function<bool(std::uint32_t player_id)> is_disconnecting;
};

// Steps 3 to 6 of the upkeep, at `now` (the pass time).
void run_session_upkeep(PlayerSessionMap& sessions, const SessionUpkeepServices& services, std::uint64_t now);

// The end notice of a session's timed action interaction when it is due at `now`, else false.
bool end_timed_interaction(PlayerSession& session, const SessionUpkeepServices& services, std::uint64_t now);

// Quits and resets every joined player silent for 30000 ms whose disconnection is not queued.
void time_out_silent_clients(PlayerSessionMap& sessions, const SessionUpkeepServices& services, std::uint64_t now);

}  // namespace QELMP::Server
