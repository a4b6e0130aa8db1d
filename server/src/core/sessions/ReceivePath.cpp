/*
 * Takes ENet connects, disconnects and packets and turns them into session changes and handler
 * calls. A connect makes a pending session with a provisional id; its packets may only be the
 * hello or the device proof until the session is marked joined, after which they go to built-in
 * handling or to a table of handlers by type. Each packet is first judged by the traffic hook,
 * then checked for header, version and length, and a bad verdict removes the session and resets
 * the peer. Hooks and handlers are optional and are set from outside, with fallbacks where one is
 * missing.
 */
#include "core/sessions/ReceivePath.h"

#include <array>
#include <cstring>
#include <utility>

#include "admission/handshake/AdmissionRefusal.h"
#include "admission/handshake/PendingSlots.h"
#include "core/config/ServerConfig.h"
#include "core/foundation/Log.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/PacketTypes.h"
#include "protocol/packets/Sequence.h"
#include "protocol/packets/records/EnvironmentRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/packets/records/VoiceRecords.h"

namespace QELMP::Server {

namespace {

constexpr std::uint8_t kTypeHello = Net::ClientHelloPacket::kType;
constexpr std::uint8_t kTypeMovement = Net::PlayerMovementPacket::kType;
constexpr std::uint8_t kTypePlayerName = Net::PlayerNamePacket::kType;
constexpr std::uint8_t kTypeEnvironmentAck = Net::WorldEnvironmentAckPacket::kType;
constexpr std::uint8_t kTypeVoiceState = Net::PlayerVoiceStatePacket::kType;
constexpr std::uint8_t kTypeDeviceProof = Net::DeviceProofPacket::kType;
constexpr std::uint8_t kTypeMechanismRequest = Net::MechanismRequestPacket::kType;

// Once this many lines are written, requests are still handled but no longer logged.
constexpr std::uint32_t kMechanismLogLimit = 4096;
constexpr std::uint64_t kMechanismSnapshotMaxAgeMs = 2000;
// Valid weather ids are 0 to 42.
constexpr std::uint8_t kWeatherCount = 43;
constexpr std::uint16_t kMinutesPerDay = 1440;

constexpr std::string_view kVersionMismatch = "Client and server protocol versions do not match.";
constexpr std::string_view kHelloRequired = "Client hello is required before gameplay packets.";
constexpr std::string_view kProofRequired = "Device identity proof is required before gameplay packets.";
constexpr std::string_view kHandshakeDone = "Device identity handshake was already completed.";

// `value` when non-zero, else ENet's own default for it.
std::uint32_t or_default(std::uint32_t value, std::uint32_t fallback) { return value != 0 ? value : fallback; }

// The challenge is tested first, so a session with both flags set is reported at the later stage.
const char* disconnect_stage(const PlayerSession& session) {
    if (session.challenge_outstanding) return "challenge";
    if (session.hello_accepted) return "hello";
    return "connected";
}

}  // namespace

// Zero time-outs are copied as they are; on_peer_connect swaps them for ENet's defaults.
ConnectSettings ConnectSettings::from_config(const ServerConfig& config) {
    ConnectSettings settings;
    settings.max_pending_handshakes = config.security.maxPendingHandshakes;
    settings.peer_timeout_limit = config.peerTimeoutLimit;
    settings.peer_timeout_minimum_ms = config.peerTimeoutMinimumMs;
    settings.peer_timeout_maximum_ms = config.peerTimeoutMaximumMs;
    return settings;
}

// The state behind ReceivePath. The session map is held by reference, so it must outlive this
// object.
struct ReceivePath::Impl {
    PlayerSessionMap& sessions;
    ConnectSettings settings;
    ReceiveHooks hooks;
    // Indexed directly by packet type, hence one slot more than the highest type number. An empty
    // slot means packets of that type are ignored once the player has joined.
    std::array<PacketHandler, Net::kHighestClientPacketType + 1> handlers;
    PacketHandler hello;
    PacketHandler device_proof;
    std::function<bool(PlayerSession&, std::string_view)> change_name;
    std::function<void(ENetPeer*, PlayerSession&)> resend_name;
    std::function<bool(const Net::MechanismRequestPacket&, std::uint64_t, const MechanismRequester&)> mechanism;
    std::function<std::uint32_t()> world_revision;
    const ItemTypeRegistry* item_types = nullptr;
    std::uint32_t connection_counter = 1;  // player ids are never reused within a run
    std::uint32_t mechanism_log_lines = 0;

    Impl(PlayerSessionMap& map, const ConnectSettings& connect) : sessions(map), settings(connect) {}

    std::uint64_t now() const { return hooks.clock ? hooks.clock() : steady_now_ms(); }

    // Without a hook every packet is allowed. A peer without a session is judged as not joined.
    TrafficVerdict judge(std::uint32_t address, ENetPeer* peer, std::size_t length, std::uint64_t now,
                         PlayerSession* session) const {
        if (!hooks.judge_packet) return TrafficVerdict::Allow;
        return hooks.judge_packet(address, peer, session != nullptr && session->joined, length, now, session);
    }

    // Without a hook the answer is Drop: the packet is lost but the peer stays connected.
    TrafficVerdict record_invalid(std::uint32_t address, ENetPeer* peer, std::uint64_t now) const {
        if (!hooks.record_invalid_packet) return TrafficVerdict::Drop;
        return hooks.record_invalid_packet(address, peer, now, false);
    }

    // Removes the peer's session through the hook, or straight from the map when none is set.
    // on_peer_disconnect reads a result of 0 as no player having left.
    std::uint32_t quit(ENetPeer* peer) {
        if (hooks.handle_player_quit) return hooks.handle_player_quit(peer);
        return erase_session_of_peer(sessions, peer);
    }

    // Acts only on Disconnect and Block. The session goes first, because enet_peer_reset raises no
    // disconnect event that would clean it up later. Afterwards any reference to that session is
    // dead, so callers must return at once.
    void apply_verdict(TrafficVerdict verdict, ENetPeer* peer) {
        if (verdict != TrafficVerdict::Disconnect && verdict != TrafficVerdict::Block) return;
        quit(peer);
        enet_peer_reset(peer);
    }

    // Reports the packet and carries out the answer, which may remove the session and reset the
    // peer. Callers return right after it.
    void invalid_packet(ENetPeer* peer, std::uint32_t address, std::uint64_t now) {
        apply_verdict(record_invalid(address, peer, now), peer);
    }

    void dispatch(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> bytes);
    void dispatch_pending(const PacketContext& context, std::uint8_t type);
    void dispatch_joined(const PacketContext& context, std::uint8_t type, std::uint32_t address);
    void player_name(const PacketContext& context);
    void environment_ack(const PacketContext& context);
    void mechanism_request(const PacketContext& context);
};

// Runs the checks from cheapest to most specific and stops at the first failure. The order
// matters: nothing is read from the bytes until their size covers the header, and no handler runs
// until the length fits the type.
void ReceivePath::Impl::dispatch(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> bytes) {
    PlayerSession* session = sessions.find(peer);
    // A peer reset by an earlier verdict is no longer in the connected state, so packets handed in
    // for it afterwards end here.
    if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) return;
    if (session != nullptr && hooks.is_disconnecting && hooks.is_disconnecting(session->player_id)) return;

    const std::uint64_t now_ms = now();
    const std::uint32_t address = peer->address.host;
    // Judged before any look at the content, so malformed packets count as traffic too. A packet
    // too short for a header is reported as invalid only when the first verdict was Allow; a
    // packet already refused is not reported a second time.
    TrafficVerdict verdict = judge(address, peer, bytes.size(), now_ms, session);
    if (verdict == TrafficVerdict::Allow && bytes.size() < Net::kPacketHeaderSize) {
        verdict = record_invalid(address, peer, now_ms);
    }
    if (verdict == TrafficVerdict::Disconnect || verdict == TrafficVerdict::Block) {
        apply_verdict(verdict, peer);
        return;
    }
    // The size is tested again because the invalid-packet hook may itself answer Allow for a short
    // packet, and the header read below needs all its bytes.
    if (verdict != TrafficVerdict::Allow || bytes.size() < Net::kPacketHeaderSize) return;

    const Net::PacketHeader header = Net::PacketHeader::read(bytes.data());
    if (header.magic != Net::kPacketMagic) return invalid_packet(peer, address, now_ms);
    // Tested before the length, since another protocol version may use other packet sizes. A
    // mismatch is answered with a reason instead of being reported as an invalid packet.
    if (header.version != Net::kProtocolVersion) {
        // An old client is the commonest "cannot join": a pending one's refusal is logged.
        if (session != nullptr && !session->joined) {
            refuse_admission(*session, peer, Net::RejectReason::ClientIncompatible, kVersionMismatch);
        } else {
            send_reject(peer, static_cast<std::uint8_t>(Net::RejectReason::ClientIncompatible), kVersionMismatch);
        }
        return;
    }
    if (!Net::client_packet_length_ok(header.type, bytes.size())) return invalid_packet(peer, address, now_ms);

    // Only a packet that passed the header, version, type and length checks keeps a session
    // alive: junk traffic must not hold off the client time-out.
    if (session == nullptr) return;
    session->last_packet_ms = now_ms;

    // The context only borrows the session and the bytes. dispatch_game_packet destroys the packet
    // as soon as dispatch returns, so a handler that needs the bytes later must copy them.
    const PacketContext context{peer, *session, channel, now_ms, bytes};
    if (!session->joined) return dispatch_pending(context, header.type);
    dispatch_joined(context, header.type, address);
}

// Before joining, any type other than the hello and the device proof refuses the admission. The
// text given depends on how far the handshake got: the proof is asked for once a challenge is
// outstanding, the hello before that.
void ReceivePath::Impl::dispatch_pending(const PacketContext& context, std::uint8_t type) {
    if (type == kTypeHello) {
        if (hello) hello(context);
        return;
    }
    if (type == kTypeDeviceProof) {
        if (device_proof) device_proof(context);
        return;
    }
    refuse_admission(context.session, context.peer, Net::RejectReason::HandshakeFailed,
                     context.session.challenge_outstanding ? kProofRequired : kHelloRequired);
}

// The filters come before both the built-in cases and the handler table, so a registered handler
// can rely on them: nothing from the transition drop set while a change is pending, no outdated
// movement, no handshake packets, and no alive-only types from a player who is not alive.
void ReceivePath::Impl::dispatch_joined(const PacketContext& context, std::uint8_t type, std::uint32_t address) {
    PlayerSession& session = context.session;
    if (session.dimension_transition_pending && Net::in_dimension_transition_drop_set(type)) return;
    // After a dimension change only snapshots newer than the acknowledged sequence count, by the
    // same wrap-around order as the movement intake.
    if (type == kTypeMovement && session.dimension_revision != 0 &&
        !sequence_is_newer(Net::PlayerMovementPacket::read(context.bytes.data(), Net::PlayerMovementPacket::sequence),
                           session.dimension_ack_sequence)) {
        return;
    }
    // A repeated handshake packet gets a reject, but the session is left as it is.
    if (type == kTypeHello || type == kTypeDeviceProof) {
        send_reject(context.peer, static_cast<std::uint8_t>(Net::RejectReason::HandshakeFailed), kHandshakeDone);
        return;
    }
    if (Net::is_alive_only_type(type) && session.life_state() != kLifeAlive) return;

    switch (type) {
        case kTypePlayerName: return player_name(context);
        case kTypeEnvironmentAck: return environment_ack(context);
        case kTypeMechanismRequest: return mechanism_request(context);
        case kTypeVoiceState:
            // A voice state names its player; naming another one is a forged packet.
            if (Net::PlayerVoiceStatePacket::read(context.bytes.data(), Net::PlayerVoiceStatePacket::player_id) !=
                session.player_id)
                return invalid_packet(context.peer, address, context.now_ms);
            // Unlike the three types above, a voice state that passes goes on to its registered
            // handler.
            break;
        default: break;
    }
    // The index is not tested here; it relies on dispatch having turned away unknown types with
    // its type and length check.
    if (const PacketHandler& handler = handlers[type]) handler(context);
}

void ReceivePath::Impl::player_name(const PacketContext& context) {
    if (!change_name) return;
    const std::span<const std::uint8_t> field =
        Net::PlayerNamePacket::span_of(context.bytes.data(), Net::PlayerNamePacket::name);
    // The name ends at the first zero byte or at the end of the field, so a name filling the whole
    // field needs no terminator. The bytes 'A', 'b', 0 give a length of 2.
    std::size_t length = 0;
    while (length < field.size() && field[length] != 0) ++length;
    // A view into the packet, valid only during the call to change_name.
    const std::string_view requested(reinterpret_cast<const char*>(field.data()), length);
    if (change_name(context.session, requested)) return;
    // After a refusal the resend callback gets its chance to put the client's name right again.
    if (resend_name) resend_name(context.peer, context.session);
    log_to_stdout("PLAYER_NAME_REJECTED player=%u\n", context.session.player_id);
}

// Stores the client's latest plausible confirmation of the world environment in its session. An
// implausible one is dropped without a report, and the earlier confirmation stays.
void ReceivePath::Impl::environment_ack(const PacketContext& context) {
    const auto ack = Net::record_from<Net::WorldEnvironmentAckPacket>(context.bytes);
    const std::uint32_t player_id = ack.get(Net::WorldEnvironmentAckPacket::player_id);
    const std::uint32_t revision = ack.get(Net::WorldEnvironmentAckPacket::revision);
    const std::uint8_t weather = ack.get(Net::WorldEnvironmentAckPacket::weather_id);
    const std::uint8_t small_value = ack.get(Net::WorldEnvironmentAckPacket::confirmation_flags);
    const std::uint16_t minute = ack.get(Net::WorldEnvironmentAckPacket::minute_of_day);
    // Without a revision source this is 0, and then no acknowledgement can pass, because a
    // revision must be at least 1 and at most the current one.
    const std::uint32_t current = world_revision ? world_revision() : 0;
    // With a current revision of 5, revisions 1 to 5 pass while 0 and 6 are dropped. The minute
    // must lie within 0 to 1439 and the small value within 0 to 7.
    if (player_id != context.session.player_id || revision == 0 || revision > current || weather >= kWeatherCount ||
        small_value >= 8 || minute >= kMinutesPerDay) {
        return;
    }
    EnvironmentAck& kept = context.session.environment_ack;
    kept.valid = true;
    kept.revision = revision;
    kept.client_value = ack.get(Net::WorldEnvironmentAckPacket::client_stamp);
    kept.received_ms = context.now_ms;
    kept.weather = weather;
    kept.small_value = small_value;
    kept.minute_of_day = minute;
}

// Passes the request on together with what the server itself knows of the sender: id, last
// position and whether the player may operate anything now. A request with may_operate false still
// reaches the callback, which decides the outcome.
void ReceivePath::Impl::mechanism_request(const PacketContext& context) {
    if (!mechanism) return;
    const PlayerSession& session = context.session;
    const auto request = Net::record_from<Net::MechanismRequestPacket>(context.bytes);
    MechanismRequester requester;
    requester.player_id = session.player_id;
    // The snapshot must not lie in the future: the times are unsigned, and the subtraction after
    // this test would wrap to a huge age. At time 10000 a snapshot from 8000 is just fresh enough,
    // one from 7999 is too old.
    requester.may_operate = session.has_snapshot && session.snapshot_ms <= context.now_ms &&
                            context.now_ms - session.snapshot_ms <= kMechanismSnapshotMaxAgeMs &&
                            session.position_commands.empty() && session.life_state() == kLifeAlive;
    // Filled in even when there is no fresh snapshot, so the position means something only
    // together with may_operate.
    requester.x = session.snapshot.get(Net::PlayerMovementPacket::x);
    requester.y = session.snapshot.get(Net::PlayerMovementPacket::y);
    requester.z = session.snapshot.get(Net::PlayerMovementPacket::z);
    const bool accepted = mechanism(request, context.now_ms, requester);
    if (mechanism_log_lines >= kMechanismLogLimit) return;
    ++mechanism_log_lines;
    log_to_stdout("[mechanism-sync] player=%u object=%016llx revision=%llu step=%u busy=%u accepted=%d\n",
                  requester.player_id,
                  static_cast<unsigned long long>(request.get(Net::MechanismRequestPacket::object_id)),
                  static_cast<unsigned long long>(request.get(Net::MechanismRequestPacket::seen_revision)),
                  static_cast<unsigned>(request.get(Net::MechanismRequestPacket::to_state)),
                  static_cast<unsigned>(request.get(Net::MechanismRequestPacket::operation)), accepted ? 1 : 0);
}

ReceivePath::ReceivePath(PlayerSessionMap& sessions, const ConnectSettings& settings)
    : impl_(std::make_unique<Impl>(sessions, settings)) {}

ReceivePath::~ReceivePath() = default;

// Gives out the live hooks, so a change takes effect from the next packet or connect on.
ReceiveHooks& ReceivePath::hooks() { return impl_->hooks; }

// Registers or replaces the handler for a joined player's packets of this type. It refuses the
// types that dispatch_joined deals with itself, as their handlers would never be called. The voice
// state is not among them, because it reaches the table after its id check.
bool ReceivePath::set_handler(std::uint8_t type, PacketHandler handler) {
    if (type == kTypeHello || type == kTypeDeviceProof || type == kTypePlayerName || type == kTypeEnvironmentAck ||
        type == kTypeMechanismRequest) {
        return false;
    }
    const Net::PacketTypeInfo* info = Net::packet_type_info(type);
    // This range test also protects the array write below.
    if (info == nullptr || !info->from_client || type > Net::kHighestClientPacketType) return false;
    impl_->handlers[type] = std::move(handler);
    return true;
}

void ReceivePath::set_hello_handler(PacketHandler handler) { impl_->hello = std::move(handler); }

void ReceivePath::set_device_proof_handler(PacketHandler handler) { impl_->device_proof = std::move(handler); }

// Without a change callback name packets are ignored; the resend callback may be left empty.
void ReceivePath::set_name_change(std::function<bool(PlayerSession&, std::string_view)> change,
                                  std::function<void(ENetPeer*, PlayerSession&)> resend) {
    impl_->change_name = std::move(change);
    impl_->resend_name = std::move(resend);
}

void ReceivePath::set_mechanism_handler(
    std::function<bool(const Net::MechanismRequestPacket&, std::uint64_t, const MechanismRequester&)> handler) {
    impl_->mechanism = std::move(handler);
}

void ReceivePath::set_world_revision_source(std::function<std::uint32_t()> source) {
    impl_->world_revision = std::move(source);
}

// The registry is not owned and must outlive the sessions that point to it. Only sessions made by
// later connects receive it.
void ReceivePath::set_item_types(const ItemTypeRegistry* item_types) { impl_->item_types = item_types; }

// Returns the new pending session, or null when the connection was refused. The slot limit is
// tested first, so the admission hook is not asked about a connection that has no slot anyway.
PlayerSession* ReceivePath::on_peer_connect(ENetPeer* peer) {
    if (peer == nullptr) return nullptr;
    Impl& s = *impl_;
    const std::uint64_t now = s.now();
    if (!pending_slot_available(s.sessions, peer->address.host, s.settings.max_pending_handshakes)) {
        // ENet leaves the application's data pointer alone on a reset, so it is cleared by hand
        // before the slot can be used again.
        peer->data = nullptr;
        enet_peer_reset(peer);
        return nullptr;
    }
    if (s.hooks.admit_connection && s.hooks.admit_connection(peer->address.host, peer, now) != TrafficVerdict::Allow) {
        peer->data = nullptr;
        enet_peer_reset(peer);
        return nullptr;
    }
    enet_peer_timeout(peer, or_default(s.settings.peer_timeout_limit, ENET_PEER_TIMEOUT_LIMIT),
                      or_default(s.settings.peer_timeout_minimum_ms, ENET_PEER_TIMEOUT_MINIMUM),
                      or_default(s.settings.peer_timeout_maximum_ms, ENET_PEER_TIMEOUT_MAXIMUM));
    Net::keep_throttle_open(peer);

    // Filled in completely before it is moved into the map entry, so an entry already kept for
    // this peer takes on the fresh values too.
    PlayerSession prepared;
    prepared.peer = peer;
    prepared.item_types = s.item_types;
    prepared.player_id = s.connection_counter;
    prepared.name = "Player" + std::to_string(prepared.player_id);
    prepared.address_text = peer_address_text(peer);
    prepared.handshake_started_ms = now;
    // Counts the connect as activity; with 0 here the client would look silent since the clock's
    // start.
    prepared.last_packet_ms = now;
    prepared.joined = false;

    PlayerSession& session = s.sessions.find_or_create(peer);
    session.move_assign(std::move(prepared));
    // The peer itself carries id 0 for now, as the session's id is still provisional.
    set_peer_player_id(peer, 0);
    log_to_stdout("CONNECT_PENDING provisional=%u address=%s peer=%p event=connect\n", session.player_id,
                  session.address_text.c_str(), static_cast<void*>(peer));
    // Moved on only after success, so a refused connection uses up no id: if the first is accepted
    // as 1 and the next refused, the one after gets 2.
    ++s.connection_counter;
    return &session;
}

// Removes the session and logs the end in one of three forms: a player who left, a handshake
// broken off, or a peer without either. Only the first is counted in the metrics.
void ReceivePath::on_peer_disconnect(const ENetEvent& event) {
    ENetPeer* peer = event.peer;
    bool pending = false;
    std::uint32_t provisional = 0;
    std::string address;
    const char* stage = "connected";
    // Copied out before quit below, which erases the session these values live in.
    if (const PlayerSession* session = impl_->sessions.find(peer); session != nullptr && !session->joined) {
        pending = true;
        provisional = session->player_id;
        address = session->address_text;
        stage = disconnect_stage(*session);
    }
    const std::uint32_t id = impl_->quit(peer);
    // ENet releases that report time-outs apart use event type 4.
    const char* kind = static_cast<int>(event.type) == 4 ? "timeout" : "disconnect";
    const void* handle = static_cast<const void*>(peer);
    if (id != 0) {
        Metrics::figures().players.record_disconnect(static_cast<int>(event.type) == 4, event.data);
        log_to_stdout("DISCONNECT player=%u peer=%p event=%s data=%u\n", id, handle, kind, event.data);
    } else if (pending) {
        log_to_stdout("DISCONNECT_PENDING provisional=%u address=%s stage=%s peer=%p event=%s data=%u\n", provisional,
                      address.c_str(), stage, handle, kind, event.data);
    } else {
        log_to_stdout("DISCONNECT_UNKNOWN peer=%p event=%s data=%u\n", handle, kind, event.data);
    }
}

// Takes ownership of the packet and destroys it after dispatch, whatever the checks decided.
void ReceivePath::dispatch_game_packet(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
    if (packet == nullptr) return;
    impl_->dispatch(peer, channel, std::span<const std::uint8_t>(packet->data, packet->dataLength));
    enet_packet_destroy(packet);
}

// For bytes the caller owns; nothing is freed here.
void ReceivePath::dispatch(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> bytes) {
    impl_->dispatch(peer, channel, bytes);
}

// Runs the quit hook when one is set, so that hook must not call this method, or the two would
// call each other without end.
std::uint32_t ReceivePath::handle_player_quit(ENetPeer* peer) { return impl_->quit(peer); }

void ReceivePath::apply_traffic_verdict(TrafficVerdict verdict, ENetPeer* peer) { impl_->apply_verdict(verdict, peer); }

// The id the next accepted connection will get; asking does not reserve it.
std::uint32_t ReceivePath::next_player_id() const { return impl_->connection_counter; }

}  // namespace QELMP::Server
