/*
 * Takes a connecting client from its hello to the admission hand-off. The hello handler derives an
 * identity, stores it in the session beside a fresh challenge and sends that challenge. The proof
 * handler uses the challenge up, checks signature and password proof over one digest, then runs
 * the name, capacity and ban checks before it calls admit_player. The PlayerSession carries the
 * state between the two packets, so a proof is judged against stored values. Sessions that stall
 * are refused by a time-out pass, whose clock must be the one that stamps the packets.
 */
#include "admission/handshake/AdmissionHandshake.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "admission/bans/BanList.h"
#include "admission/handshake/AdmissionRefusal.h"
#include "admission/handshake/HandshakeFields.h"
#include "admission/listing/OfficialListingService.h"
#include "core/foundation/Metrics.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/players/PlayerNames.h"

namespace QELMP::Server {
namespace {

constexpr std::string_view kHelloAlreadyAccepted = "Client hello was already accepted.";
constexpr std::string_view kNeedsItemStats = "This server uses item-stat profiles. Please update your client.";
constexpr std::string_view kInvalidIdentity = "Invalid device identity.";
constexpr std::string_view kChallengeNotCreated = "Device identity challenge could not be created.";
constexpr std::string_view kProofRejected = "Device identity proof was rejected.";
constexpr std::string_view kWrongPassword = "The server password is incorrect.";
constexpr std::string_view kNameInUse = "This player name is already in use.";
constexpr std::string_view kServerFull = "The server is full.";
constexpr std::string_view kLocallyBanned = "This client serial is banned.";
constexpr std::string_view kGloballyBanned = "This player is globally banned from QEL:MP.";
constexpr std::string_view kAuthorizationUnavailable =
    "Authorization service is temporarily unavailable. Please retry shortly.";
constexpr std::string_view kProofTimedOut = "Device identity proof timed out.";
constexpr std::string_view kAuthenticationTimedOut = "Client authentication timed out.";

// Copies a packet field into an array of its own. The array length is the span's size used as a
// constant, so this compiles only for fields whose length is part of their type.
template <class Record, class Field>
auto field_at(const Record& record, Field field) {
    const auto bytes = record.span(field);
    std::array<std::uint8_t, bytes.size()> copy{};
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    return copy;
}

// What a hello claims, once every rule of the identity holds.
struct HelloIdentity {
    DeviceKey key{};
    std::string serial;
    std::string name;
};

// Returns nothing when any rule fails, without telling the caller which: reserved bytes zero, key
// format 1, a name that normalizes, and a claimed serial equal to the one computed from the key.
std::optional<HelloIdentity> hello_identity(const Net::ClientHelloPacket& packet) {
    HelloIdentity identity;
    identity.key = field_at(packet, Net::ClientHelloPacket::device_public_key);
    // Every part is derived before any is judged.
    const auto claimed =
        parse_client_serial(read_fixed_text33(field_at(packet, Net::ClientHelloPacket::client_serial)));
    // The serial is recomputed from the key, so a client cannot claim the serial of another key.
    // An all-zero key yields no serial and fails the test below.
    const auto derived = device_serial(identity.key);
    const auto name = normalize_player_name(read_fixed_text17(field_at(packet, Net::ClientHelloPacket::player_name)));
    const auto reserved = packet.span(Net::ClientHelloPacket::reserved);
    const bool reserved_zero = reserved[0] == 0 && reserved[1] == 0 && reserved[2] == 0;
    // The comparison of the two serials must stay last: it dereferences both optionals, which the
    // earlier operands have shown to be set.
    if (!reserved_zero || packet.get(Net::ClientHelloPacket::key_format) != 1 || !claimed || !derived || !name ||
        *claimed != *derived) {
        return std::nullopt;
    }
    identity.serial = *derived;
    identity.name = *name;
    return identity;
}

// Reads the nonce, challenge and issue time back from the session, so they must be stored there
// before this is called.
Net::DeviceChallengePacket challenge_packet(const PlayerSession& session, std::string_view server_id,
                                            bool has_password) {
    Net::DeviceChallengePacket packet;
    packet.set(Net::DeviceChallengePacket::nonce, session.challenge_nonce);
    packet.set(Net::DeviceChallengePacket::server_time_ms, session.challenge_issued_ms);
    // Bounded by the size of the field, so a long id cannot write past it into the rest of the
    // packet.
    std::memcpy(packet.span(Net::DeviceChallengePacket::server_id).data(), server_id.data(),
                std::min(server_id.size(), Net::DeviceChallengePacket::server_id.size));
    std::memcpy(packet.span(Net::DeviceChallengePacket::challenge).data(), session.challenge.data(),
                session.challenge.size());
    // Flag value 1 tells the client that a password proof is expected; with 0 its proof field has
    // to be all zero, see join_password_matches.
    packet.set(Net::DeviceChallengePacket::flags, has_password ? 1 : 0);
    return packet;
}

// Changes A to Z only and ignores the locale: 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'. Bytes of
// non-ASCII letters pass unchanged, so those still compare exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// A server without a password accepts only an all-zero proof. A client that sends a real proof to
// such a server is refused as having the wrong password.
bool join_password_matches(const std::optional<JoinPasswordKey>& key, const Sha256Digest& digest,
                           const JoinPasswordProof& received) {
    if (!key) return is_all_zero_32(received);
    return join_password_proof_matches(*key, digest, received);
}

}  // namespace

AdmissionHandshake::AdmissionHandshake(PlayerSessionMap& sessions, HandshakeSettings settings,
                                       HandshakeServices services)
    : sessions_(sessions), settings_(std::move(settings)), services_(std::move(services)) {
    // Checked once here because on_device_proof calls the hand-off without testing it.
    if (!services_.admit_player) throw std::invalid_argument("AdmissionHandshake requires an admission hand-off");
    // Covers a caller that passed an empty clock explicitly; admission_refusal calls it without a
    // test.
    if (!services_.unix_clock) services_.unix_clock = unix_time_ms;
}

// Both handlers capture this object, so it has to outlive every use of the table.
void AdmissionHandshake::install(PacketHandlerTable& path) {
    path.set_hello_handler(typed_handler<Net::ClientHelloPacket>(
        [this](const PacketContext& context, const Net::ClientHelloPacket& packet) {
            on_client_hello(context.peer, context.session, packet, context.now_ms);
        }));
    path.set_device_proof_handler(typed_handler<Net::DeviceProofPacket>(
        [this](const PacketContext& context, const Net::DeviceProofPacket& packet) {
            on_device_proof(context.peer, context.session, packet, context.now_ms);
        }));
}

void AdmissionHandshake::on_client_hello(ENetPeer* peer, PlayerSession& session, const Net::ClientHelloPacket& packet,
                                         std::uint64_t now) {
    if (session.hello_accepted)
        return refuse_admission(session, peer, Net::RejectReason::HandshakeFailed, kHelloAlreadyAccepted);
    // One hello per session, whatever becomes of this one.
    session.hello_accepted = true;

    session.client_feature_level = packet.get(Net::ClientHelloPacket::client_feature_level);
    // Level 8 is refused while profiles are in use and level 9 passes. An unset callback counts as
    // no profiles, so old clients are then let through.
    if (session.client_feature_level <= kLastFeatureLevelWithoutItemStats && services_.item_stat_profiles_in_use &&
        services_.item_stat_profiles_in_use()) {
        return refuse_admission(session, peer, Net::RejectReason::ClientIncompatible, kNeedsItemStats);
    }
    // An unacceptable name gets the same answer as a forged serial: nothing tells them apart.
    const std::optional<HelloIdentity> identity = hello_identity(packet);
    if (!identity) return refuse_admission(session, peer, Net::RejectReason::HandshakeFailed, kInvalidIdentity);

    const std::optional<DeviceChallenge> challenge = create_device_challenge();
    if (!challenge) return refuse_admission(session, peer, Net::RejectReason::HandshakeFailed, kChallengeNotCreated);

    // The session is filled only now that identity and challenge both exist. A refusal above
    // therefore leaves hello_name untouched, and the refusal log does not show a name that failed
    // its checks.
    session.hello_name = identity->name;
    session.device_serial = identity->serial;
    session.device_key = identity->key;
    session.challenge = challenge->challenge;
    session.challenge_nonce = challenge->nonce;
    // Starts the proof deadline. A stamp of 0 counts as no challenge issued, both in
    // on_device_proof and in handshake_timeouts.
    session.challenge_issued_ms = now;
    session.challenge_outstanding = true;
    const bool has_password = settings_.join_password_key.has_value();
    send_device_challenge(peer, challenge_packet(session, settings_.server_id, has_password));
}

void AdmissionHandshake::on_device_proof(ENetPeer* peer, PlayerSession& session, const Net::DeviceProofPacket& packet,
                                         std::uint64_t now) {
    // Besides ruling out the unset stamp 0, this keeps a stamp later than now away from the
    // unsigned subtraction below, which would wrap to a huge age.
    const bool issued = session.challenge_issued_ms >= 1 && session.challenge_issued_ms <= now;
    const bool outstanding = session.challenge_outstanding && issued;
    // A challenge answers one proof only, whatever the outcome.
    session.challenge_outstanding = false;
    if (!outstanding) return refuse_admission(session, peer, Net::RejectReason::HandshakeFailed, kProofRejected);

    const std::uint64_t nonce = packet.get(Net::DeviceProofPacket::nonce);
    // The limit itself still passes: with a time-out of 5000 the deadline is 10000, so a proof
    // 10000 ms after the challenge is checked and one after 10001 ms is refused.
    if (nonce != session.challenge_nonce ||
        now - session.challenge_issued_ms > device_proof_deadline_ms(settings_.handshake_timeout_ms)) {
        return refuse_admission(session, peer, Net::RejectReason::HandshakeFailed, kProofRejected);
    }
    // Built from what the session and the settings hold, not from the proof packet. A signature
    // made for another challenge, key, server id or name gives a different digest and fails.
    const Sha256Digest digest = device_proof_digest(Net::kProtocolVersion, session.challenge_nonce, session.challenge,
                                                    session.device_key, session.device_serial, settings_.server_id,
                                                    session.hello_name);
    if (!verify_device_identity_proof(session.device_key, digest,
                                      field_at(packet, Net::DeviceProofPacket::signature))) {
        return refuse_admission(session, peer, Net::RejectReason::HandshakeFailed, kProofRejected);
    }
    // Comes after the signature check, so only a client that holds the device key learns whether
    // its password was right. The password proof covers the same digest, which ties it to this
    // challenge too.
    if (!join_password_matches(settings_.join_password_key, digest,
                               field_at(packet, Net::DeviceProofPacket::password_proof))) {
        return refuse_admission(session, peer, Net::RejectReason::WrongPassword, kWrongPassword);
    }
    // Found before the refusal checks because they must leave the old session's name and place out
    // of account. It is ended only after they pass, so a refused newcomer does not cost the player
    // a running session.
    PlayerSession* replaced = joined_session_of_device(session);
    if (const auto refusal = admission_refusal(session, replaced))
        return refuse_admission(session, peer, refusal->first, refusal->second);
    // A device that proved itself again (a new address or port after a NAT rebinding, a client
    // restarted) is the same player: its old session would otherwise hold the name until its
    // time-out, with nobody behind it.
    if (replaced != nullptr) services_.end_replaced_session(*replaced, session);
    services_.admit_player(peer, session, session.hello_name, session.device_serial);
}

// Without the callback no takeover happens, and the old session's name and place count as usual.
// An empty serial is turned away because it would match a joined session whose own serial is
// empty.
PlayerSession* AdmissionHandshake::joined_session_of_device(const PlayerSession& session) {
    if (!services_.end_replaced_session || session.device_serial.empty()) return nullptr;
    for (PlayerSession& other : sessions_) {
        // Sessions already quitting are passed over, so their end is not requested a second time.
        if (&other != &session && other.joined && !other.quitting && other.client_serial == session.device_serial)
            return &other;
    }
    return nullptr;
}

// The order of the checks decides which answer a client gets when several apply: name, capacity,
// local ban, global ban, then the state of the global list. A banned player whose name is taken
// hears about the name.
std::optional<std::pair<Net::RejectReason, std::string>> AdmissionHandshake::admission_refusal(
    const PlayerSession& session, const PlayerSession* replaced) const {
    // Everything is read before the first refusal is chosen.
    const std::uint64_t unix_ms = services_.unix_clock();
    // The global list is asked in whole seconds, rounded down (12999 ms becomes 12), while the
    // local list takes milliseconds.
    const std::uint64_t unix_seconds = unix_ms / 1000;
    const GlobalBanCheck global =
        services_.listing.check_global_ban(session.device_serial, session.address_text, unix_seconds);
    const bool global_current = services_.listing.global_bans_current(unix_seconds);
    const bool name_taken = is_player_name_taken(sessions_, session.hello_name, replaced);
    const std::optional<BanEntry> local = services_.bans.find_active(session.device_serial, unix_ms);

    using Reason = Net::RejectReason;
    if (name_taken) return std::pair{Reason::HandshakeFailed, std::string(kNameInUse)};
    // A takeover frees its own place. With a maximum of 500 and 500 joined, a returning device
    // counts 500 - 1 = 499 and gets in, while a new one is refused. The subtraction cannot go
    // below zero, since replaced is itself a joined session.
    if (sessions_.count_joined() - (replaced != nullptr ? 1 : 0) >= settings_.max_players) {
        return std::pair{Reason::ServerFull, std::string(kServerFull)};
    }
    if (local) {
        return std::pair{Reason::Banned,
                         local->reason.empty() ? std::string(kLocallyBanned) : "Banned: " + local->reason};
    }
    // Tested before the list's currency, so a ban the service reports is answered as a ban even
    // when the list is out of date.
    if (global.banned) {
        return std::pair{Reason::Banned,
                         global.reason.empty() ? std::string(kGloballyBanned) : "Globally banned: " + global.reason};
    }
    // Without a current global ban list nobody can be cleared, so nobody is admitted.
    if (!global_current) return std::pair{Reason::HandshakeFailed, std::string(kAuthorizationUnavailable)};
    return std::nullopt;
}

void AdmissionHandshake::apply_handshake_timeouts(std::uint64_t now) {
    for (PlayerSession& session : sessions_) {
        if (!session.joined) handshake_timeouts(session, now, settings_.handshake_timeout_ms);
    }
}

bool handshake_timeouts(PlayerSession& session, std::uint64_t now, std::uint32_t handshake_timeout_ms) {
    // The pass above already skips joined sessions; this repeats the rule for callers that come
    // here directly.
    if (session.joined) return false;
    const std::uint64_t issued = session.challenge_issued_ms;
    // Uses the same strict comparison as on_device_proof, so a proof arriving exactly at the
    // deadline is not timed out here first.
    if (session.challenge_outstanding && issued >= 1 && issued <= now &&
        now - issued > device_proof_deadline_ms(handshake_timeout_ms)) {
        refuse_admission(session, session.peer, Net::RejectReason::HandshakeFailed, kProofTimedOut);
        // Dropping the challenge makes on_device_proof turn away a late proof. Clearing the start
        // time as well keeps the second time-out from sending another reject to the same session.
        session.challenge_outstanding = false;
        session.handshake_started_ms = 0;
        return true;
    }
    // A start of 0 means this time-out is not armed. Unlike the challenge limit it fires at the
    // exact moment: started at 1000 with 5000 allowed, it fires at 6000.
    if (session.handshake_started_ms != 0 && now >= session.handshake_started_ms + handshake_timeout_ms) {
        refuse_admission(session, session.peer, Net::RejectReason::HandshakeFailed, kAuthenticationTimedOut);
        // Marks the time-out as spent; otherwise each later pass would reject the session again
        // for as long as it stays in the map.
        session.handshake_started_ms = 0;
        return true;
    }
    return false;
}

void send_device_challenge(ENetPeer* peer, const Net::DeviceChallengePacket& packet) {
    Net::send_reliable(peer, packet);
}

std::uint64_t device_proof_deadline_ms(std::uint32_t handshake_timeout_ms) {
    // One limit for both the proof check and the time-out pass, so they cannot disagree: 5000
    // gives 10000, 15000 gives 15000.
    return std::max<std::uint64_t>(kDeviceChallengeLifetimeMs, handshake_timeout_ms);
}

// Pending sessions do not reserve a name. Two clients may both get a challenge as "Ann" and "ANN";
// whichever proves itself after the other has joined is refused.
bool is_player_name_taken(const PlayerSessionMap& sessions, const std::string& name, const PlayerSession* except) {
    for (const PlayerSession& session : sessions) {
        if (&session != except && session.joined && equal_ignoring_ascii_case(session.name, name)) return true;
    }
    return false;
}

}  // namespace QELMP::Server
