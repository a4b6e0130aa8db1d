/*
 * The constructor seeds the ban cache, starts the listing service, gathers the members into one
 * AdmissionServices and builds admission and session end on it, then hooks traffic guard, session
 * end and handshake into the receive path. The host has no loop of its own: clients made here
 * drive it while they wait. Script events and forgotten players are recorded in vectors instead of
 * reaching a script runtime. Members are built in the order of their declaration, which the
 * constructor depends on.
 */
#pragma once
// A game host on 127.0.0.1 whose receive path runs the real handshake, admission and session
// end, over the same services the server wires together (voice off, HTTP server not started).
// Lets a test reach into the server side: queue disconnections, set the state that later
// features fill in (snapshots, streaming), and read what the services hold.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AdmissionTestSupport.h"
#include "admission/bans/BanList.h"
#include "admission/handshake/AdmissionHandshake.h"
#include "admission/join/PlayerAdmission.h"
#include "admission/join/SessionEnd.h"
#include "admission/listing/OfficialListingService.h"
#include "admission/listing/ServerIdentity.h"
#include "admission/traffic/TrafficGuard.h"
#include "core/config/ServerConfig.h"
#include "protocol/clientevents/ClientEventSink.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/players/Nameplates.h"
#include "protocol/voice/VoiceRelay.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "providers/admission/SessionEndHooks.h"
#include "providers/admission/TrafficGuardHooks.h"
#include "resources/ClientResourceCatalog.h"
#include "resources/ResourceHttpServer.h"
#include "support/ReceivePathHost.h"
#include "support/TempDir.h"
#include "world/environment/WorldEnvironmentClock.h"
#include "world/magic/MagicReplication.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Test {

// player_id is the event's first argument read as an integer, or 0 for an event without arguments.
struct RaisedEvent {
    std::string name;
    std::int64_t player_id = 0;
};

class AdmissionHost {
public:
    // natives and client_events are given the same sequence object, which is declared before both
    // of them.
    explicit AdmissionHost(std::uint32_t max_players = 500)
        : identity{kAdmissionListingKey, Server::server_id_for_key(kAdmissionListingKey)},
          bans(dir.file("bans.json")),
          traffic(config.security),
          voice(voice_config(), max_players),
          natives(game.sessions, client_event_sequence),
          client_events(game.sessions, client_event_sequence) {
        // The cache path is set and the file seeded before the listing service is made and
        // started, so the snapshot is in place by then. It is seeded with the key that the
        // identity is made from.
        config.security.globalPlayerBanCacheFile = dir.file("global-player-bans.cache.json");
        config.listing.masterUrl = "http://127.0.0.1:9/lista/";
        seed_current_global_bans(config.security.globalPlayerBanCacheFile, kAdmissionListingKey);
        listing = Server::make_official_listing_service(config, identity, 0, max_players, "", "");
        if (!listing->start()) throw std::runtime_error("listing service did not start");
        // The catalog is built from an empty resource list, so clients are offered no resources.
        http = Server::make_resource_http_server(config.http, Server::build_client_resource_catalog({}, ""),
                                                 identity.serverId, 1, max_players, false, nullptr);
        world_clock.init(config.world, 1);

        // The lambdas capture this, so the host must stay at one address. The declared destructor
        // and the unique_ptr members already rule out copying and moving it.
        services = std::make_unique<Server::AdmissionServices>(Server::AdmissionServices{
            .host = *game.host,
            .sessions = game.sessions,
            .peers = peers,
            .traffic = traffic,
            .listing = *listing,
            .http = *http,
            .http_config = config.http,
            .magic = magic,
            .ranged = ranged,
            .max_players = max_players,
            .mechanisms = mechanisms,
            .custom_keys = custom_keys,
            .doors = doors,
            .door_delivery = door_delivery,
            .nameplate_overrides = nameplate_overrides,
            .nameplate_states = nameplate_states,
            .native_features = natives,
            .world_clock = world_clock,
            .voice = voice,
            .talking_players = talking,
            .world_objects = world_objects,
            .pending_drops = pending_drops,
            .client_events = client_events,
            .item_stat_profiles = item_stat_profiles,
            .live_drop_ids = [this] { return live_drops; },
            .trigger_server_event =
                [this](const std::string& name, const Server::ScriptValueList& arguments) {
                    // Arguments after the first are dropped, so a test can check an event's name,
                    // player and place in the order, but nothing more.
                    events.push_back({name, arguments.empty() ? 0 : arguments[0].as_integer()});
                },
            .forget_script_player =
                [this](std::uint32_t id) {
                    // The size of events at this moment puts the two records in one order: {2, 7}
                    // means that player 7 was forgotten after events[0] and events[1] and before
                    // any later one.
                    forgotten.push_back({events.size(), id});
                },
        });
        // Both get the same services object, so what admission fills in is what session end later
        // clears or reads.
        admission = std::make_unique<Server::PlayerAdmission>(*services);
        session_end = std::make_unique<Server::SessionEnd>(*services);
        install_traffic_guard(game.path, traffic, game.sessions);
        install_session_end(game.path, *session_end);

        Server::HandshakeSettings settings;
        settings.server_id = identity.serverId;
        settings.max_players = max_players;
        // The callback looks up admission when a client is let in, so admission must be set before
        // the first packet is serviced. The time comes from the real clock.
        handshake = std::make_unique<Server::AdmissionHandshake>(
            game.sessions, settings,
            Server::HandshakeServices{bans,
                                      *listing,
                                      [this](ENetPeer* peer, Server::PlayerSession& session, const std::string& name,
                                             const std::string& serial) {
                                          admission->admit_player(peer, session, name, serial);
                                      },
                                      {},
                                      Server::unix_time_ms,
                                      {}});
        handshake->install(game.path);
    }

    // A destructor's body runs before the members are destroyed, so the listing service is taken
    // down while config, identity and the receive path still exist.
    ~AdmissionHost() { Server::delete_official_listing_service(listing); }

    // A client whose waits service this host (and send its queued disconnections).
    std::unique_ptr<TestClient> client(const std::string& name) {
        auto made = std::make_unique<TestClient>(game.port(), name);
        // Server and client take turns on the test's thread, so tests can read the host's members
        // without locks. Disconnections queued while packets are handled go out right after that
        // pass. The pump uses this host, so a client must not wait once the host is gone.
        made->set_pump([this] {
            game.service();
            session_end->flush_pending_disconnects();
        });
        return made;
    }

    // A client that went through the whole handshake and received its start packets.
    std::unique_ptr<TestClient> join(const std::string& name) {
        // Neither the handshake's outcome nor the wait's result is checked here, so a refused
        // client is returned as well, and the test has to look at what it received.
        auto made = client(name);
        made->run_handshake();
        made->wait_until([&] { return made->count_type(64) > 0; });
        return made;
    }

    // Names are compared exactly, and the first match is returned. The pointer leads into
    // game.sessions, so look the session up again after anything that may add or remove one, and
    // expect null once it has ended.
    Server::PlayerSession* session_of(const std::string& name) {
        for (auto& session : game.sessions) {
            if (session.name == name) return &session;
        }
        return nullptr;
    }

    // Static because the constructor's initializer list calls it before the voice member exists.
    static Server::VoiceConfig voice_config() {
        Server::VoiceConfig voice;
        voice.enabled = false;
        return voice;
    }

    // Declared first and so destroyed last: the folder outlives the ban list and the services that
    // were given paths in it.
    TempDir dir;
    // Stands before traffic, whose initializer reads the security settings from it.
    Server::ServerConfig config;
    Server::ServerIdentity identity;
    Server::BanList bans;
    std::unique_ptr<Server::OfficialListingService> listing;
    std::unique_ptr<Server::ResourceHttpServer> http;
    // Must stay above natives and client_events, which are constructed with its sessions.
    TestNet::ReceivePathHost game;
    Server::TrafficGuard traffic;
    Server::PlayerPeerIndex peers;
    Server::MagicReplication magic;
    Server::RangedReplication ranged;
    Server::MechanismStore mechanisms;
    CustomKeys::Catalog custom_keys;
    Server::WorldDoorStore doors;
    Server::DoorDeliveryTables door_delivery;
    Server::NameplateOverrideRegistry nameplate_overrides;
    Server::NameplateStateRegistry nameplate_states;
    Server::WorldEnvironmentClock world_clock;
    Server::VoiceRelay voice;
    std::unordered_set<std::uint32_t> talking;
    Server::WorldObjectStates world_objects;
    Server::PendingWorldItemDropTable pending_drops;
    Server::ClientEventSequence client_event_sequence;
    Server::NativeFeatureSenders natives;
    Server::ClientEventSink client_events;
    bool item_stat_profiles = false;
    // Set by a test and read anew each time live_drop_ids is called, so a change between two joins
    // takes effect.
    std::vector<std::uint64_t> live_drops;
    std::vector<RaisedEvent> events;
    // Players the scripts' runtimes were told to forget, each with the number of events raised before.
    std::vector<std::pair<std::size_t, std::uint32_t>> forgotten;
    // These four are destroyed from the bottom up, so the handshake goes before the admission it
    // calls, and the shared services go last.
    std::unique_ptr<Server::AdmissionServices> services;
    std::unique_ptr<Server::PlayerAdmission> admission;
    std::unique_ptr<Server::SessionEnd> session_end;
    std::unique_ptr<Server::AdmissionHandshake> handshake;
};

}  // namespace QELMP::Test
