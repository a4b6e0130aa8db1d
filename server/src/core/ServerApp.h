#pragma once
// The server's run: start-up in a fixed order of steps, each with its exit code; the main loop;
// the ordered shutdown. The members are the run's long-lived objects in the order in which they
// come into being, so they are destroyed in the reverse order.
#include <enet/enet.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "admission/AdmissionServices.h"
#include "admission/ServerIdentity.h"
#include "protocol/clientevents/ClientEventSequence.h"
#include "core/config/CommandLine.h"
#include "protocol/sessions/PlayerSession.h"
#include "core/ResourceStopGuard.h"
#include "core/config/ServerConfig.h"
#include "core/sessions/SessionUpkeep.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/items/PendingWorldItemDropTable.h"
#include "protocol/packets/ReliablePacing.h"
#include "world/items/WorldItemDropTable.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "world/collision/ColliderGrid.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class AdminCommandQueue;
class AdmissionHandshake;
class BanList;
class ClientEventSink;
class ClientEventChannels;
class ConsoleInput;
class CustomKeyCallbacks;
class DoorDeliveryTables;
class EquipmentControl;
class WorldItemTransactions;
class HostCallbackSet;
class MagicGameplay;
struct LifeStateServices;
class ConsumableUses;
class ReviveSchedule;
class MagicReplication;
class MechanismCallbacks;
class MechanismStore;
class MonsterNavigation;
class MonsterSystem;
class MovementColliders;
class MovementRelay;
class NameplateOverrideRegistry;
class NameplateStateRegistry;
class NativeFeatureSenders;
class NativeSync;
class NpcSystem;
struct NpcAudience;
class NpcCombat;
class OfficialListingService;
class PlayerAdmission;
class RangedCombat;
struct NpcProjectileHitServices;
struct ProjectileHitServices;
class RangedReplication;
class RconServer;
class ReceivePath;
class ResourceHttpServer;
class ResourceManager;
class SessionEnd;
class TrafficGuard;
class VoiceRelay;
class WorldDoorCallbacks;
class WorldDoorStore;
class WorldEnvironmentBroadcaster;

enum class StartupStep {
    TraceRecorder,
    ShutdownSignals,
    Configuration,
    Navigation,
    CommandLineOverrides,
    BindAddress,
    GameHost,
    ServerIdentity,
    JoinPassword,
    Resources,
    ResourceCatalogAndHttp,
    BanList,
    Banner,
    MainLoopTables,
    VoiceRelay,
    TrafficGuard,
    OfficialListing,
    WorldSystems,
    Administration,
    Console,
    Summary,
    HostCallbacks,
};

// Exit codes of the process (2 is not used).
inline constexpr int kExitOk = 0;
inline constexpr int kExitConfiguration = 1;  // configuration, navigation or command line
inline constexpr int kExitBindAddress = 3;
inline constexpr int kExitGameHost = 4;
inline constexpr int kExitResources = 5;
inline constexpr int kExitIdentityCatalogHttp = 6;
inline constexpr int kExitBansVoiceListing = 7;
inline constexpr int kExitAdministration = 8;  // remote console or deferred start events

int startup_step_exit_code(StartupStep step);

class ServerApp {
public:
    ServerApp(int argc, char** argv);
    ~ServerApp();
    ServerApp(const ServerApp&) = delete;
    ServerApp& operator=(const ServerApp&) = delete;

    // Runs one start-up step; false when it failed (its message is printed). Any exception that
    // leaves the step is caught and fails it.
    bool run_step(StartupStep step);
    // After a failed step: stops, in reverse order, what earlier steps started and returns the
    // failing step's exit code. The run's objects are destroyed with the app.
    int abort_startup();

    bool stop_requested() const { return stopRequested_; }
    void run_main_loop();
    // The ordered shutdown; returns exit code 0.
    int shut_down();

private:
    // Stops the process-wide trace recorder when the app is gone, after every other member.
    struct TraceRecorderRun {
        ~TraceRecorderRun();
    };
    // The game's ENet host, destroyed explicitly by a failing step or by the shutdown.
    struct GameHost {
        ENetHost* host = nullptr;
        std::unique_ptr<Net::ReliablePacing> pacing;  // every reliable send of the host, window by window
        bool enetInitialized = false;
        void destroy();
        ~GameHost();
    };

    void perform(StartupStep step);
    bool start_trace_recorder();
    bool install_signal_handlers();
    bool load_configuration();
    bool load_navigation();
    bool apply_command_line_overrides();
    bool resolve_bind_address();
    bool create_game_host();
    bool load_server_identity();
    bool derive_join_password();
    bool autostart_resources();
    bool start_resource_http_server();
    bool load_ban_list();
    bool print_banner();
    bool create_main_loop_tables();
    bool start_voice_relay();
    bool create_traffic_guard();
    bool start_official_listing();
    bool create_world_systems();
    void install_movement_services();
    void install_movement_relay();
    void install_native_sync();
    void install_equipment_control();
    void install_world_items();
    void install_custom_key_delivery();
    void install_mechanisms();
    void install_world_doors();
    void install_magic();
    void install_life_states();
    void install_projectile_hits();
    void install_consumables();
    void install_ranged_combat();
    void install_melee();
    bool start_administration();
    bool start_console();
    bool print_summary();
    bool install_host_callbacks();
    void install_item_stats_services();
    void install_admission();
    void stop_started_services();

    TraceRecorderRun traceRun_;
    int argc_;
    char** argv_;
    std::optional<StartupStep> failedStep_;

    ServerConfig config_;
    std::shared_ptr<MonsterNavigation> navigation_;
    CommandLineOverrides overrides_;
    std::int64_t gamePort_ = 0;      // the value itself; its low 16 bits bind
    std::int32_t maxPlayers_ = 0;
    double syncDistance_ = 0.0;
    std::int32_t runMs_ = 0;
    ENetAddress bindAddress_{};
    GameHost game_;
    std::optional<ServerIdentity> identity_;
    std::optional<std::array<std::uint8_t, 32>> joinPasswordKey_;
    std::unique_ptr<ResourceManager> resources_;
    std::unique_ptr<ResourceHttpServer> http_;
    std::unique_ptr<BanList> bans_;
    std::string banLoadError_;
    PlayerSessionMap sessions_;
    // Declared before the receive path, which holds its handler.
    std::unique_ptr<ClientEventChannels> clientEventChannels_;
    std::unique_ptr<ReceivePath> receivePath_;
    PendingWorldItemDropTable pendingDrops_;
    PlayerPeerIndex peers_;
    std::unique_ptr<NameplateOverrideRegistry> nameplateOverrides_;
    std::unique_ptr<NameplateStateRegistry> nameplateStates_;
    std::unordered_set<std::uint32_t> talkingPlayers_;
    ClientEventSequence clientEventSequence_;
    std::unique_ptr<ClientEventSink> clientEvents_;
    std::unique_ptr<NativeFeatureSenders> nativeFeatures_;
    std::unique_ptr<NativeSync> nativeSync_;
    std::unique_ptr<VoiceRelay> voice_;
    std::unique_ptr<TrafficGuard> traffic_;
    std::unique_ptr<OfficialListingService> listing_;
    bool listingStarted_ = false;
    std::unique_ptr<MagicReplication> magic_;
    std::unique_ptr<MagicGameplay> magicGameplay_;
    std::uint32_t progressionValues_ = 0;  // the server-wide count of progression value changes
    std::unique_ptr<ReviveSchedule> reviveSchedule_;
    std::unique_ptr<LifeStateServices> lifeStates_;
    std::unique_ptr<ConsumableUses> consumables_;
    std::unique_ptr<RangedReplication> ranged_;
    std::unique_ptr<RangedCombat> rangedCombat_;
    std::unique_ptr<NpcProjectileHitServices> npcProjectileHits_;
    std::unique_ptr<ProjectileHitServices> projectileHits_;
    std::unique_ptr<MonsterSystem> monsters_;
    MonsterNameplateTable monsterNameplates_;  // the scripts' monster nameplates
    MonsterOwnerTable monsterOwners_;          // which resource spawned each monster
    std::unique_ptr<NpcSystem> npcs_;
    std::unique_ptr<NpcAudience> npcAudience_;  // who sees the NPCs
    std::unique_ptr<NpcCombat> npcCombat_;      // the NPCs' bows, crossbows and spells
    ColliderGrid colliders_;
    std::unique_ptr<MovementColliders> movementColliders_;
    MovementContext movement_;
    SessionUpkeepServices upkeep_;
    std::unique_ptr<MovementRelay> relay_;
    std::unique_ptr<EquipmentControl> equipment_;
    WorldItemDropTable worldItemDrops_;
    std::unique_ptr<WorldItemTransactions> worldItems_;
    WorldEnvironmentClock worldClock_;
    std::unique_ptr<WorldEnvironmentBroadcaster> environmentBroadcast_;
    std::unique_ptr<CustomKeys::Catalog> customKeys_;
    std::unique_ptr<CustomKeyCallbacks> customKeyCallbacks_;
    std::unique_ptr<WorldDoorStore> worldDoors_;
    std::unique_ptr<DoorDeliveryTables> doorDelivery_;
    std::unique_ptr<WorldDoorCallbacks> worldDoorCallbacks_;
    WorldObjectStates worldObjects_;
    std::unique_ptr<MechanismStore> mechanisms_;
    std::unique_ptr<MechanismCallbacks> mechanismCallbacks_;
    bool itemStatProfiles_ = false;
    std::unique_ptr<AdmissionServices> admissionServices_;
    std::unique_ptr<PlayerAdmission> admission_;
    std::unique_ptr<SessionEnd> sessionEnd_;
    std::unique_ptr<AdmissionHandshake> handshake_;
    std::uint64_t runStartMs_ = 0;
    bool stopRequested_ = false;
    std::shared_ptr<AdminCommandQueue> commands_;
    std::unique_ptr<ConsoleInput> console_;
    std::unique_ptr<RconServer> rcon_;
    std::unique_ptr<HostCallbackSet> hostCallbacks_;
    ResourceStopGuard resourceStopGuard_;
};

}  // namespace QELMP::Server
