#pragma once
// The voice relay: its own ENet host that admits players' voice clients with one-time tickets
// and forwards each talker's Opus frames, unchanged but for the speaker id, to the players who
// can hear that talker. It owns every player's voice state. No thread and no lock: the main
// loop creates it, starts it, services it once per pass and stops it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/config/ServerConfig.h"
#include "protocol/packets/records/VoiceRecords.h"
#include "protocol/voice/VoicePackets.h"

namespace QELMP::Server {

// Where a player stands, for the proximity hearing rule.
struct VoicePosition {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::uint32_t dimension = 0;
};

class VoiceRelay {
public:
    // Whether a player is still a joined, connected game player allowed to use voice.
    using PlayerKnownCheck = std::function<bool(std::uint32_t player_id)>;
    using PositionProvider = std::function<std::optional<VoicePosition>(std::uint32_t player_id)>;
    // Called after every change of a voice state.
    using VoiceStateSink = std::function<void(const Net::PlayerVoiceStatePacket& state)>;

    VoiceRelay(const VoiceConfig& config, std::int64_t max_players);
    ~VoiceRelay();
    VoiceRelay(const VoiceRelay&) = delete;
    VoiceRelay& operator=(const VoiceRelay&) = delete;

    void set_player_known_check(PlayerKnownCheck check);
    void set_position_provider(PositionProvider provider);
    void set_voice_state_sink(VoiceStateSink sink);

    // Opens the host; false (after a line on standard error) when the bind address does not
    // resolve or the port cannot be bound. True without a host when voice is disabled.
    bool start();
    // A one-time ticket for an admitted player. `game_address_host` is the IPv4 address of the
    // player's game connection as ENet stores it (ENetAddress::host): the ticket is honoured
    // only from that address, since it travels in clear. Nothing for player 0, when the relay
    // is disabled or not started, or when the random source fails.
    std::optional<Net::VoiceTicketPacket> issue_ticket(std::uint32_t player_id, std::uint32_t game_address_host,
                                                       std::uint64_t now);
    // One pass: player check, host events, ticket expiry, idle connections, talking end, flush.
    void service(std::uint64_t now);
    // Forgets a player who quit or failed the player check: ticket, voice connection and state.
    void remove_player(std::uint32_t player_id, std::uint64_t now);

    // A client's type 56 packet (its player id already matched to the sender): takes the enabled
    // and push-to-talk bits and the gain only. Answers the new state.
    Net::PlayerVoiceStatePacket apply_client_voice_state(std::uint32_t player_id,
                                                         const Net::PlayerVoiceStatePacket& packet, std::uint64_t now);
    // A script's request in the layout of the state packet. Answers the new state.
    Net::PlayerVoiceStatePacket apply_script_voice_state(std::uint32_t player_id,
                                                         const Net::PlayerVoiceStatePacket& request, std::uint64_t now);
    std::optional<Net::PlayerVoiceStatePacket> find_voice_state(std::uint32_t player_id) const;
    std::vector<Net::PlayerVoiceStatePacket> voice_state_list() const;

    // Disconnects every voice peer, destroys the host and clears the tables; nothing without a
    // host. Safe to call again.
    void stop();

    bool started() const;
    // Whether any voice peer is connected.
    bool has_connected_peers() const;
    // The host's UDP socket, for the main loop's idle wait; -1 while not started.
    int socket_descriptor() const;
    // The UDP port the host is bound to (the configured one, or the one the system chose for
    // port 0); 0 while not started.
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

bool start_voice_relay(VoiceRelay& relay);
std::optional<Net::VoiceTicketPacket> issue_voice_ticket(VoiceRelay& relay, std::uint32_t player_id,
                                                         std::uint32_t game_address_host, std::uint64_t now);
void service_voice_relay(VoiceRelay& relay, std::uint64_t now);

}  // namespace QELMP::Server
