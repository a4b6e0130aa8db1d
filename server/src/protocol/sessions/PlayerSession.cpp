/*
 * Implements rate limits (a fixed window and a token bucket), the starting images of replicated
 * state, and the map from ENet peers to sessions. Sessions live in nodes_; index_ finds them by
 * peer, and slots_ is a shortcut by the peer's incoming id, so adding or removing a session must
 * keep the three in step. The peer's data word carries the player id, and a null word keeps the
 * peer out of broadcasts.
 */
#include "protocol/sessions/PlayerSession.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace QELMP::Server {

void RateWindow::restart_if_due(std::uint64_t now, std::uint64_t length_ms) {
    // A start in the future (now - start wraps around) restarts the window as well.
    if (start_ms == 0 || now - start_ms >= length_ms) {
        start_ms = now;
        count = 0;
    }
}

// A refused call is not counted. With a limit of 3, the fourth call in a window fails, and calls
// pass again once length_ms has gone by since the window's start.
bool RateWindow::take(std::uint64_t now, std::uint64_t length_ms, std::uint32_t limit) {
    restart_if_due(now, length_ms);
    if (count >= limit) return false;
    ++count;
    return true;
}

void EventBudget::refill(std::uint64_t now, const EventRate& rate) {
    const std::uint64_t full = static_cast<std::uint64_t>(rate.burst) * 1000;
    if (refilled_ms == 0 || now < refilled_ms) {
        // A new bucket is full; a clock that went back refills nothing.
        if (refilled_ms == 0) milli_tokens = full;
        refilled_ms = now;
        return;
    }
    // The cap keeps the product below small after a long idle time, yet still allows a full refill
    // when rate.events is at least 1. With 2 events per 1000 ms, 250 ms add 500 thousandths, half
    // a token.
    const std::uint64_t elapsed = std::min<std::uint64_t>(now - refilled_ms, rate.window_ms * (rate.burst + 1));
    milli_tokens =
        std::min(full, milli_tokens + elapsed * rate.events * 1000 / std::max<std::uint64_t>(1, rate.window_ms));
    refilled_ms = now;
}

bool EventBudget::take(std::uint64_t now, const EventRate& rate) {
    refill(now, rate);
    if (milli_tokens >= 1000) {
        milli_tokens -= 1000;
        return true;
    }
    if (refused == 0) first_refused_ms = now;
    // Stops at the maximum: a wrap to 0 would make the next refusal overwrite first_refused_ms.
    if (refused < std::numeric_limits<std::uint32_t>::max()) ++refused;
    last_refused_ms = now;
    return false;
}

// Charges a token if a whole one is there; otherwise it takes nothing and records no refusal.
void EventBudget::spend(std::uint64_t now, const EventRate& rate) {
    refill(now, rate);
    if (milli_tokens >= 1000) milli_tokens -= 1000;
}

StateImages::StateImages() {
    for (std::size_t offset = 24; offset <= 26; ++offset) customization.bytes[offset] = 0xFF;
    life_state.set(Net::PlayerLifeStatePacket::state, kLifeAlive);
    life_state.set(Net::PlayerLifeStatePacket::cause, 4);  // cause: alive
    action_state.set(Net::ActionStatePacket::action_kind, 1);
    interaction.set(Net::InteractionStatePacket::play_rate, 1.0f);
    attack_interaction.set(Net::InteractionStatePacket::play_rate, 1.0f);
    sequence_report.set(Net::ClientSequenceReportPacket::damage_factor, 1.0f);  // body scale
    progression.set(Net::ProgressionSnapshotPacket::catalog, 6);
}

void PlayerSession::move_assign(PlayerSession&& other) {
    if (this == &other) return;
    *this = std::move(other);
    // Resets what the move left behind in the source; without the self-check above, this would
    // wipe the session itself. Both sessions have changed, so both are marked afterwards.
    other = PlayerSession{};
    mark_pose();
    other.mark_pose();
    mark_weapon_mode();
    other.mark_weapon_mode();
}

void PlayerSessionMap::file_slot(const ENetPeer* peer, iterator node) {
    if (peer == nullptr || peer->incomingPeerID > ENET_PROTOCOL_MAXIMUM_PEER_ID) return;
    if (slots_.size() <= peer->incomingPeerID) slots_.resize(peer->incomingPeerID + 1u);
    PeerSlot& slot = slots_[peer->incomingPeerID];
    // The first peer keeps the slot; another with the same incoming id is found through index_
    // instead.
    if (slot.peer == nullptr) slot = {peer, node};
}

void PlayerSessionMap::clear_slot(const ENetPeer* peer) {
    if (peer == nullptr || peer->incomingPeerID >= slots_.size()) return;
    PeerSlot& slot = slots_[peer->incomingPeerID];
    if (slot.peer == peer) slot = {};
}

PlayerSession& PlayerSessionMap::find_or_create(ENetPeer* peer) {
    if (PlayerSession* found = find(peer)) return *found;
    auto node = nodes_.emplace(nodes_.end());
    node->peer = peer;
    upkeep_watch_.note_due();  // its handshake
    pose_marks_->adopt(*node);
    index_.emplace(peer, node);
    file_slot(peer, node);
    return *node;
}

PlayerSession* PlayerSessionMap::find(const ENetPeer* peer) {
    return const_cast<PlayerSession*>(std::as_const(*this).find(peer));
}

const PlayerSession* PlayerSessionMap::find(const ENetPeer* peer) const {
    if (peer != nullptr && peer->incomingPeerID < slots_.size()) {
        const PeerSlot& slot = slots_[peer->incomingPeerID];
        // The slot counts only if it holds this very peer; otherwise index_ decides.
        if (slot.peer == peer) return &*slot.node;
    }
    auto found = index_.find(peer);
    return found == index_.end() ? nullptr : &*found->second;
}

PlayerSession* PlayerSessionMap::find_by_player_id(std::uint32_t player_id) {
    for (PlayerSession& session : nodes_) {
        if (session.player_id == player_id) return &session;
    }
    return nullptr;
}

bool PlayerSessionMap::erase(const ENetPeer* peer) {
    auto found = index_.find(peer);
    if (found == index_.end()) return false;
    // Needs the session alive, so it precedes the removal from nodes_. The index entry goes last
    // because it holds the iterator that removal uses.
    pose_marks_->forget(*found->second);
    clear_slot(peer);
    nodes_.erase(found->second);
    index_.erase(found);
    return true;
}

std::size_t PlayerSessionMap::count_joined() const {
    std::size_t count = 0;
    for (const PlayerSession& session : nodes_) count += session.joined ? 1 : 0;
    return count;
}

std::size_t PlayerSessionMap::count_pending() const { return nodes_.size() - count_joined(); }

std::uint32_t peer_player_id(const ENetPeer* peer) {
    if (peer == nullptr) return 0;
    // The id is the pointer's own value, not something it points to, so id 0 reads as a null data
    // word.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(peer->data));
}

void set_peer_player_id(ENetPeer* peer, std::uint32_t player_id) {
    if (peer == nullptr) return;
    peer->data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(player_id));
}

bool is_broadcast_eligible(const ENetPeer* peer) {
    return peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED && peer->data != nullptr;
}

bool is_broadcast_eligible(const PlayerSession& session) {
    return session.joined && is_broadcast_eligible(session.peer);
}

std::string peer_address_text(const ENetPeer* peer) {
    if (peer == nullptr) return "unknown";
    char text[64] = {};
    if (enet_address_get_host_ip(&peer->address, text, sizeof text) != 0) return "unknown";
    return text;
}

std::uint32_t erase_session_of_peer(PlayerSessionMap& sessions, ENetPeer* peer) {
    std::uint32_t id = 0;
    // The id is read before the erase, which ends the session's life; a session that never joined
    // yields 0.
    if (const PlayerSession* session = sessions.find(peer); session != nullptr && session->joined) {
        id = session->player_id;
    }
    sessions.erase(peer);
    if (peer != nullptr) peer->data = nullptr;
    return id;
}

}  // namespace QELMP::Server
