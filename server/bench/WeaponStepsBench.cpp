// The player steps that open every main-loop pass: the automatic revive, then request expiry,
// deferred results and weapon mode tracking over N joined players, each with an equipment report
// and two weapon requests still waiting for the client (the requests stay, so every pass walks
// them all); a tenth of the players lie downed with a revive deadline still to come. The budget
// at 4096 players is 1 % of the 16 ms step, 160 us.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/players/LifeState.h"
#include "protocol/sessions/PlayerSession.h"

using namespace QELMP;

namespace {

void BM_WeaponSteps(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    std::vector<ENetPeer> peers(players);
    Server::PlayerSessionMap sessions;
    std::size_t raised = 0;
    Server::EquipmentControl control(Server::EquipmentServices{
        .sessions = sessions,
        .trigger_resource_event = [&raised](const std::string&, const std::string&,
                                            const Server::ScriptValueList&) { return ++raised != 0; },
        .trigger_server_event = [&raised](const std::string&, const Server::ScriptValueList&) { ++raised; },
    });
    const std::uint64_t now = Bench::steady_ms();
    std::uint32_t progression_values = 0;
    Server::ReviveSchedule schedule;
    const Server::LifeStateServices life{
        .sessions = sessions,
        .trigger_server_event = [&raised](const std::string&, const Server::ScriptValueList&) { ++raised; },
        .now_ms = [now] { return now; },
        .progression_counter = progression_values,
        .revive_schedule = schedule,
    };
    for (std::size_t i = 0; i < players; ++i) {
        Server::PlayerSession& session = sessions.find_or_create(&peers[i]);
        session.player_id = static_cast<std::uint32_t>(i + 1);
        session.joined = true;
        session.state_images.life_state.set(Net::PlayerLifeStatePacket::revision, 1);
        session.state_images.equipment.set(Net::EquipmentStatePacket::server_time_ms, now);
        session.state_images.equipment.set(Net::EquipmentStatePacket::weapon_kind, static_cast<std::uint8_t>(i % 9));
        session.state_images.equipment.set(Net::EquipmentStatePacket::flags, 6);
        session.state_images.has_equipment = true;
        session.weapon_control.pending = {{1, "1h_sword_01", "demo", now, 1}, {2, "bow_long_01", "demo", now, 1}};
        if (i % 10 == 0) {
            Net::PlayerLifeStatePacket& record = session.state_images.life_state;
            record.set(Net::PlayerLifeStatePacket::state, Server::kLifeDowned);
            record.set(Net::PlayerLifeStatePacket::cause, Server::kLifeCauseAutoRevive);
            record.set(Net::PlayerLifeStatePacket::revive_deadline_ms, now + 60000);
            schedule.add(now + 60000, session.player_id);
        }
    }
    for (auto _ : state) {
        Server::run_auto_revive(life, now);
        control.run_weapon_steps(now);
        benchmark::ClobberMemory();
    }
    state.counters["raised"] = static_cast<double>(raised);
}

}  // namespace

BENCHMARK(BM_WeaponSteps)->Arg(100)->Arg(1000)->Arg(4096)->Unit(benchmark::kMicrosecond);
