#include "core/process/MainLoop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "admission/commands/AdminCommandQueue.h"
#include "admission/commands/ResourceWatch.h"
#include "admission/handshake/AdmissionHandshake.h"
#include "admission/join/SessionEnd.h"
#include "admission/listing/OfficialListingService.h"
#include "admission/schedule/ShutdownSchedule.h"
#include "admission/traffic/TrafficGuard.h"
#include "admission/webadmin/WebAdmin.h"
#include "core/config/ServerConfig.h"
#include "core/foundation/Clock.h"
#include "core/foundation/EnetMemory.h"
#include "core/foundation/MainLoopWake.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/PickupTraceRecorder.h"
#include "core/foundation/SteadyClock.h"
#include "core/metrics/MetricsPublish.h"
#include "core/process/ShutdownSignals.h"
#include "core/process/SupervisorNotify.h"
#include "core/process/WorldBootstrap.h"
#include "core/sessions/ReceivePath.h"
#include "core/sessions/SessionUpkeep.h"
#include "protocol/clientevents/ClientEventQueue.h"
#include "protocol/combat/MagicGameplay.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/environment/WorldEnvironmentBroadcast.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/monsters/MonsterStepPass.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/native/NativeSync.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/npcs/NpcStepPass.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/ReliablePacing.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/players/LifeState.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/voice/VoiceRelay.h"
#include "providers/customkeys/CustomKeyCallbacks.h"
#include "providers/doors/WorldDoorCallbacks.h"
#include "providers/world/MechanismCallbacks.h"
#include "resources/ResourceManager.h"
#include "world/monsters/MonsterSystem.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kTrafficSummaryIntervalMs = 60000;
constexpr std::uint64_t kMovementRelayIntervalMs = 16;
constexpr std::uint64_t kWorldStepIntervalMs = 16;
constexpr std::uint64_t kStreamingIntervalMs = 100;
// How long a pooled ENet block must sit unused before a share of such blocks goes back to malloc.
constexpr std::uint64_t kEnetMemoryGiveBackIntervalMs = 1000;
// What /info.json answers is at most this old; it says so to caches.
constexpr std::uint64_t kPublicInfoIntervalMs = 1000;

}  // namespace

MainLoop::MainLoop(MainLoopContext context) : ctx_(context) {
    const std::uint64_t start = ctx_.runStartMs;
    trafficSummary_ = LoopTimer{kTrafficSummaryIntervalMs, start, false};
    movementRelay_ = LoopTimer{kMovementRelayIntervalMs, start, false};
    npcStep_ = LoopTimer{kWorldStepIntervalMs, start, false};
    npcStreaming_ = LoopTimer{kStreamingIntervalMs, 0, false};
    monsterStep_ = LoopTimer{kWorldStepIntervalMs, start, false};
    monsterStreaming_ = LoopTimer{kStreamingIntervalMs, 0, true};
    metricsPublish_ = LoopTimer{kMetricsPublishIntervalMs, 0, true};
    enetMemoryGiveBack_ = LoopTimer{kEnetMemoryGiveBackIntervalMs, start, false};
    publicInfo_ = LoopTimer{kPublicInfoIntervalMs, 0, true};
    wakeFd_ = main_loop_wake_fd();
}

void MainLoop::run() {
    while (run_pass()) {
    }
}

bool MainLoop::run_pass() {
    if (bounded_run_over()) return false;
    hold_while_test_file_exists();
    const std::uint64_t passStartUs = steady_now_us();
    record_stall(passStartUs);
    check_global_bans();
    run_operator_commands();
    take_stop_signal();
    // The disconnections queued above leave here.
    flush_pending_disconnects();
    service_voice_relay(ctx_.voice, steady_now_ms());
    service_game_host();
    refresh_combat_poses();
    // The clients' script events that wait for their turn, within what the pass's budget has left.
    if (ctx_.clientEvents != nullptr) ctx_.clientEvents->run_pass();
    flush_pending_disconnects();
    const std::uint64_t passTimeMs = steady_now_ms();
    if (ctx_.supervisor != nullptr) ctx_.supervisor->keep_alive_if_due(passTimeMs);
    run_shutdown_schedule(passTimeMs);
    traffic_upkeep(passTimeMs);
    run_session_passes(passTimeMs);
    drop_backed_up_peers();
    broadcast_world_environment_when_due(passTimeMs);
    relay_movement_when_due();
    run_npc_steps_when_due();
    run_monster_steps_when_due();
    run_projectile_steps();
    // Every pass: automatic revive, weapon request expiry, up to 64 deferred weapon results and
    // weapon mode tracking.
    if (ctx_.lifeStates != nullptr) run_auto_revive(*ctx_.lifeStates, steady_now_ms());
    if (ctx_.equipment != nullptr) ctx_.equipment->run_weapon_steps(steady_now_ms());
    ctx_.resources.tick(steady_now_ms());
    if (ctx_.watch != nullptr) ctx_.watch->poll(steady_now_ms());
    // Every pass: the consumable settlement queue, then the disconnections queued so far, then
    // native state replication.
    if (ctx_.consumables != nullptr) ctx_.consumables->settle_consumables(steady_now_ms());
    flush_pending_disconnects();
    replicate_native_states();
    replicate_look_states();
    // Every pass: expired mechanism claims, custom key deliveries, then per eligible player its key
    // state, queued door placements and paced world bootstrap.
    if (ctx_.mechanisms != nullptr) ctx_.mechanisms->release_expired_claims(steady_now_ms());
    if (ctx_.customKeys != nullptr) ctx_.customKeys->run_delivery_pass(steady_now_ms());
    if (ctx_.mechanisms != nullptr) ctx_.mechanisms->send_queued_states();
    if (ctx_.worldDoors != nullptr) ctx_.worldDoors->pump_door_placements();
    if (ctx_.worldObjects != nullptr) {
        run_world_bootstrap(ctx_.sessions, *ctx_.worldObjects, ctx_.worldItemDrops, ctx_.pendingDrops, steady_now_ms(),
                            ctx_.customKeys != nullptr ? &ctx_.customKeys->catalog() : nullptr);
    }
    if (ctx_.metrics != nullptr) metricsPublish_.run_if_due(passTimeMs, [this] { ctx_.metrics->publish(); });
    give_back_enet_memory_when_due(passTimeMs);
    if (ctx_.publishPublicInfo) publicInfo_.run_if_due(passTimeMs, ctx_.publishPublicInfo);
    Metrics::figures().loop.record_pass(steady_now_us() - passStartUs);
    previousPassStartUs_ = passStartUs;
    // A signal's stop, like the end of a bounded run, waits for the pending world item drops.
    if ((stopSignal_ != 0 || scheduledStop_) && ctx_.pendingDrops.empty()) ctx_.stopRequested = true;
    return !ctx_.stopRequested;
}

bool MainLoop::bounded_run_over() const {
    if (ctx_.runBoundMs <= 0) return false;
    const std::uint64_t now = steady_now_ms();
    return now - ctx_.runStartMs >= static_cast<std::uint64_t>(ctx_.runBoundMs) && ctx_.pendingDrops.empty();
}

void MainLoop::record_stall(std::uint64_t passStartUs) {
    // The record measures the whole previous pass, and only inside a pickup's capture window.
    if (previousPassStartUs_ == 0 || previousPassStartUs_ > passStartUs) return;
    const std::uint64_t gapUs = passStartUs - previousPassStartUs_;
    if (gapUs < kStallThresholdUs || passStartUs >= ctx_.trace.capture_until_us() || !ctx_.trace.running()) return;
    ctx_.trace.record_loop_gap(passStartUs, gapUs);
}

void MainLoop::check_global_bans() {
    const std::uint64_t nowSeconds = unix_time_ms() / 1000;
    if (!ctx_.listing.global_bans_current(nowSeconds)) return;
    const std::uint64_t revision = ctx_.listing.global_ban_revision();
    if (globalBanRevisionWasHandled_ && revision == globalBanRevisionHandled_) return;
    const std::size_t disconnected =
        ctx_.sessionEnd != nullptr ? ctx_.sessionEnd->disconnect_globally_banned(ctx_.listing, nowSeconds) : 0;
    if (disconnected != 0) {
        std::printf("[security] official policy update disconnected %zu active player(s)\n", disconnected);
        std::fflush(stdout);
    }
    globalBanRevisionHandled_ = revision;
    globalBanRevisionWasHandled_ = true;
}

void MainLoop::take_stop_signal() {
    const int signal = take_shutdown_signal();
    if (signal == 0 || stopSignal_ != 0) return;
    stopSignal_ = signal;
    std::printf("[signal] %s: server shutdown requested\n", shutdown_signal_name(signal));
    std::fflush(stdout);
}

// The warnings that came due, then, at the deadline, the same stop as a signal's.
void MainLoop::run_shutdown_schedule(std::uint64_t passTimeMs) {
    if (ctx_.schedule != nullptr && ctx_.schedule->run_due(passTimeMs)) scheduledStop_ = true;
}

// Test builds only: the loop stands still while the test's file exists, as a hung loop would.
void MainLoop::hold_while_test_file_exists() {
#ifdef QELMP_TEST_SETTINGS
    const std::string& path = ctx_.config.testing.holdLoopFile;
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) return;
    std::printf("[testing] main loop held\n");
    std::fflush(stdout);
    while (::access(path.c_str(), F_OK) == 0) ::usleep(10000);
    std::printf("[testing] main loop released\n");
    std::fflush(stdout);
#endif
}

void MainLoop::run_operator_commands() {
    if (ctx_.webAdmin != nullptr) ctx_.webAdmin->run_main_thread_jobs();
    run_queued_admin_commands(ctx_.commands, ctx_.executor, kCommandsPerPass);
}

void MainLoop::flush_pending_disconnects() {
    if (ctx_.sessionEnd != nullptr) ctx_.sessionEnd->flush_pending_disconnects();
}

// Each service call that finds no queued event starts a socket round: a send pass over every
// peer, a read of up to 256 datagrams, another send pass. The events a round queued are taken
// without starting another round; a further round follows only when the last one read a full
// batch (the socket may hold more), so a busy pass keeps reading while a trickle of datagrams no
// longer costs a send pass per event. What arrives after a short round is the next pass's.
//
// An idle pass waits in its own poll instead (wait_until_due) and then services the host without
// a wait, and not at all while no peer slot is in use and no datagram came.
void MainLoop::service_game_host() {
    if (!idle()) {
        // Found again by the first idle pass: a busy pass may take or free slots.
        gameHostQuiet_ = false;
        service_host_events(kHostWaitMs);
        return;
    }
    const bool readable = wait_until_due(idle_wait_ms());
    if (gameHostQuiet_ && !readable) return;
    service_host_events(0);
    // Every slot stays free until a datagram comes: only a remote peer's connect takes one here.
    gameHostQuiet_ = std::all_of(ctx_.host.peers, ctx_.host.peers + ctx_.host.peerCount,
                                 [](const ENetPeer& peer) { return peer.state == ENET_PEER_STATE_DISCONNECTED; });
}

void MainLoop::service_host_events(enet_uint32 waitMs) {
    ENetEvent event;
    int handled = 0;
    for (;;) {
        const enet_uint32 receivedBefore = ctx_.host.totalReceivedPackets;
        if (Net::service_host(&ctx_.host, &event, waitMs) <= 0) return;
        handle_host_event(event);
        if (++handled >= kHostEventsPerPass) return;
        while (enet_host_check_events(&ctx_.host, &event) > 0) {
            handle_host_event(event);
            if (++handled >= kHostEventsPerPass) return;
        }
        if (ctx_.host.totalReceivedPackets - receivedBefore < kHostDatagramsPerRead) return;
    }
}

// With a peer connected (or anything else in flight) the pass keeps its 1 ms cadence. A stop
// asked for earlier in this pass (a "quit" just run) ends the pass without a wait.
bool MainLoop::idle() const {
    return ctx_.host.connectedPeers == 0 && ctx_.sessions.empty() && ctx_.pendingDrops.empty() &&
           !ctx_.voice.has_connected_peers() && stopSignal_ == 0 && !scheduledStop_ && !ctx_.stopRequested;
}

// Until the next step that has a due time, at most kIdleWaitLimitMs (see there).
enet_uint32 MainLoop::idle_wait_ms() const {
    const std::uint64_t now = steady_now_ms();
    std::uint64_t limitMs = kIdleWaitLimitMs;
#ifdef QELMP_TEST_SETTINGS
    if (ctx_.config.testing.idleWaitLimitMs != 0) limitMs = ctx_.config.testing.idleWaitLimitMs;
#endif
    std::uint64_t dueMs = now + limitMs;
    // The NPC and monster steps with something to move keep their interval; projectiles move
    // every pass, and ENet's own timers run in a host service.
    if (ctx_.npcStep != nullptr && ctx_.npcStep->npcs.count() != 0) {
        dueMs = std::min(dueMs, npcStep_.lastMs + npcStep_.intervalMs);
    }
    if (ctx_.monsterStep != nullptr && !ctx_.monsterStep->monsters.step_idle()) {
        dueMs = std::min(dueMs, monsterStep_.lastMs + monsterStep_.intervalMs);
    }
    if (!gameHostQuiet_ || (ctx_.magic != nullptr && ctx_.magic->projectile_count() != 0) ||
        (ctx_.ranged != nullptr && ctx_.ranged->projectile_count() != 0)) {
        dueMs = std::min<std::uint64_t>(dueMs, now + kIdleActiveWaitMs);
    }
    dueMs = std::min(dueMs, ctx_.resources.next_timer_due_ms());
    dueMs = std::min(dueMs, ctx_.worldEnvironment.next_due_ms());
    if (ctx_.schedule != nullptr) dueMs = std::min(dueMs, ctx_.schedule->next_due_ms());
    if (ctx_.runBoundMs > 0) dueMs = std::min(dueMs, ctx_.runStartMs + static_cast<std::uint64_t>(ctx_.runBoundMs));
    return dueMs <= now ? 0 : static_cast<enet_uint32>(dueMs - now);
}

// One poll over the game host's socket, the voice host's and the wake descriptor. True when the
// game socket has a datagram (or the poll failed, so the host is serviced as before).
bool MainLoop::wait_until_due(enet_uint32 waitMs) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = pollfd{static_cast<int>(ctx_.host.socket), POLLIN, 0};
    if (wakeFd_ >= 0) fds[count++] = pollfd{wakeFd_, POLLIN, 0};
    if (const int voiceSocket = ctx_.voice.socket_descriptor(); voiceSocket >= 0) {
        fds[count++] = pollfd{voiceSocket, POLLIN, 0};
    }
    const int ready = ::poll(fds, count, static_cast<int>(waitMs));
    if (ready < 0) return true;
    if (wakeFd_ >= 0 && fds[1].revents != 0) take_main_loop_wakes();
    return fds[0].revents != 0;
}

void MainLoop::handle_host_event(ENetEvent& event) {
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT: ctx_.receivePath.on_peer_connect(event.peer); break;
        case ENET_EVENT_TYPE_RECEIVE:
            ctx_.receivePath.dispatch_game_packet(event.peer, event.channelID, event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT: ctx_.receivePath.on_peer_disconnect(event); break;
        default: break;
    }
}

void MainLoop::traffic_upkeep(std::uint64_t passTimeMs) {
    ctx_.traffic.prune(passTimeMs);
    trafficSummary_.run_if_due(passTimeMs, [this] { report_traffic_summary(ctx_.traffic); });
}

// Consumable use expiry, consumable effect ticks, handshake, authentication and position-control
// time-outs, the end of timed interactions, client time-outs.
void MainLoop::run_session_passes(std::uint64_t passTimeMs) {
    if (ctx_.upkeep != nullptr) run_session_upkeep(ctx_.sessions, *ctx_.upkeep, passTimeMs);
}

// A peer whose reliable packets waiting in the server went over a bound is dropped: one line
// with the bound, then the player quit and a disconnection that waits for nothing.
void MainLoop::drop_backed_up_peers() {
    if (ctx_.pacing == nullptr) return;
    for (const Net::BacklogOverflow& overflow : ctx_.pacing->take_overflowed()) {
        ENetPeer* peer = overflow.peer;
        if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->connectID != overflow.connect_id) continue;
        const PlayerSession* session = ctx_.sessions.find(peer);
        std::printf("[network] dropped player=%u address=%s reason=%s waiting=%zu bytes=%zu\n",
                    session != nullptr ? session->player_id : 0U,
                    session != nullptr ? session->address_text.c_str() : "unknown",
                    overflow.bound == Net::BacklogOverflow::Bound::PerPeer ? "reliable-backlog"
                                                                           : "reliable-backlog-total",
                    overflow.packets, overflow.bytes);
        std::fflush(stdout);
        if (ctx_.sessionEnd != nullptr) {
            ctx_.sessionEnd->handle_player_quit(peer);
        } else {
            ctx_.receivePath.handle_player_quit(peer);
        }
        enet_peer_disconnect_now(peer, static_cast<enet_uint32>(Net::RejectReason::Kicked));
    }
}

void MainLoop::broadcast_world_environment_when_due(std::uint64_t passTimeMs) {
    // The broadcaster keeps the time of the last broadcast, so a change broadcast by a command
    // postpones this one by a full interval.
    ctx_.worldEnvironment.broadcast_if_due(passTimeMs);
}

void MainLoop::relay_movement_when_due() {
    const std::uint64_t now = steady_now_ms();
    if (!movementRelay_.due(now)) return;
    Metrics::figures().loop.record_lateness(Metrics::LoopTimerName::movement_relay, movementRelay_.lateness_ms(now));
    if (ctx_.relay != nullptr && !ctx_.sessions.empty()) ctx_.relay->relay_player_movement(now);
    movementRelay_.ran_at(now);
}

void MainLoop::run_npc_steps_when_due() {
    const std::uint64_t now = steady_now_ms();
    if (npcStep_.due(now)) {
        Metrics::figures().loop.record_lateness(Metrics::LoopTimerName::npc_step, npcStep_.lateness_ms(now));
    }
    npcStep_.run_if_due(now, [this, now] {
        if (ctx_.npcStep == nullptr) return;
        // With no NPC the step has nothing to move once it has run after the last one went (that
        // run ends the combat states of the NPCs that are gone).
        const bool empty = ctx_.npcStep->npcs.count() == 0;
        if (empty && npcStepRanEmpty_) return;
        npcStepRanEmpty_ = empty;
        const std::uint64_t startUs = steady_now_us();
        run_npc_step(*ctx_.npcStep, now);
        Metrics::figures().loop.record_world_step(Metrics::WorldStepName::npcs, steady_now_us() - startUs);
    });
    npcStreaming_.run_if_due(now, [this, now] {
        if (ctx_.npcs != nullptr) stream_npcs_to_players(*ctx_.npcs, now);
    });
}

void MainLoop::run_monster_steps_when_due() {
    const std::uint64_t now = steady_now_ms();
    const MonsterStepServices* monsters = ctx_.monsterStep;
    if (monsters == nullptr) return;
    if (monsterStep_.due(now)) {
        Metrics::figures().loop.record_lateness(Metrics::LoopTimerName::monster_step, monsterStep_.lateness_ms(now));
    }
    monsterStep_.run_if_due(now, [monsters, now] {
        const std::uint64_t startUs = steady_now_us();
        run_monster_step(*monsters, now);
        Metrics::figures().loop.record_world_step(Metrics::WorldStepName::monsters, steady_now_us() - startUs);
    });
    monsterStreaming_.run_if_due(now, [monsters] { run_monster_streaming(*monsters); });
}

// The movement reports of the service only marked their sessions: the magic and ranged poses
// follow here, once a pass for what changed, before anything after the receiving reads them.
void MainLoop::refresh_combat_poses() {
    if (ctx_.magic != nullptr) ctx_.magic->refresh_poses(steady_now_ms());
    if (ctx_.ranged != nullptr) ctx_.ranged->sweep_ranged_positions(steady_now_ms());
}

// Every pass, so that projectiles move with the pass rate: the magic step, then the ranged step,
// each with its own target list, hits and health pass.
void MainLoop::run_projectile_steps() {
    const std::uint64_t startUs = steady_now_us();
    if (ctx_.magic != nullptr) ctx_.magic->run_projectile_step(steady_now_ms());
    if (ctx_.ranged != nullptr) ctx_.ranged->run_ranged_step(steady_now_ms());
    Metrics::figures().loop.record_world_step(Metrics::WorldStepName::projectiles, steady_now_us() - startUs);
}

// Each keeps its own next-run time: mount and look every 50 ms, acrobatics and climb every 25 ms.
void MainLoop::replicate_native_states() {
    if (ctx_.native != nullptr) ctx_.native->replicate_native_states(steady_now_ms());
}

// The game host's ENet blocks are freed on this thread, so its free lists are the ones to shrink
// after a burst. A large give-back is said, so an operator sees where the memory went.
void MainLoop::give_back_enet_memory_when_due(std::uint64_t passTimeMs) {
    enetMemoryGiveBack_.run_if_due(passTimeMs, [] {
        const std::size_t given = enet_pool_give_back_idle();
        if (given < kEnetPoolTrimAfterBytes) return;
        std::printf("[memory] ENet free lists gave back %zu KiB, %zu KiB kept\n", given >> 10,
                    enet_pool_cached_bytes() >> 10);
    });
}

void MainLoop::replicate_look_states() {
    if (ctx_.native != nullptr) ctx_.native->replicate_look_states(steady_now_ms());
}

}  // namespace QELMP::Server
