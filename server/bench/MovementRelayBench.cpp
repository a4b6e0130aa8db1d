// The movement relay pass: N admitted players move in one area and each timed pass relays every
// snapshot to the players in range. Real ENet peers on loopback: one client host holds the N game
// connections; what a pass queues is taken off the server's peers untimed, without sending it.
//
// Two areas: "town" spreads the players over a 1 km square (100000 engine units a side) with the
// default sync distance of 15000, so each sees a few percent of the others; "crowd" puts all of
// them within the sync distance of each other, the worst case of N x (N - 1) packets a pass.
//
// ENet allocates through the server's pooled allocator here, as in the server: with glibc's
// malloc the sends' blocks are folded back together by whatever larger allocation comes between
// passes, and the timing follows the allocator's state more than the relay's work.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "LoopbackPlayers.h"
#include "core/foundation/EnetMemory.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/packets/Packets.h"
#include "protocol/sessions/PlayerSession.h"

using namespace QELMP;

namespace {

constexpr double kSyncDistance = 15000.0;
constexpr double kTownSide = 100000.0;
constexpr double kCrowdSide = 10000.0;  // the diagonal stays below the sync distance
constexpr float kWalkSpeed = 350.0f;    // engine units per second

// The pooled allocator for one benchmark, and malloc again for the others: every ENet block of
// the benchmark is freed before the guard ends.
struct PooledEnetMemory {
    PooledEnetMemory() { Server::initialize_enet_with_pooled_memory(); }
    ~PooledEnetMemory() {
        ENetCallbacks callbacks{};
        callbacks.malloc = std::malloc;
        callbacks.free = std::free;
        enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
    }
    PooledEnetMemory(const PooledEnetMemory&) = delete;
    PooledEnetMemory& operator=(const PooledEnetMemory&) = delete;
};

struct Walker {
    double x = 0.0;
    double y = 0.0;
    float vx = 0.0f;
    float vy = 0.0f;
};

struct Area {
    Bench::LoopbackPlayers peers;
    Server::PlayerSessionMap& sessions = peers.sessions;
    std::vector<Server::PlayerSession*>& players = peers.players;
    std::vector<Walker> walkers;
    double side = 0.0;
    std::uint64_t now = 0;

    bool set_up(std::size_t count, double area_side) {
        side = area_side;
        if (!peers.connect(count)) return false;
        std::mt19937 random(20240613);
        std::uniform_real_distribution<double> coordinate(0.0, side);
        std::uniform_real_distribution<double> heading(0.0, 6.283185307179586);
        for (std::size_t i = 0; i < count; ++i) {
            const double angle = heading(random);
            walkers.push_back({coordinate(random), coordinate(random), static_cast<float>(kWalkSpeed * std::cos(angle)),
                               static_cast<float>(kWalkSpeed * std::sin(angle))});
        }
        now = Bench::steady_ms();
        return true;
    }

    // What the intake would have stored by now: everybody walks on, turning back at the edges.
    void store_snapshots() {
        for (std::size_t i = 0; i < players.size(); ++i) {
            Walker& w = walkers[i];
            w.x += w.vx * 0.016;
            w.y += w.vy * 0.016;
            if (w.x < 0.0 || w.x > side) w.vx = -w.vx;
            if (w.y < 0.0 || w.y > side) w.vy = -w.vy;
            Server::PlayerSession& session = *players[i];
            Net::PlayerMovementPacket& s = session.snapshot;
            s.set(Net::PlayerMovementPacket::player_id, session.player_id);
            s.set(Net::PlayerMovementPacket::sequence, s.get(Net::PlayerMovementPacket::sequence) + 1);
            s.set(Net::PlayerMovementPacket::time_ms, now);
            s.set(Net::PlayerMovementPacket::x, static_cast<float>(w.x));
            s.set(Net::PlayerMovementPacket::y, static_cast<float>(w.y));
            s.set(Net::PlayerMovementPacket::z, 0.0f);
            s.set(Net::PlayerMovementPacket::yaw, static_cast<float>(std::atan2(w.vy, w.vx) * 57.29577951308232));
            s.set(Net::PlayerMovementPacket::velocity_x, w.vx);
            s.set(Net::PlayerMovementPacket::velocity_y, w.vy);
            s.set(Net::PlayerMovementPacket::speed, kWalkSpeed);
            s.set(Net::PlayerMovementPacket::movement_mode, 0);
            s.set(Net::PlayerMovementPacket::flags, 1);  // moving: extrapolated
            session.has_snapshot = true;
            session.snapshot_ms = now;
        }
    }

    std::size_t discard_sent() { return peers.discard_sent(); }
};

void BM_MovementRelayPass(benchmark::State& state, double side) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const PooledEnetMemory memory;
    Bench::QuietStdout quiet;
    Area area;
    if (!area.set_up(count, side)) {
        state.SkipWithError("relay area set-up failed");
        return;
    }
    Server::MovementRelay relay(area.sessions, kSyncDistance);

    // Untimed: the first passes stream everybody in to everybody in range.
    for (int pass = 0; pass < 3; ++pass) {
        area.now += Server::kRelayPeriodMs;
        area.store_snapshots();
        relay.relay_player_movement(area.now);
        area.discard_sent();
    }

    std::size_t packets = 0;
    std::size_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        area.now += Server::kRelayPeriodMs;
        area.store_snapshots();
        state.ResumeTiming();

        relay.relay_player_movement(area.now);

        state.PauseTiming();
        packets += area.discard_sent();
        ++passes;
        state.ResumeTiming();
    }
    state.counters["packets_per_pass"] = passes == 0 ? 0.0 : static_cast<double>(packets) / static_cast<double>(passes);
    state.counters["receivers_per_player"] =
        passes == 0 ? 0.0 : static_cast<double>(packets) / static_cast<double>(passes) / static_cast<double>(count);
}

BENCHMARK_CAPTURE(BM_MovementRelayPass, town, kTownSide)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MovementRelayPass, crowd, kCrowdSide)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
