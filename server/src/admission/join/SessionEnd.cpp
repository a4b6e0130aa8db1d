/*
 * Ends sessions in two steps that may be several loop passes apart. A request records a reason and
 * message and marks the id; the flush later sends the reject but leaves the session record in
 * place. The record goes when the peer quits: a joined player's state is first released in the
 * shared services while the record can still be looked up, then the record is erased and the
 * remaining sessions are told. The marked id outlives the queue entry, so a player counts as
 * leaving between the reject and the quit.
 */
#include "admission/join/SessionEnd.h"

#include "admission/listing/OfficialListingService.h"
#include "admission/traffic/TrafficGuard.h"
#include "core/foundation/Log.h"
#include "protocol/combat/MagicResults.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/players/Nameplates.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/voice/VoiceRelay.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "world/magic/MagicReplication.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

namespace {

constexpr std::uint8_t kReasonBanned = static_cast<std::uint8_t>(Net::RejectReason::Banned);
constexpr const char* kGloballyBanned = "This player is globally banned from QEL:MP.";

// A peer that ENet is already disconnecting is in another state and counts as not connected.
bool is_connected(const ENetPeer* peer) { return peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED; }

void print_final_state(const PlayerSession& session, std::uint64_t now) {
    const Net::PlayerMovementPacket& snapshot = session.snapshot;
    // A snapshot stamped later than now gives age 0, because the unsigned difference would wrap:
    // now 990 and snapshot 1000 must not print a number near 2^64.
    const std::uint64_t age = session.snapshot_ms <= now ? now - session.snapshot_ms : 0;
    log_to_stdout("[lifecycle] onPlayerQuit final state player=%u sequence=%u position=(%.3f,%.3f,%.3f) yaw=%.3f "
                  "snapshotAgeMs=%llu\n",
                  session.player_id, session.movement_sequence,
                  static_cast<double>(snapshot.get(Net::PlayerMovementPacket::x)),
                  static_cast<double>(snapshot.get(Net::PlayerMovementPacket::y)),
                  static_cast<double>(snapshot.get(Net::PlayerMovementPacket::z)),
                  static_cast<double>(snapshot.get(Net::PlayerMovementPacket::yaw)),
                  static_cast<unsigned long long>(age));
}

}  // namespace

bool SessionEnd::disconnect_player(std::uint32_t player_id, std::uint8_t reason, const std::string& message) {
    const PlayerSession* session = services_.sessions.find_by_player_id(player_id);
    if (session == nullptr || session->peer == nullptr || !session->joined || !is_connected(session->peer)) {
        return false;
    }
    // A second ban does not replace the first, so the earlier ban's message is the one sent. The
    // result is true whether the new request was stored or the existing entry kept.
    if (auto queued = pending_.find(player_id); queued != pending_.end()) {
        if (reason == kReasonBanned && queued->second.reason != kReasonBanned) queued->second = {reason, message};
    } else {
        pending_.emplace(player_id, PendingDisconnect{reason, message});
    }
    disconnecting_players_.insert(player_id);
    return true;
}

std::size_t SessionEnd::disconnect_globally_banned(const OfficialListingService& listing, std::uint64_t unix_seconds) {
    std::size_t queued = 0;
    for (const PlayerSession& session : services_.sessions) {
        if (!session.joined || !is_connected(session.peer)) continue;
        const GlobalBanCheck match =
            listing.check_global_ban(session.client_serial, session.address_text, unix_seconds);
        if (!match.banned) continue;
        const std::string message = match.reason.empty() ? kGloballyBanned : "Globally banned: " + match.reason;
        // A player who was already queued is counted as well, since disconnect_player returns true
        // for them.
        if (disconnect_player(session.player_id, kReasonBanned, message)) ++queued;
    }
    return queued;
}

void SessionEnd::flush_pending_disconnects() {
    if (pending_.empty()) return;
    // The queue is emptied before the loop, so a request made while rejects go out lands in the
    // fresh map. It cannot disturb this iteration and waits for the next flush.
    PendingDisconnectMap taken;
    taken.swap(pending_);
    const std::uint64_t now = admission_now(services_);
    for (const auto& [player_id, entry] : taken) {
        const PlayerSession* session = services_.sessions.find_by_player_id(player_id);
        if (session == nullptr || session->peer == nullptr || !session->joined) {
            // No reject can be sent here. The id is dropped now because a quit clears it just for
            // sessions that are still joined.
            disconnecting_players_.erase(player_id);
            continue;
        }
        // Voice ends with the reject instead of waiting for the quit; release_player repeats both
        // removals later.
        services_.voice.remove_player(player_id, now);
        services_.talking_players.erase(player_id);
        // The id stays in the disconnecting set until the player's quit.
        if (is_connected(session->peer)) send_reject(session->peer, entry.reason, entry.message);
    }
    Net::flush_host(&services_.host);
}

std::uint32_t SessionEnd::handle_player_quit(ENetPeer* peer) {
    const std::uint64_t now = admission_now(services_);
    // Done before the session lookup, so a peer that has no session is released too.
    services_.traffic.release_peer(peer, now);
    PlayerSession* session = services_.sessions.find(peer);
    if (session == nullptr) {
        if (peer != nullptr) peer->data = nullptr;
        return 0;
    }
    // Copied before the record is destroyed. 0 means the session had not joined: nothing is
    // released or streamed out, but the record is still erased.
    const std::uint32_t id = session->joined ? session->player_id : 0;
    if (id != 0) release_player(*session, now);

    // By peer: the reference may not be used once the quit events have run.
    services_.sessions.erase(peer);
    // ENet reuses peer slots, so a pointer left here would carry over to the next connection in
    // this slot.
    if (peer != nullptr) peer->data = nullptr;
    // Runs after the erase, when the session table no longer holds the leaving player.
    report_player_counts(services_);
    if (id != 0) stream_out(id, now);
    return id;
}

void SessionEnd::release_player(PlayerSession& session, std::uint64_t now) {
    // Taken by value because everything after the quit event works with the id alone and no longer
    // touches the session reference. The hooks called directly in this method may be unset, and
    // then their step is skipped.
    const std::uint32_t id = session.player_id;
    // The player leaves the mechanism store, then its claims go back to the others; then custom
    // key and door delivery.
    services_.mechanisms.remove_player(id);
    if (services_.release_mechanism_claims) services_.release_mechanism_claims(id, now);
    services_.custom_keys.remove_player(id);
    services_.door_delivery.remove_player(id);
    // The mount lease is revoked, then the player leaves the native feature tables; a pending
    // consumable use is finalized or reported detached.
    if (services_.release_native_features) services_.release_native_features(id, now);
    if (services_.release_consumable_use) services_.release_consumable_use(session);

    // Set before the scripts run, so code reached from their handlers can see that this session is
    // ending.
    session.quitting = true;
    session.mark_weapon_mode();
    if (session.has_snapshot) print_final_state(session, now);
    // Raised before the removals below, so quit handlers still find the player's nameplate and
    // peer entries, and before the script side forgets the player.
    if (services_.trigger_server_event) services_.trigger_server_event("onPlayerQuit", {ScriptValue::from_integer(id)});
    if (services_.forget_script_player) services_.forget_script_player(id);

    disconnecting_players_.erase(id);
    services_.voice.remove_player(id, now);
    services_.talking_players.erase(id);
    services_.nameplate_states.erase(id);
    services_.nameplate_overrides.remove_player(id);
    services_.peers.erase(id);
    dispatch_magic_results(services_.sessions, services_.magic.remove_actor(id, now), services_.trigger_server_event);
    // The hook replaces the direct removal; the two do not both run.
    if (services_.remove_ranged_actor) {
        services_.remove_ranged_actor(id, now);
    } else {
        services_.ranged.remove_actor(id, now);
    }
}

void SessionEnd::stream_out(std::uint32_t player_id, std::uint64_t now) {
    stream_out_departing_player(services_.sessions, player_id, now);
}

}  // namespace QELMP::Server
