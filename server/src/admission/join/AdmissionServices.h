#pragma once
// What admission and the end of a session reach: the objects that keep per-player state, the
// senders, and the counts that report the joined players. The entry point builds one record for
// the whole run; every reference stays valid until the run ends. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <enet/enet.h>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/PendingWorldItemDropTable.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class ClientEventSink;
class DoorDeliveryTables;
class MagicReplication;
class MechanismStore;
class NameplateOverrideRegistry;
class NameplateStateRegistry;
class NativeFeatureSenders;
class OfficialListingService;
class PlayerSessionMap;
struct PlayerSession;
class RangedReplication;
class ResourceHttpServer;
class TrafficGuard;
class VoiceRelay;
class WorldDoorStore;
class WorldEnvironmentClock;
struct HttpServerConfig;
struct WorldObjectStates;

// The ENet peer of every joined player, by player id.
using PlayerPeerIndex = std::unordered_map<std::uint32_t, ENetPeer*>;

// Raises a server event with its arguments in every running resource.
using ServerEventTrigger = std::function<void(const std::string& event, const ScriptValueList& arguments)>;

struct AdmissionServices {
    ENetHost& host;
    PlayerSessionMap& sessions;
    PlayerPeerIndex& peers;
    TrafficGuard& traffic;
    OfficialListingService& listing;
    ResourceHttpServer& http;
    const HttpServerConfig& http_config;  // its port and mode go into the catalog announcement
    MagicReplication& magic;
    RangedReplication& ranged;
    std::uint32_t max_players;   // the maximum player count the join acceptance tells clients
    MechanismStore& mechanisms;  // its tag goes into the join acceptance
    CustomKeys::Catalog& custom_keys;
    const WorldDoorStore& doors;
    DoorDeliveryTables& door_delivery;
    NameplateOverrideRegistry& nameplate_overrides;
    NameplateStateRegistry& nameplate_states;
    NativeFeatureSenders& native_features;
    const WorldEnvironmentClock& world_clock;
    VoiceRelay& voice;
    std::unordered_set<std::uint32_t>& talking_players;
    const WorldObjectStates& world_objects;
    const PendingWorldItemDropTable& pending_drops;
    ClientEventSink& client_events;
    // The item-stat profile flag: set once a change gave a ring or amulet protection values.
    const bool& item_stat_profiles;

    // The ids of the live dropped items. Unset: the world holds none.
    std::function<std::vector<std::uint64_t>()> live_drop_ids = {};
    // Whether any item type of the item catalog carries a stat profile. Unset: none does.
    std::function<bool()> item_stat_profiles_in_use = {};
    // The stats document of every item type that carries a stat profile. Unset: there are none.
    std::function<std::vector<std::string>()> item_type_stats_documents = {};
    // Item codes a new character holds once each; only the test build's settings fill it.
    std::vector<std::string> starting_items = {};
    // The quit's release of the player's mechanism claims and world object requests (player id,
    // now), once the player left the mechanism store. Unset: nothing to release.
    std::function<void(std::uint32_t player, std::uint64_t now_ms)> release_mechanism_claims = {};
    // The quit's release of the native feature tables (player id, now). Unset: none are kept.
    std::function<void(std::uint32_t player, std::uint64_t now_ms)> release_native_features = {};
    // The quit of a player with a consumable use pending. Unset: uses are not kept.
    std::function<void(PlayerSession&)> release_consumable_use = {};
    // "onPlayerJoin" and "onPlayerQuit". Unset: no resource hears them.
    ServerEventTrigger trigger_server_event = {};
    // Run after "onPlayerQuit": the scripts' runtimes forget the player. Unset: nothing to forget.
    std::function<void(std::uint32_t player)> forget_script_player = {};
    // The quit's removal of the player's ranged actor, whose results it sends (player id, now).
    // Unset: the record is dropped and nobody is told.
    std::function<void(std::uint32_t player, std::uint64_t now_ms)> remove_ranged_actor = {};
    // Steady clock in whole milliseconds. Unset: std::chrono::steady_clock.
    std::function<std::uint64_t()> clock = {};
};

std::uint64_t admission_now(const AdmissionServices& services);

// The number of joined sessions, handed to the official listing and the HTTP health report.
void report_player_counts(AdmissionServices& services);

}  // namespace QELMP::Server
