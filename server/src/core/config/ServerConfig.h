#pragma once
// The server's whole configuration as one plain value record. Default construction gives
// the built-in defaults; load_server_config (core/config/ServerConfigLoader.h) fills it from
// serverconf.cfg. Services take copies, whole or section by section, and never share them.
#include <cstdint>
#include <string>
#include <vector>

#include "core/config/ServerVersion.h"
#include "core/config/TestingConfig.h"
#include "core/foundation/GameMode.h"

namespace QELMP::Server {

// The official server list's endpoint, fixed at build time (CMake cache variable
// QELMP_MASTER_URL); no configuration key changes it.
const char* builtin_master_url();

// Database TLS modes of database.defaultTlsMode.
inline constexpr std::uint32_t kTlsModeOff = 0;
inline constexpr std::uint32_t kTlsModePrefer = 1;
inline constexpr std::uint32_t kTlsModeRequire = 2;
inline constexpr std::uint32_t kTlsModeVerify = 3;

struct HttpServerConfig {
    std::string mode = "auto";  // lower-cased: auto, internal, off, disabled, or external
    std::string bind = "0.0.0.0";
    std::uint16_t port = 7780;
    std::string publicBaseUrl;
    std::uint32_t workerThreads = 8;
    std::uint32_t maxQueuedRequests = 1024;
    std::uint32_t requestsPerMinutePerIp = 1200;
    std::uint32_t maxTrackedAddresses = 8192;
    std::uint32_t readTimeoutMs = 5000;
    std::uint32_t writeTimeoutMs = 30000;
    // Resource files up to this size are kept in memory and answered without a worker; 0: none.
    std::uint32_t cachedFileBytes = 65536;
    bool publicInfo = true;          // GET /info.json
    bool publicPlayerNames = false;  // the players' names in it
};

struct VoiceConfig {
    bool enabled = true;
    std::string bind = "0.0.0.0";
    std::uint16_t port = 7778;
    std::uint32_t ticketTtlMs = 15000;
    std::uint32_t idleTimeoutMs = 5000;
    std::uint32_t heartbeatIntervalMs = 1000;
    std::uint32_t maxFramesPerSecond = 55;
    std::uint32_t maxBytesPerSecond = 65536;
    std::uint32_t maxPendingHandshakes = 128;
    std::uint32_t maxConnectionsPerIp = 32;
    std::uint64_t maxTrackedAddresses = 16384;
    float whisperRange = 500.0f;  // engine units
    float defaultRange = 1800.0f;
    float shoutRange = 3500.0f;
    float maxRange = 10000.0f;
};

struct NameplateConfig {
    std::uint64_t maxPairs = 250000;
    std::uint64_t maxPairsPerResource = 250000;
    std::uint32_t mutationsPerSecond = 4096;
    std::uint32_t mutationBurst = 8192;
};

// Same four values, order and widths as the script runtime's ScriptRuntimeLimits.
struct LuaConfig {
    std::uint64_t memoryLimitBytes = 1024ull * 1024ull * 1024ull;  // lua.memoryLimitMB in bytes
    std::uint64_t instructionLimit = 10000000;
    std::uint32_t timeoutMs = 5000;
    std::uint32_t hookInstructionInterval = 10000;
};

// Development aids; both stay off in production.
struct ScriptingConfig {
    bool allowRun = false;  // the console's "run <resource> <lua>", which runs code as the resource
};

struct DatabaseServiceConfig {
    bool enabled = true;
    std::uint32_t workerThreads = 8;
    std::uint64_t maxConnectionsPerResource = 16;
    std::uint64_t maxPendingQueriesPerResource = 1024;
    std::uint64_t maxQueryBytes = 4194304;
    std::uint64_t maxResultRows = 50000;
    std::uint64_t maxResultBytes = 67108864;
    std::uint32_t connectTimeoutMs = 5000;
    std::uint32_t readTimeoutMs = 15000;
    std::uint32_t writeTimeoutMs = 15000;
    std::uint32_t maxBlockingPollMs = 100;
    std::uint32_t defaultTlsMode = kTlsModePrefer;
    // SQLite: what all of one resource's database files may hold together, and the sync level
    // of every commit ("full" survives a power loss; "normal" only a crash of the server).
    std::uint64_t sqliteMaxBytes = 268435456;
    std::string sqliteSynchronous = "full";
};

struct TtsServiceConfig {
    bool enabled = false;
    std::string chatterboxUrl = "http://127.0.0.1:7792";
    std::string ukrainianUrl = "http://127.0.0.1:7793";
    std::string tokenFile = "tts/worker.token";
    std::string dataDirectory = "tts/data";
    std::uint32_t timeoutSeconds = 300;
    std::uint32_t queueCapacity = 128;
    std::uint32_t pendingPerResource = 16;
    std::uint32_t cacheMiB = 256;
    std::uint32_t diskCacheMiB = 2048;
    std::uint32_t diskCachePerResourceMiB = 512;  // what one resource's audio may take of it
};

struct MagicConfig {
    bool enabled = false;
    bool grantDevelopmentSpells = false;
    std::uint32_t projectileTickrate = 30;
    std::uint32_t maxCastsPerSecond = 6;
    std::uint32_t maxSnapshotAgeMs = 1000;
    float playerCapsuleRadius = 45.0f;
    float playerCapsuleHalfHeight = 90.0f;
};

struct RangedConfig {
    bool enabled = true;
    bool grantDevelopmentAmmo = false;
    std::uint32_t projectileTickrate = 30;
    std::uint32_t maxShotsPerSecond = 8;
    std::uint32_t maxSnapshotAgeMs = 1000;
    std::uint16_t developmentArrowCount = 0;
    std::uint16_t developmentBoltCount = 0;
    float playerCapsuleRadius = 45.0f;
    float playerCapsuleHalfHeight = 90.0f;
};

struct RconConfig {
    bool enabled = true;
    bool allowRemote = false;
    std::string bind = "127.0.0.1";
    std::uint16_t port = 7781;
    std::string keyFile = "rcon.key";
    std::uint32_t timestampWindowSeconds = 30;
    std::uint32_t requestsPerMinute = 60;
};

// The web admin panel; off by default, and a bind off loopback needs allowRemote.
struct WebAdminConfig {
    bool enabled = false;
    bool allowRemote = false;
    std::string bind = "127.0.0.1";
    std::uint16_t port = 7783;
    std::uint32_t sessionMinutes = 60;         // a session ends this long after sign-in
    std::uint32_t loginAttemptsPerMinute = 5;  // per address and per account
};

// The metrics endpoint; a bind off loopback needs the token file.
struct MetricsConfig {
    bool enabled = true;
    std::string bind = "127.0.0.1";
    std::uint16_t port = 7782;
    std::string tokenFile;  // empty: no token asked
};

struct SecurityConfig {
    bool requireDeviceIdentity = true;
    std::string banFile = "bans.json";
    std::string globalPlayerBanCacheFile = "global-player-bans.cache.json";
    std::uint32_t handshakeTimeoutMs = 20000;  // what a 20 % loss link needs to join
    std::uint32_t maxPendingHandshakes = 128;
    std::uint32_t maxConnectionsPerIp = 32;
    std::uint32_t connectionAttemptsPerMinute = 120;
    std::uint32_t preAuthPacketsPerSecond = 12;
    std::uint32_t authenticatedPacketsPerSecond = 240;
    std::uint32_t authenticatedBytesPerSecond = 524288;
    std::uint32_t invalidPacketsPerMinute = 16;
    std::uint32_t temporaryBlockSeconds = 120;
    std::uint64_t maxTrackedAddresses = 16384;
    std::uint64_t maxPacketBytes = 65536;
    std::uint64_t maxWaitingDataPerPeerBytes = 524288;
    // Reliable packets waiting in the server for a slow peer: one peer's bound, then all peers'.
    std::uint64_t maxReliableBacklogPerPeerBytes = 16777216;
    std::uint64_t maxReliableBacklogBytes = 268435456;
    std::uint32_t passwordWorkerThreads = 4;
    std::uint64_t passwordQueueCapacity = 1024;
    std::uint64_t passwordPendingPerResource = 256;
    std::uint32_t passwordMemoryKiB = 65536;
    std::uint32_t passwordIterations = 3;
    std::uint32_t passwordParallelism = 1;
};

struct WorldConfig {
    std::uint32_t day = 0;
    std::uint16_t hour = 8;
    std::uint16_t minute = 0;
    std::uint32_t minuteDurationMs = 1000;  // 0 pauses the clock
    std::string weather = "sunny";          // canonical weather name
    std::uint32_t weatherTransitionMs = 3000;
    std::uint32_t syncIntervalMs = 5000;
};

struct NavigationConfig {
    bool enabled = true;
    std::string mainMapFile = "navigation/MainMap.monster-nav.json";
};

struct ListingConfig {
    bool isPublic = true;
    std::string masterUrl = builtin_master_url();
    std::string publicHost;
    std::string description = "A Velmar Remake multiplayer server.";
    std::string gameMode = "freeroam";
    std::string region = "EU";
    std::string version = kServerVersion;
    bool passworded = false;  // whether server.password is set
    std::vector<std::string> tags;
    std::uint32_t heartbeatSeconds = 20;
    std::string keyFile = "server-listing.key";
};

// Where the server's lines go besides standard output and error.
struct LogConfig {
    bool timestamps = false;  // an ISO-8601 UTC prefix on every line of standard output and error
    std::string file;         // empty: no log file; else every line, stamped, reopened on SIGHUP
};

// The most players one run admits: the mechanism and custom key stores register no more, so a
// larger server.maxPlayers (or --max-players) is refused at start-up rather than advertised.
inline constexpr std::uint64_t kMaxServerPlayers = 1024;

struct ServerConfig {
    // server section
    std::string name = "Velmar Remake Multiplayer";
    std::string bind = "0.0.0.0";
    std::uint16_t port = 7777;
    std::uint64_t maxPlayers = 500;
    std::string password;  // empty: no join password
    std::uint32_t tickrate = 30;
    std::uint32_t syncDistance = 15000;  // engine units
    std::uint32_t peerTimeoutMinimumMs = 20000;
    std::uint32_t peerTimeoutMaximumMs = 40000;
    std::uint32_t peerTimeoutLimit = 32;
    std::vector<std::string> restartTimes;  // daily local "HH:MM" restarts; empty: none
    std::int32_t sendThreads = -1;          // game socket sender threads; -1: chosen from the core count
    std::vector<int> sendThreadCpus;        // the CPUs they run on, in turn; empty: anywhere

    // resources section
    std::string directory = "resources";
    std::vector<std::string> autostart = {"chat", kGameModeResource, "player_list"};
    bool watch = false;  // restart a running resource when one of its files changes

    HttpServerConfig http;
    VoiceConfig voice;
    NameplateConfig nameplates;
    LuaConfig lua;
    ScriptingConfig scripting;
    DatabaseServiceConfig database;
    TtsServiceConfig tts;
    MagicConfig magic;
    RangedConfig ranged;
    RconConfig rcon;
    WebAdminConfig webadmin;
    MetricsConfig metrics;
    SecurityConfig security;
    WorldConfig world;
    NavigationConfig navigation;
    ListingConfig listing;
    LogConfig log;
#ifdef QELMP_TEST_SETTINGS
    TestingConfig testing;
#endif

    // Absolute, lexically normal path of the loaded file; empty in a default-built record.
    std::string configPath;
};

}  // namespace QELMP::Server
