#pragma once
// One loop on the main thread from the end of start-up until "quit", "shutdown", a termination
// signal (core/process/ShutdownSignals.h) or the end of a bounded run: every pass hands over what other
// threads prepared, services the voice relay and the game host, and runs the timed steps. There
// is no fixed tick and no sleep besides the wait of the game host servicing: 1 ms while a peer
// is connected, and while none is, until the next timer is due or work arrives (at most
// kIdleWaitLimitMs).
#include <enet/enet.h>

#include <cstdint>
#include <functional>

#include "admission/commands/AdminCommandExecutor.h"
#include "core/process/LoopTimer.h"
#include "protocol/items/PendingWorldItemDropTable.h"

namespace QELMP::Net {
class ReliablePacing;
}

namespace QELMP::Server {

class AdminCommandQueue;
class ClientEventQueue;
class WebAdmin;
class ConsumableUses;
class CustomKeyCallbacks;
class EquipmentControl;
class MagicGameplay;
struct LifeStateServices;
class MechanismCallbacks;
class MetricsPublisher;
class WorldDoorCallbacks;
struct MonsterStepServices;
class MovementRelay;
class NativeSync;
struct NpcAudience;
struct NpcStepServices;
class OfficialListingService;
class PlayerSessionMap;
class ReceivePath;
class ResourceWatch;
class PickupTraceRecorder;
class RangedCombat;
class ShutdownSchedule;
class SupervisorNotify;
class ResourceManager;
struct SessionUpkeepServices;
class SessionEnd;
class WorldItemDropTable;
class TrafficGuard;
class VoiceRelay;
class WorldEnvironmentBroadcaster;
struct ServerConfig;
struct WorldObjectStates;

// Per-pass budgets.
inline constexpr std::size_t kCommandsPerPass = kAdminCommandsPerPass;
// Enough for what a town of 1000 sends during a long pass (60 movement reports a second each,
// about 1200 datagrams in 20 ms), so the socket is emptied every pass: its queue holds the
// clients' acknowledgements and pings too, and what overflows it is lost with them. A burst
// beyond this still waits for the next pass.
inline constexpr int kHostEventsPerPass = 4096;
inline constexpr enet_uint32 kHostWaitMs = 1;
// The longest wait of an empty server (no game or voice peer, no session): a datagram on the
// game or voice socket, a console command, a service result, a web admin job or a termination
// signal ends it at once (core/foundation/MainLoopWake.h), and a script timer, an NPC or a
// moving monster, a projectile in flight, the world environment broadcast, a scheduled shutdown's
// warning or deadline or the end of a bounded run ends it when due. What is left is housekeeping
// that counts in hundreds of milliseconds or seconds and harms nobody by running a little late
// (the metrics and /info.json refreshes, the ENet memory give-back, resource watch looks,
// watchdog keep-alives, voice ticket and mechanism claim expiry, speech playback, traffic guard
// pruning): this bound, the NPC and monster streaming interval, is how late it may run, and an
// empty server wakes about 10 times a second.
inline constexpr enet_uint32 kIdleWaitLimitMs = 100;
// While a projectile flies or a game host peer slot is still in use (a connection being made or
// ended), an empty server keeps the cadence of the 16 ms steps; NPCs and monsters keep their
// step's own interval.
inline constexpr enet_uint32 kIdleActiveWaitMs = 16;
// The datagrams ENet reads from the socket in one service call at most.
inline constexpr enet_uint32 kHostDatagramsPerRead = 256;
inline constexpr std::uint64_t kStallThresholdUs = 25000;

// What the loop reads and drives; all owned by the entry point for the whole run. Built with
// designated initialisers, since many members share a type; a nullable member left out is null.
struct MainLoopContext {
    ENetHost& host;
    const ServerConfig& config;
    std::uint64_t runStartMs = 0;
    std::int32_t runBoundMs = 0;  // 0 or less: unbounded
    bool& stopRequested;
    PlayerSessionMap& sessions;
    ReceivePath& receivePath;
    PendingWorldItemDropTable& pendingDrops;
    AdminCommandQueue& commands;
    AdminCommandContext& executor;
    VoiceRelay& voice;
    TrafficGuard& traffic;
    OfficialListingService& listing;
    ResourceManager& resources;
    PickupTraceRecorder& trace;
    WorldEnvironmentBroadcaster& worldEnvironment;  // the periodic broadcast and its last time
    const SessionUpkeepServices* upkeep = nullptr;  // null: no per-session passes
    // The end of sessions; null when the run has none.
    SessionEnd* sessionEnd = nullptr;
    // The 16 ms movement relay; null when the run has none.
    MovementRelay* relay = nullptr;
    // The stored world object states of the paced bootstrap; null when the run has none.
    const WorldObjectStates* worldObjects = nullptr;
    // Look, climb, acrobatics and mount sync; null when the run has none.
    NativeSync* native = nullptr;
    // The weapon request expiry, deferred weapon results and weapon modes; null when none.
    EquipmentControl* equipment = nullptr;
    // The world item drops of the paced bootstrap; null when the run has none.
    const WorldItemDropTable* worldItemDrops = nullptr;
    // The custom key delivery, and who may see key items; null when the run has none.
    CustomKeyCallbacks* customKeys = nullptr;
    // The players' spell casts and projectiles; null when the run has none.
    MagicGameplay* magic = nullptr;
    // The automatic revive of downed players; null when the run has none.
    const LifeStateServices* lifeStates = nullptr;
    // The NPCs and their viewers of the 100 ms streaming pass; null when the run has none.
    const NpcAudience* npcs = nullptr;
    // The players' bows and crossbows; null when the run has none.
    RangedCombat* ranged = nullptr;
    // The mechanism claims and the players' queued mechanism states; null when the run has none.
    MechanismCallbacks* mechanisms = nullptr;
    // The monster step and streaming; null when the run has none.
    const MonsterStepServices* monsterStep = nullptr;
    // The consumable settlement queue; null when the run has none.
    ConsumableUses* consumables = nullptr;
    // The door pump of the placed world doors; null when the run has none.
    WorldDoorCallbacks* worldDoors = nullptr;
    // The 16 ms NPC step; null when the run has none.
    const NpcStepServices* npcStep = nullptr;
    // The figures the metrics endpoint reads from the game state; null when the run has none.
    MetricsPublisher* metrics = nullptr;
    // The clients' script events waiting for the handler budget; null when the run has none.
    ClientEventQueue* clientEvents = nullptr;
    // The game host's reliable pacing, whose peers over their backlog bound are dropped; null
    // when the host is not paced.
    Net::ReliablePacing* pacing = nullptr;
    // Scheduled restarts and shutdowns: their warnings and their deadline; null when none.
    ShutdownSchedule* schedule = nullptr;
    // The supervisor's watchdog keep-alives; null when none.
    SupervisorNotify* supervisor = nullptr;
    // Reload on save (resources.watch); null when off.
    ResourceWatch* watch = nullptr;
    // The web admin panel's main-thread share; null when none.
    WebAdmin* webAdmin = nullptr;
    // Refreshes what /info.json answers, once a second; empty when nothing answers it.
    std::function<void()> publishPublicInfo;
};

class MainLoop {
public:
    explicit MainLoop(MainLoopContext context);

    // Runs passes until the loop ends.
    void run();
    // One pass; false when the loop ends (before the pass for a finished bounded run, after it
    // when a stop was requested).
    bool run_pass();

private:
    bool bounded_run_over() const;
    void record_stall(std::uint64_t passStartUs);
    void check_global_bans();
    void take_stop_signal();
    void run_shutdown_schedule(std::uint64_t passTimeMs);
    void hold_while_test_file_exists();
    void run_operator_commands();
    void flush_pending_disconnects();
    void run_session_passes(std::uint64_t passTimeMs);
    void drop_backed_up_peers();
    void service_game_host();
    void service_host_events(enet_uint32 waitMs);
    bool idle() const;
    enet_uint32 idle_wait_ms() const;
    bool wait_until_due(enet_uint32 waitMs);
    void handle_host_event(ENetEvent& event);
    void traffic_upkeep(std::uint64_t passTimeMs);
    void broadcast_world_environment_when_due(std::uint64_t passTimeMs);
    void relay_movement_when_due();
    void run_npc_steps_when_due();
    void run_monster_steps_when_due();
    void refresh_combat_poses();
    void run_projectile_steps();
    void replicate_native_states();
    void replicate_look_states();
    void give_back_enet_memory_when_due(std::uint64_t passTimeMs);

    MainLoopContext ctx_;
    std::uint64_t previousPassStartUs_ = 0;
    std::uint64_t globalBanRevisionHandled_ = 0;
    bool globalBanRevisionWasHandled_ = false;
    int stopSignal_ = 0;          // the termination signal that asked for the stop, 0 when none
    bool scheduledStop_ = false;  // a scheduled restart or shutdown came due
    // No game host peer slot is in use: an idle pass whose wait saw no datagram need not service
    // the host (each service walks every slot twice). Found after each idle service.
    bool gameHostQuiet_ = false;
    int wakeFd_ = -1;               // core/foundation/MainLoopWake.h
    bool npcStepRanEmpty_ = false;  // the NPC step ran with no NPC since the last one went
    LoopTimer trafficSummary_;
    LoopTimer movementRelay_;
    LoopTimer npcStep_;
    LoopTimer npcStreaming_;
    LoopTimer monsterStep_;
    LoopTimer monsterStreaming_;
    LoopTimer metricsPublish_;
    LoopTimer enetMemoryGiveBack_;
    LoopTimer publicInfo_;
};

}  // namespace QELMP::Server
