// One interaction report (type 8) handled and relayed among N joined players on real ENet peers,
// a tenth of whom have the sender streamed in. Each iteration is a new swing, so every packet
// takes the full path: checks, completion, timing, the stored slots and the relay. The budget
// at 1000 players is 0.1 % of the 16 ms step per packet, 16 us.
#include <benchmark/benchmark.h>

#include "LoopbackPlayers.h"
#include "protocol/players/InteractionState.h"

using namespace QELMP;

namespace {

void BM_InteractionState(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Bench::LoopbackPlayers peers;
    if (!peers.connect(count)) {
        state.SkipWithError("loopback players did not connect");
        return;
    }
    Server::PlayerSession& sender = *peers.players[0];
    for (std::size_t i = 1; i < count; ++i) {
        if (i % 10 == 0) peers.players[i]->streamed_ids.insert(sender.player_id);
    }
    const Server::InteractionServices services{peers.sessions, {}};
    Net::InteractionStatePacket packet;
    packet.set(Net::InteractionStatePacket::kind, 3);  // a sword swing
    packet.set(Net::InteractionStatePacket::state, 3);
    packet.set(Net::InteractionStatePacket::sub_kind, 1);
    packet.set(Net::InteractionStatePacket::duration_ms, 500);
    packet.set(Net::InteractionStatePacket::animation_id, 0x0D90B9DAu);
    packet.set(Net::InteractionStatePacket::play_rate, 1.0f);
    packet.set(Net::InteractionStatePacket::timing_valid, 1);
    std::uint32_t sequence = 0;
    const std::uint64_t now = Bench::steady_ms();
    std::size_t relayed = 0;
    for (auto _ : state) {
        packet.set(Net::InteractionStatePacket::sequence, ++sequence);
        Server::handle_interaction_state(services, sender, packet, now);
        state.PauseTiming();
        relayed += peers.discard_sent();
        state.ResumeTiming();
    }
    state.counters["relayed"] = benchmark::Counter(static_cast<double>(relayed), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_InteractionState)->Arg(100)->Arg(1000)->Arg(4096)->Unit(benchmark::kMicrosecond);
