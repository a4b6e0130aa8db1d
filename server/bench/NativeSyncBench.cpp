// The native sync passes: N admitted players stand within the sync distance of each other, every
// one ready for every feature, and half of them active (looking, climbing, rolling, riding).
// "changing": every pass follows a new observation of each active player, so each is sent to
// every other player; "steady": nothing changed since the last pass, which then sends nothing.
// Real ENet peers on loopback; what a pass queues is taken off the peers untimed.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <memory>
#include <random>
#include <string>

#include "LoopbackPlayers.h"
#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/native/AnimationNativeTrackers.h"
#include "protocol/native/LookNativeTracker.h"
#include "protocol/native/MountSyncTable.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/native/NativeSync.h"
#include "protocol/players/Progression.h"

using namespace QELMP;

namespace {

// Must stay above the diagonal of the spawn square, so that every pair of players is in range:
// 10000 * 1.414 is about 14142, under 15000. Raising kCrowdSide past about 10600 would leave some
// pairs out of range and lower the packet count.
constexpr double kSyncDistance = 15000.0;
constexpr double kCrowdSide = 10000.0;

enum class Feature { look, climb, acrobatics, mount };

// Members are destroyed in reverse order, so sync goes before the senders it was built with, and
// both go before sequence and peers. Until set_up has succeeded, sync is null and neither observe
// nor run_pass may be called.
struct Crowd {
    Bench::LoopbackPlayers peers;
    Server::ClientEventSequence sequence;
    std::unique_ptr<Server::NativeFeatureSenders> senders;
    std::unique_ptr<Server::NativeSync> sync;
    // Simulated clock in milliseconds. It starts at the real steady time, and after that only the
    // benchmark moves it, so the gap between passes does not depend on how long a pass takes.
    std::uint64_t now = 0;
    std::int64_t observation = 0;
    // One lease per active player, in the order of active(); observe relies on that order to find
    // each player's own.
    std::vector<std::uint64_t> leases;

    bool set_up(std::size_t count) {
        if (!peers.connect(count)) return false;
        senders = std::make_unique<Server::NativeFeatureSenders>(peers.sessions, sequence);
        sync =
            std::make_unique<Server::NativeSync>(Server::NativeSyncServices{peers.sessions, *senders, kSyncDistance});
        now = Bench::steady_ms();
        // The fixed seed repeats the same layout on every run, so timings stay comparable.
        std::mt19937 random(20261217);
        std::uniform_real_distribution<double> coordinate(0.0, kCrowdSide);
        Server::SkillSet skills{};
        skills[0] = (1u << 0) | (1u << 3);  // acrobatics, climbing
        for (Server::PlayerSession* session : peers.players) {
            Net::PlayerMovementPacket& s = session->snapshot;
            s.set(Net::PlayerMovementPacket::player_id, session->player_id);
            s.set(Net::PlayerMovementPacket::x, static_cast<float>(coordinate(random)));
            s.set(Net::PlayerMovementPacket::y, static_cast<float>(coordinate(random)));
            s.set(Net::PlayerMovementPacket::movement_mode, 1);
            session->has_snapshot = true;
            session->state_images.has_progression = true;
            Server::set_talent_flags(session->state_images.progression, skills);
            // Everyone already streams everyone else: 1000 players make 999000 entries, all filled
            // in before timing starts.
            for (Server::PlayerSession* other : peers.players) {
                if (other != session) session->streamed_ids.insert(other->player_id);
            }
            const std::uint32_t id = session->player_id;
            sync->look().mark_ready(id);
            sync->climb().mark_ready_v1(id, now);
            // Only ids divisible by four are marked for v2 as well, so a climb pass meets both
            // kinds of receiver.
            if (id % 4 == 0) sync->climb().mark_ready_v2(id);
            sync->acrobatics().mark_ready(id, now);
            sync->mounts().mark_ready(id, now);
        }
        refresh_snapshots();
        for (Server::PlayerSession* session : active()) {
            leases.push_back(*sync->mounts().grant_lease(session->player_id, "bench", now));
        }
        return true;
    }

    // Takes indexes 0, 2, 4 and so on: 50 of 100 players, and an odd count rounds up. The order is
    // stable while peers.players is unchanged.
    std::vector<Server::PlayerSession*> active() const {
        std::vector<Server::PlayerSession*> out;
        for (std::size_t k = 0; k < peers.players.size(); k += 2) out.push_back(peers.players[k]);
        return out;
    }

    // Covers the idle players too. Call it after moving now, so that no snapshot lags behind the
    // clock.
    void refresh_snapshots() {
        for (Server::PlayerSession* session : peers.players) session->snapshot_ms = now;
    }

    // One new observation of every active player.
    void observe(Feature feature) {
        // Raised before use, so the first observation is number 1. The values sent below are the
        // same on each call; apart from the time, this number is all that tells a new observation
        // from the last.
        ++observation;
        std::size_t k = 0;
        for (Server::PlayerSession* session : active()) {
            const std::uint32_t id = session->player_id;
            switch (feature) {
                case Feature::look:
                    sync->look().observe(id, {observation, 0, 0, 20.0, -5.0, 0.5}, now, true, 0, 0);
                    break;
                // The braces are required: without them the later case labels would jump past the
                // initialization of o.
                case Feature::climb: {
                    Server::ClimbObservation o;
                    o.sequence = observation;
                    o.animation = 60;
                    o.time = 0.5f;
                    o.attachments.push_back({2, 1, {1.5f, -2.0f, 3.0f}, {0.0f, 90.0f, 0.0f}, {1.0f, 1.0f, 1.0f}});
                    sync->climb().observe(id, o, now, true, true);
                    break;
                }
                case Feature::acrobatics:
                    sync->acrobatics().observe(id, {observation, 22, 0, 0.5f, 0.0f, 0.0f, 1.0f, false}, now, true);
                    break;
                case Feature::mount: {
                    Server::MountObservation o;
                    o.lease_id = leases[k];
                    o.sequence = static_cast<std::uint64_t>(observation);
                    // The player's own snapshot position is reported and also passed as the
                    // position argument below, so the two never differ.
                    o.position = {session->snapshot.get(Net::PlayerMovementPacket::x),
                                  session->snapshot.get(Net::PlayerMovementPacket::y), 0.0};
                    std::string result;
                    sync->mounts().evaluate_transition(id, o, now, o.position, true, true, result);
                    break;
                }
            }
            ++k;
        }
    }

    void run_pass(Feature feature) {
        switch (feature) {
            case Feature::look: return sync->replicate_look(now);
            case Feature::climb: return sync->replicate_climb_state(now);
            case Feature::acrobatics: return sync->replicate_acrobatics_state(now);
            case Feature::mount: return sync->replicate_mount_sync(now);
        }
    }
};

// Simulated milliseconds between two observations of a feature.
std::uint64_t interval_of(Feature feature) {
    return feature == Feature::climb || feature == Feature::acrobatics ? 25 : 50;
}

void BM_NativeSyncPass(benchmark::State& state, Feature feature, bool changing) {
    const auto count = static_cast<std::size_t>(state.range(0));
    enet_initialize();
    // Declared before crowd, so it is still in place while the crowd is torn down.
    Bench::QuietStdout quiet;
    Crowd crowd;
    if (!crowd.set_up(count)) {
        state.SkipWithError("crowd set-up failed");
        return;
    }
    // Untimed: the first observation reaches everybody.
    crowd.now += interval_of(feature);
    crowd.refresh_snapshots();
    crowd.observe(feature);
    crowd.run_pass(feature);
    // Empties the peers so that the first counted pass does not include these packets.
    crowd.peers.discard_sent();

    std::size_t packets = 0;
    std::size_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // When steady, the clock stands still as well: each pass repeats the untimed one at the
        // same now.
        if (changing) {
            crowd.now += interval_of(feature);
            crowd.refresh_snapshots();
            crowd.observe(feature);
        }
        state.ResumeTiming();

        crowd.run_pass(feature);

        state.PauseTiming();
        // Draining after each pass gives the packet count and keeps queued packets from piling up
        // over the iterations.
        packets += crowd.peers.discard_sent();
        ++passes;
        state.ResumeTiming();
    }
    state.counters["packets_per_pass"] = passes == 0 ? 0.0 : static_cast<double>(packets) / static_cast<double>(passes);
}

// Sender and receiver pairs grow with the square of the crowd: 50 * 99 = 4950 at 100 players, 500
// * 999 = 499500 at 1000.
#define NATIVE_SYNC_BENCH(name, feature, changing) \
    BENCHMARK_CAPTURE(BM_NativeSyncPass, name, feature, changing) \
        ->Arg(100) \
        ->Arg(500) \
        ->Arg(1000) \
        ->Unit(benchmark::kMillisecond) \
        ->UseRealTime()

NATIVE_SYNC_BENCH(look_changing, Feature::look, true);
NATIVE_SYNC_BENCH(look_steady, Feature::look, false);
NATIVE_SYNC_BENCH(climb_changing, Feature::climb, true);
NATIVE_SYNC_BENCH(climb_steady, Feature::climb, false);
NATIVE_SYNC_BENCH(acrobatics_changing, Feature::acrobatics, true);
NATIVE_SYNC_BENCH(acrobatics_steady, Feature::acrobatics, false);
NATIVE_SYNC_BENCH(mount_changing, Feature::mount, true);
NATIVE_SYNC_BENCH(mount_steady, Feature::mount, false);

}  // namespace
