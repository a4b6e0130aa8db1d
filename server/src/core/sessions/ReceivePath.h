#pragma once
// What the main loop does with the game host's connect, disconnect and receive events: pending
// sessions are created and ended here, and every received packet is judged, checked (header,
// version, type, exact length), gated and handed to the handler registered for its type.
//
// The services this path consults (traffic guard, player quit, disconnection queue, handshake,
// gameplay handlers) plug in through the hooks and handler setters below; the owner installs
// them. A hook that is not installed means its service is absent from this server, and the
// path behaves as the server does without that service (see each hook).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <enet/enet.h>

#include "admission/traffic/TrafficVerdict.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/records/WorldObjectRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/MechanismStore.h"

namespace QELMP::Server {

struct ServerConfig;

struct ReceiveHooks {
    // Traffic guard. Unset: every connection and packet is allowed, and an invalid packet is
    // only dropped.
    std::function<TrafficVerdict(std::uint32_t address, ENetPeer* peer, bool joined, std::size_t length,
                                 std::uint64_t now, PlayerSession* session)>
        judge_packet;
    std::function<TrafficVerdict(std::uint32_t address, ENetPeer* peer, std::uint64_t now, bool oversized)>
        record_invalid_packet;
    std::function<TrafficVerdict(std::uint32_t address, ENetPeer* peer, std::uint64_t now)> admit_connection;

    // The player quit: the one place a session ends. Returns the id of the joined player that
    // quit, or 0. Unset: the session record is erased and the peer's user data cleared.
    std::function<std::uint32_t(ENetPeer* peer)> handle_player_quit;

    // Whether the player's disconnection is queued or under way. Unset: none is.
    std::function<bool(std::uint32_t player_id)> is_disconnecting;

    // Steady clock in whole milliseconds. Unset: std::chrono::steady_clock.
    std::function<std::uint64_t()> clock;
};

// Settings the connect event applies, taken from the configuration.
struct ConnectSettings {
    std::uint32_t max_pending_handshakes = 128;
    std::uint32_t peer_timeout_limit = 0;  // 0: ENet's default for the value
    std::uint32_t peer_timeout_minimum_ms = 0;
    std::uint32_t peer_timeout_maximum_ms = 0;

    static ConnectSettings from_config(const ServerConfig& config);
};

// The packet handlers of every subsystem are registered through the table it implements.
class ReceivePath final : public PacketHandlerTable {
public:
    ReceivePath(PlayerSessionMap& sessions, const ConnectSettings& settings);
    ~ReceivePath();
    ReceivePath(const ReceivePath&) = delete;
    ReceivePath& operator=(const ReceivePath&) = delete;

    ReceiveHooks& hooks();

    bool set_handler(std::uint8_t type, PacketHandler handler) override;
    void set_hello_handler(PacketHandler handler) override;
    void set_device_proof_handler(PacketHandler handler) override;
    void set_name_change(std::function<bool(PlayerSession&, std::string_view name)> change,
                         std::function<void(ENetPeer*, PlayerSession&)> resend) override;
    void set_mechanism_handler(
        std::function<bool(const Net::MechanismRequestPacket&, std::uint64_t now, const MechanismRequester&)> handler)
        override;
    // Type 39: the world clock's current revision, which bounds the revisions a client may
    // acknowledge. Unset: there is no world clock and no acknowledgement is kept.
    void set_world_revision_source(std::function<std::uint32_t()> source);
    // The item catalog every new session points to (not owned).
    void set_item_types(const ItemTypeRegistry* item_types);

    // ENet connect event: creates the pending session, or resets the peer silently when too
    // many handshakes are pending or the traffic guard refuses the connection.
    PlayerSession* on_peer_connect(ENetPeer* peer);
    // ENet disconnect (or time-out) event: the player quit and its "DISCONNECT..." line.
    void on_peer_disconnect(const ENetEvent& event);
    // ENet receive event: dispatches the packet and destroys it, whatever the outcome.
    void dispatch_game_packet(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet);
    // The same for bytes the caller keeps.
    void dispatch(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> bytes);

    std::uint32_t handle_player_quit(ENetPeer* peer);
    // Disconnect and block: the player quit, then an immediate peer reset. Others: nothing.
    void apply_traffic_verdict(TrafficVerdict verdict, ENetPeer* peer);

    // The id the next connecting peer will get.
    std::uint32_t next_player_id() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
