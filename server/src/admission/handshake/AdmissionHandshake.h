#pragma once
// The admission handshake of pending sessions: the client hello is answered with a device
// challenge, the device proof is checked (key, join password, name, capacity, local and global
// bans) and a proven client is handed to admission. Every refusal is one reject and a graceful
// disconnect. Main thread only, inside the game host's event handling.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <enet/enet.h>

#include "admission/handshake/DeviceIdentity.h"
#include "core/foundation/Clock.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class BanList;
class OfficialListingService;
class PacketHandlerTable;

// How long a device challenge may stay unanswered at least; a longer security.handshakeTimeoutMs
// lengthens it to match (device_proof_deadline_ms).
inline constexpr std::uint64_t kDeviceChallengeLifetimeMs = 10000;
// Clients at this feature level or below cannot take item-stat profiles.
inline constexpr std::uint32_t kLastFeatureLevelWithoutItemStats = 8;

// What the handshake knows of the server, fixed for the run.
struct HandshakeSettings {
    std::string server_id;                             // the public server id
    std::optional<JoinPasswordKey> join_password_key;  // set when the server has a join password
    std::uint64_t max_players = 500;                   // the effective maximum player count
    std::uint32_t handshake_timeout_ms = 5000;         // security.handshakeTimeoutMs
};

// Ends a joined session whose device joined again on another connection (`newcomer`, proven and
// cleared, admitted right after): the old one's quit runs now, once.
using EndReplacedSession = std::function<void(PlayerSession& replaced, const PlayerSession& newcomer)>;

// Takes a client that passed every check of the handshake: admission proper starts here.
using AdmitPlayer =
    std::function<void(ENetPeer* peer, PlayerSession& session, const std::string& name, const std::string& serial)>;

struct HandshakeServices {
    const BanList& bans;
    const OfficialListingService& listing;  // global bans; admission fails closed while not current
    AdmitPlayer admit_player;
    // Whether any item type of the item catalog carries a stat profile. Unset: none does.
    std::function<bool()> item_stat_profiles_in_use;
    UnixMsClock unix_clock = unix_time_ms;
    // Unset: a second join of a joined device is refused like any taken name.
    EndReplacedSession end_replaced_session;
};

class AdmissionHandshake {
public:
    // Throws std::invalid_argument without an admit_player hand-off.
    AdmissionHandshake(PlayerSessionMap& sessions, HandshakeSettings settings, HandshakeServices services);

    // Registers the hello and device proof handlers with the receive path.
    void install(PacketHandlerTable& path);

    // A 129-byte type 1 packet of a session that is not joined.
    void on_client_hello(ENetPeer* peer, PlayerSession& session, const Net::ClientHelloPacket& packet,
                         std::uint64_t now);
    // A 111-byte type 59 packet of a session that is not joined.
    void on_device_proof(ENetPeer* peer, PlayerSession& session, const Net::DeviceProofPacket& packet,
                         std::uint64_t now);

    // The handshake time-outs of every pending session (see handshake_timeouts).
    void apply_handshake_timeouts(std::uint64_t now);

    const HandshakeSettings& settings() const { return settings_; }

private:
    // The refusal of a proven client, if one applies: reason and message.
    // `replaced` is the joined session of the same device that this join takes over, if any: its
    // name and its place do not count against the newcomer.
    std::optional<std::pair<Net::RejectReason, std::string>> admission_refusal(const PlayerSession& session,
                                                                               const PlayerSession* replaced) const;
    // The joined session whose client serial is the proven device's, when a takeover may happen.
    PlayerSession* joined_session_of_device(const PlayerSession& session);

    PlayerSessionMap& sessions_;
    HandshakeSettings settings_;
    HandshakeServices services_;
};

// How long a device challenge may stay unanswered: 10000 ms, or `handshake_timeout_ms` when that is
// longer, so that a server that gives slow links more time to join gives the proof the same.
std::uint64_t device_proof_deadline_ms(std::uint32_t handshake_timeout_ms);

// The two handshake time-outs of one session that is not joined, in order; each fires at most
// once. The device challenge unanswered for longer than device_proof_deadline_ms, else the
// handshake not finished within `handshake_timeout_ms` of connecting. True when a reject was sent.
bool handshake_timeouts(PlayerSession& session, std::uint64_t now, std::uint32_t handshake_timeout_ms);

// Copies the 84-byte challenge into an ENet packet, reliable on channel 1.
void send_device_challenge(ENetPeer* peer, const Net::DeviceChallengePacket& packet);

// Whether a joined session already carries the name, comparing ASCII letters without case.
// `except` (if any) is not counted.
bool is_player_name_taken(const PlayerSessionMap& sessions, const std::string& name,
                          const PlayerSession* except = nullptr);

}  // namespace QELMP::Server
