#pragma once
// Turns a client that passed the handshake into a joined player: refuses clients too old for
// the content this server uses, marks the session joined, resets the player to a fresh
// character, registers it with every service that keeps per-player state and sends it what it
// needs before it can play. Main thread only, inside the device proof handling.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <enet/enet.h>

#include "admission/join/AdmissionServices.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

inline constexpr std::string_view kNeedsCustomKeys = "This server uses custom keys. Please update your client.";
inline constexpr std::string_view kNeedsPlacedDoors = "This server uses placed doors. Please update your client.";
inline constexpr std::string_view kNeedsItemStatProfiles =
    "This server uses item-stat profiles. Please update your client.";
inline constexpr std::string_view kCustomItemHandshakeFailed = "Custom item handshake could not be initialized.";
inline constexpr std::string_view kAdmissionServerFull = "The server is full.";

// Resource whose client events carry the server's own documents and controls.
inline constexpr const char* kCoreResource = "core";

class PlayerAdmission {
public:
    explicit PlayerAdmission(AdmissionServices& services) : services_(services) {}

    // Called once per session after every handshake check passed. A refusal is a reject sent
    // from inside; the session then stays pending.
    void admit_player(ENetPeer* peer, PlayerSession& session, const std::string& name, const std::string& serial);
    // One resource catalog announcement (type 17) to the peer, reliable on channel 2.
    void announce_resource_catalog(ENetPeer* peer);

    // The message of the first capability the client's feature level lacks, if any.
    std::optional<std::string_view> capability_refusal(std::uint32_t client_feature_level) const;

private:
    void send_feature_offers(std::uint32_t player_id);
    void send_voice(ENetPeer* peer, const PlayerSession& session, std::uint64_t now);
    void send_names(ENetPeer* peer, const PlayerSession& session);
    void send_item_type_stats(std::uint32_t player_id);
    void fill_bootstrap_queues(PlayerSession& session, std::uint64_t now);

    AdmissionServices& services_;
};

// The state of a fresh character: empty inventory, no trinkets, armor or weapon, health 100,
// and the kept packet images rebuilt for the player at `now`.
void reset_fresh_character(PlayerSession& session, std::uint64_t now);

Net::ResourceCatalogAnnouncePacket build_resource_catalog_announcement(const std::string& revision,
                                                                       std::uint64_t document_size,
                                                                       const std::string& public_base_url,
                                                                       std::uint16_t http_port,
                                                                       const std::string& http_mode);

}  // namespace QELMP::Server
