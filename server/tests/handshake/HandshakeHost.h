#pragma once
// A game host on 127.0.0.1 whose receive path runs the real admission handshake, with a real
// local ban list and a real official listing service that holds a signed global ban snapshot
// seeded through its cache file. The steady clock of the handshake is the test's `now`.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "admission/bans/BanList.h"
#include "admission/bans/GlobalBanCache.h"
#include "admission/handshake/AdmissionHandshake.h"
#include "admission/listing/OfficialListingService.h"
#include "admission/listing/ServerIdentity.h"
#include "core/config/ServerConfig.h"
#include "core/foundation/Sha256.h"
#include "support/ReceivePathHost.h"
#include "support/TempDir.h"
#include "support/TestClient.h"

namespace QELMP::Test {

inline const std::string kListingKey = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// The key that signs and indexes the global ban snapshots of the test's listing key.
inline std::string test_snapshot_key() { return Server::global_ban_snapshot_key(kListingKey); }

struct Admitted {
    ENetPeer* peer = nullptr;
    std::string name;
    std::string serial;
};

struct HandshakeHostOptions {
    std::string password;  // empty: no join password
    std::uint64_t max_players = 500;
    std::uint32_t handshake_timeout_ms = 5000;
    bool global_bans_current = true;  // seed a current snapshot before the service starts
    nlohmann::json global_ban_entries = nlohmann::json::array();
    bool item_stat_profiles = false;
};

class HandshakeHost {
public:
    explicit HandshakeHost(HandshakeHostOptions options = {})
        : identity{kListingKey, Server::server_id_for_key(kListingKey)}, bans(dir.file("bans.json")) {
        config.security.globalPlayerBanCacheFile = dir.file("global-player-bans.cache.json");
        config.listing.masterUrl = "http://127.0.0.1:9/lista/";  // nothing listens: only the cache counts
        if (options.global_bans_current) seed_global_bans(options.global_ban_entries);
        listing = Server::make_official_listing_service(config, identity, 0, options.max_players, "", "");
        if (!listing->start()) throw std::runtime_error("listing service did not start");

        Server::HandshakeSettings settings;
        settings.server_id = identity.serverId;
        if (!options.password.empty()) {
            settings.join_password_key = Server::derive_join_password_key(options.password, identity.serverId);
        }
        settings.max_players = options.max_players;
        settings.handshake_timeout_ms = options.handshake_timeout_ms;
        const bool profiles = options.item_stat_profiles;
        handshake = std::make_unique<Server::AdmissionHandshake>(
            game.sessions, settings,
            Server::HandshakeServices{bans,
                                      *listing,
                                      [this](ENetPeer* peer, Server::PlayerSession& session, const std::string& name,
                                             const std::string& serial) {
                                          admitted.push_back({peer, name, serial});
                                          // What admission does to the session, so later proofs see it.
                                          session.joined = true;
                                          session.name = name;
                                      },
                                      [profiles] { return profiles; },
                                      Server::unix_time_ms,
                                      {}});
        handshake->install(game.path);
        game.path.hooks().clock = [this] { return now; };
    }

    ~HandshakeHost() { Server::delete_official_listing_service(listing); }

    // A client of this host whose waits service the host too.
    std::unique_ptr<TestClient> client(const std::string& name = "Tester", const std::string& password = "",
                                       TestDeviceKey device = TestDeviceKey()) {
        auto made = std::make_unique<TestClient>(game.port(), std::move(device), name, password);
        made->set_pump([this] { game.service(); });
        return made;
    }

    // The server-side session of a connected client (the newest one).
    Server::PlayerSession* newest_session() {
        Server::PlayerSession* newest = nullptr;
        for (auto& session : game.sessions) newest = &session;
        return newest;
    }

    // Disconnects the client and waits until its session is gone.
    void close(TestClient& client) {
        const std::size_t before = game.sessions.size();
        client.disconnect();
        client.wait_until([&] { return game.sessions.size() < before; });
    }

    void seed_global_bans(const nlohmann::json& entries) {
        const std::uint64_t unix_now = Server::unix_time_ms() / 1000;
        const nlohmann::json document = {
            {"schema", "qelmp-global-player-bans"}, {"version", 2},      {"revision", 1}, {"generatedAt", unix_now},
            {"validUntil", unix_now + 240},         {"entries", entries}};
        const std::string payload = document.dump();
        const std::string key = test_snapshot_key();
        Server::GlobalBanCache cache(config.security.globalPlayerBanCacheFile, key, 300);
        std::string message;
        if (!cache.apply_snapshot(payload, Server::hmac_sha256_hex(key, payload), unix_now, message)) {
            throw std::runtime_error("global ban snapshot was refused: " + message);
        }
    }

    TempDir dir;
    Server::ServerConfig config;
    Server::ServerIdentity identity;
    Server::BanList bans;
    std::unique_ptr<Server::OfficialListingService> listing;
    TestNet::ReceivePathHost game;
    std::unique_ptr<Server::AdmissionHandshake> handshake;
    std::vector<Admitted> admitted;
    std::uint64_t now = 1000;
};

}  // namespace QELMP::Test
