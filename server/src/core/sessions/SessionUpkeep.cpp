/*
 * Ends or advances whatever has run out of time in the player sessions during one main-loop pass.
 * run_session_upkeep first asks the session map's watch whether anything may be due, then scans
 * the sessions once into a DuePasses and runs the passes that the scan flagged: consumables, then
 * time-outs, then silent clients. The scan's result goes back into the watch, so the next quiet
 * pass can return at once. All deadlines are compared with the one `now` that the caller passes
 * in.
 */
#include "core/sessions/SessionUpkeep.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "admission/handshake/AdmissionHandshake.h"
#include "admission/handshake/PendingSlots.h"
#include "core/foundation/Log.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/players/PositionControl.h"

namespace QELMP::Server {

namespace {

constexpr std::uint8_t kInteractionKindAction = 9;
constexpr std::uint8_t kInteractionRunning = 20;
constexpr std::uint8_t kInteractionEnded = 21;
constexpr std::uint8_t kInteractionFlagBit3 = 0x08;

constexpr std::uint8_t kActionGeneric = 1;
constexpr std::uint8_t kActionEating = 4;
constexpr std::uint8_t kActionDrinking = 5;
constexpr std::uint8_t kActionSmoking = 6;

// Which of the passes can act on some session at `now`. Each flag holds whenever its pass would
// do anything, so a pass left out does nothing; a pass that runs walks every session as before.
// The consumable use expiry answers the player and may run scripts, so after it the later
// passes run whenever it does.
struct DuePasses {
    bool consumable_use = false;
    bool effect_ticks = false;
    bool time_outs = false;
    bool silent_clients = false;
    // Counted during the scan, so run_time_outs can judge the shortage of handshake slots without
    // another walk.
    std::size_t pending = 0;  // sessions not joined
    std::uint64_t silence_due_ms =
        std::numeric_limits<std::uint64_t>::max();  // the earliest a joined session reaches the client time-out

    // Leaves out silent_clients, because the watch receives that deadline separately as
    // silence_due_ms.
    bool any() const { return consumable_use || effect_ticks || time_outs; }
};

DuePasses find_due_passes(const PlayerSessionMap& sessions, std::uint64_t now) {
    DuePasses due;
    for (const PlayerSession& session : sessions) {
        due.consumable_use |= session.consumable_state.pending.active;
        due.effect_ticks |= session.consumable_state.effect_until_ms != 0;
        if (!session.joined) {
            due.time_outs = true;
            ++due.pending;
            continue;
        }
        // A kept interaction of any kind sets the flag; whether it is a timed one that has run out
        // is decided later by end_timed_interaction.
        due.time_outs |= !session.position_commands.empty() || session.state_images.has_interaction ||
                         session.script_event_budget.refused != 0;
        if (session.last_packet_ms == 0) continue;
        // A last packet at 10000 makes the session due at 40000, and the comparison includes that
        // very millisecond. A session whose last_packet_ms is 0 has no silence deadline.
        const std::uint64_t silence_due = session.last_packet_ms + kClientTimeoutMs;
        due.silent_clients |= now >= silence_due;
        due.silence_due_ms = std::min(due.silence_due_ms, silence_due);
    }
    due.effect_ticks |= due.consumable_use;
    due.time_outs |= due.consumable_use;
    return due;
}

// An unset hook counts as no disconnection under way.
bool disconnecting(const SessionUpkeepServices& services, std::uint32_t player_id) {
    return services.is_disconnecting && services.is_disconnecting(player_id);
}

// The hooks run while the map is being walked, so they must not remove sessions from it.
// Eligibility is tested again in the second walk, since an expiry hook may have changed a session
// by then.
void run_consumable_passes(PlayerSessionMap& sessions, const SessionUpkeepServices& services, std::uint64_t now,
                           const DuePasses& due) {
    if (due.consumable_use && services.expire_consumable_use) {
        for (PlayerSession& session : sessions) {
            if (is_broadcast_eligible(session)) services.expire_consumable_use(session, now);
        }
    }
    if (due.effect_ticks && services.run_consumable_effect_ticks) {
        for (PlayerSession& session : sessions) {
            if (is_broadcast_eligible(session)) {
                services.run_consumable_effect_ticks(session, now, kConsumableEffectTicksPerPass);
            }
        }
    }
}

void run_time_outs(PlayerSessionMap& sessions, const SessionUpkeepServices& services, std::uint64_t now,
                   std::size_t pending) {
    // A limit of 0 turns the shortage off, and the test for 0 comes first so that
    // pending_slots_short is not asked with it.
    const bool slots_short = services.max_pending_handshakes != 0 &&
                             pending_slots_short(pending, services.max_pending_handshakes);
    for (PlayerSession& session : sessions) {
        if (!session.joined) {
            // A session that the hello deadline has dealt with skips the ordinary handshake
            // time-out, so it is not handled twice in one pass.
            if (hello_deadline(session, now, slots_short)) continue;
            handshake_timeouts(session, now, services.handshake_timeout_ms);
            continue;
        }
        report_refused_events(session, now);
        // A position control time-out ends this session's turn; its interaction is left alone in
        // this pass.
        if (services.movement != nullptr && position_control_timed_out(*services.movement, session, now)) continue;
        end_timed_interaction(session, services, now);
    }
}

}  // namespace

// The 0 for other actions doubles as the mark of an untimed action, which end_timed_interaction
// refuses to end.
std::uint32_t timed_interaction_duration_ms(std::uint8_t action) {
    switch (action) {
        case kActionEating: return 3033;
        case kActionDrinking: return 2167;
        case kActionSmoking: return 4333;
        default: return 0;
    }
}

bool end_timed_interaction(PlayerSession& session, const SessionUpkeepServices& services, std::uint64_t now) {
    StateImages& images = session.state_images;
    if (!images.has_interaction) return false;
    const Net::InteractionStatePacket& kept = images.interaction;
    std::uint8_t action = kept.get(Net::InteractionStatePacket::action_code);
    // An action code of 0 is read as the generic action, which has no built-in duration and so is
    // not ended here.
    if (action == 0) action = kActionGeneric;
    const std::uint32_t duration = timed_interaction_duration_ms(action);
    const std::uint64_t started = kept.get(Net::InteractionStatePacket::start_time_ms);
    if (kept.get(Net::InteractionStatePacket::kind) != kInteractionKindAction ||
        kept.get(Net::InteractionStatePacket::state) != kInteractionRunning || duration == 0 || started == 0) {
        return false;
    }
    // Eating that started at 10000 is due at 10000 + 3033 + 250 = 13283; at 13282 this still
    // returns false.
    if (now < started + duration + kInteractionEndSlackMs) return false;

    // Works on a copy, so the hooks get the ended state while the kept image is not altered by
    // these writes.
    Net::InteractionStatePacket notice = kept;
    notice.set(Net::InteractionStatePacket::state, kInteractionEnded);
    // The complement is taken as an int, so the mask clears bit 3 alone and the upper byte of the
    // 16-bit flags survives.
    notice.set(Net::InteractionStatePacket::flags,
               static_cast<std::uint16_t>(notice.get(Net::InteractionStatePacket::flags) & ~kInteractionFlagBit3));
    notice.set(Net::InteractionStatePacket::duration_ms, duration);
    if (services.send_interaction_state) services.send_interaction_state(session, notice);
    if (services.apply_interaction_state) services.apply_interaction_state(session, notice);
    // Cleared after both hooks, so the interaction is not ended a second time on the next pass,
    // even when neither hook is set.
    images.has_interaction = false;
    return true;
}

void time_out_silent_clients(PlayerSessionMap& sessions, const SessionUpkeepServices& services, std::uint64_t now) {
    // Collected first: the quit removes sessions from the map being walked.
    std::vector<ENetPeer*> silent;
    for (const PlayerSession& session : sessions) {
        if (!session.joined || session.last_packet_ms == 0 || disconnecting(services, session.player_id)) continue;
        if (now >= session.last_packet_ms + kClientTimeoutMs) silent.push_back(session.peer);
    }
    for (ENetPeer* peer : silent) {
        // Looked up again, because an earlier quit in this loop may already have removed the
        // session.
        const PlayerSession* session = sessions.find(peer);
        if (session == nullptr) continue;
        // The id and the age are read before the quit, which can erase the record that `session`
        // points to.
        const std::uint32_t player_id = session->player_id;
        const std::uint64_t age = now > session->last_packet_ms ? now - session->last_packet_ms : 0;
        if (services.handle_player_quit) {
            services.handle_player_quit(peer);
        } else {
            erase_session_of_peer(sessions, peer);
        }
        // enet_peer_reset raises no disconnect event, so the session has to be ended above, before
        // the reset.
        if (peer != nullptr) enet_peer_reset(peer);
        log_to_stdout("CLIENT_TIMEOUT player=%u packetAgeMs=%llu peer=%p\n", player_id,
                      static_cast<unsigned long long>(age), static_cast<void*>(peer));
    }
}

void run_session_upkeep(PlayerSessionMap& sessions, const SessionUpkeepServices& services, std::uint64_t now) {
    // Most passes have nothing due: the watch then spares the scan, and the scan of plain session
    // fields stands for the four walks, each of which would reach the peer or a hook for every
    // session. The scan is recorded before the passes run, so what their hooks note stays noted.
    UpkeepWatch& watch = sessions.upkeep_watch();
    if (!watch.may_be_due(now)) return;
    const DuePasses due = find_due_passes(sessions, now);
    watch.scanned(due.any(), due.silence_due_ms);
    run_consumable_passes(sessions, services, now, due);
    if (due.time_outs) run_time_outs(sessions, services, now, due.pending);
    if (due.silent_clients) time_out_silent_clients(sessions, services, now);
}

}  // namespace QELMP::Server
