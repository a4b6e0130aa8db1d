// The per-player part of the world upkeep of every main-loop pass (the paced bootstrap) over N
// admitted players on real loopback peers: idle (nothing queued), and with every player in the
// middle of a 150-object, 16384-drop bootstrap (each pass sends its 96 packets: the last 50
// objects and 46 drops). What a pass queues is discarded untimed. The idle budget at 1000
// players is 1 % of the 16 ms step, 160 us.
//
// The custom key delivery of the same step (the definition pump and the keyring round robin) over
// N tracked players who hold some of 16 keys and were sent everything already: each pass walks
// every player's empty pending set and counts the keys of the 8 players whose keyring is due.
//
// The mechanism sub-steps of the same step over 4328 unclaimed objects and N registered players:
// the release of expired claims, and every player's queued states, idle (queues drained) or with
// every player newly registered (each pass sends 8 states per player until the queues run dry).
//
// The door pump of the same step over 4096 placed doors and N players who were sent every door
// already (their queues empty): each pass walks the sessions and finds nothing to send.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "LoopbackPlayers.h"
#include "core/foundation/WireId.h"
#include "core/process/WorldBootstrap.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "providers/customkeys/CustomKeyCallbacks.h"
#include "providers/customkeys/CustomKeyDefinition.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"
#include "providers/doors/WorldDoorCallbacks.h"
#include "world/items/WorldItemDropTable.h"

using namespace QELMP;

namespace {

constexpr std::size_t kObjects = 150;
constexpr std::size_t kObjectsAlreadySent = 100;

void BM_WorldUpkeep(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool bootstrapping = state.range(1) != 0;
    Bench::LoopbackPlayers players;
    if (!players.connect(count)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    Server::WorldObjectStates objects;
    Server::WorldItemDropTable drops;
    const Server::PendingWorldItemDropTable pending;
    std::vector<std::uint64_t> object_ids, drop_ids;
    if (bootstrapping) {
        for (std::uint64_t id = 1; id <= kObjects; ++id) {
            objects.states[id] = Net::WorldObjectStatePacket{};
            object_ids.push_back(id);
        }
        for (std::size_t i = 0; i < Server::kMaxLiveWorldItemDrops; ++i) {
            const auto image = drops.spawn({Server::wire_id("itfo_apple"), 1, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0}, 1);
            drop_ids.push_back(image->get(Net::WorldItemDropPacket::drop_id));
        }
        for (Server::PlayerSession* session : players.players) {
            session->bootstrap.world_object_ids = object_ids;
            session->bootstrap.drop_ids = drop_ids;
        }
    }
    std::size_t sent = 0;
    for (auto _ : state) {
        Server::run_world_bootstrap(players.sessions, objects, &drops, pending, Bench::steady_ms());
        state.PauseTiming();
        sent += players.discard_sent();
        for (Server::PlayerSession* session : players.players) {
            session->bootstrap.next_world_object = bootstrapping ? kObjectsAlreadySent : 0;
            session->bootstrap.next_drop = 0;
        }
        state.ResumeTiming();
    }
    state.counters["sent_per_pass"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

constexpr int kBenchKeys = 16;

void BM_CustomKeyDelivery(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Bench::LoopbackPlayers players;
    if (!players.connect(count)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    CustomKeys::Catalog catalog;
    CustomKeys::CustomKeyItemRegistry registry;
    const Server::WorldItemDropTable drops;
    const Server::PendingWorldItemDropTable pending;
    std::size_t sent = 0;
    Server::CustomKeyCallbacks keys(Server::CustomKeyWiring{
        .sessions = players.sessions,
        .catalog = catalog,
        .registry = registry,
        .drops = drops,
        .pending_drops = pending,
        .trigger_client_event = [&sent](const std::string&, std::uint32_t, const std::string&,
                                        const Server::ScriptValueList&) { return ++sent != 0; },
        .trigger_server_event = {},
    });
    std::string item, reason;
    for (int k = 0; k < kBenchKeys; ++k) {
        CustomKeys::apply_key_definition(catalog, registry, "bench", "key" + std::to_string(k), {{"name", "Key"}}, item,
                                         reason);
    }
    for (Server::PlayerSession* session : players.players) {
        catalog.add_player(session->player_id, session->player_id);
        session->inventory["ck:bench:key" + std::to_string(session->player_id % kBenchKeys)] = 1;
    }
    // Every definition and a first keyring go out before the timing starts.
    std::uint64_t now = 1;
    while (std::any_of(catalog.players.begin(), catalog.players.end(),
                       [](const auto& player) { return player.second.keyring_revision == 0; })) {
        keys.run_delivery_pass(now += 101);
    }
    players.discard_sent();
    sent = 0;
    for (auto _ : state) {
        keys.run_delivery_pass(now += 101);
    }
    state.counters["sent_per_pass"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

constexpr std::uint64_t kMechanismObjects = 4328;

// Unclaimed levers 1..4328, made through accepted requests of player 1 (rate window respected).
std::uint64_t fill_mechanisms(Server::MechanismStore& store) {
    store.set_mechanism_placement_lookup([](std::uint64_t id) -> std::optional<MechanismReplication::Placement> {
        return MechanismReplication::Placement{id, U"", U"/game/lever_c", 0.0, 0.0, 0.0, 0};
    });
    const std::uint64_t tag = store.register_player(1);
    std::uint64_t now = 1000;
    for (std::uint64_t id = 1; id <= kMechanismObjects; ++id) {
        if (id % 24 == 0) now += 1000;
        Net::MechanismRequestPacket request;
        request.set(Net::MechanismRequestPacket::mechanism_tag, tag);
        request.set(Net::MechanismRequestPacket::sequence, id);
        request.set(Net::MechanismRequestPacket::object_id, id);
        request.set(Net::MechanismRequestPacket::to_state, 1);
        request.set(Net::MechanismRequestPacket::state_count, 2);
        store.handle_request(request, now, {}, Server::MechanismRequester{1, true, 0.0, 0.0, 0.0});
    }
    store.remove_player(1);
    return now;
}

void BM_MechanismUpkeep(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool joining = state.range(1) != 0;
    Bench::LoopbackPlayers players;
    if (!players.connect(count)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    Server::MechanismStore store;
    std::uint64_t now = fill_mechanisms(store);
    std::unordered_map<std::uint32_t, ENetPeer*> peers;
    for (Server::PlayerSession* session : players.players) {
        peers[session->player_id] = session->peer;
        store.register_player(session->player_id);
    }
    const Server::MechanismStateSender send = [&peers](std::uint32_t player, const Net::MechanismStatePacket& packet) {
        Net::send_reliable(peers.at(player), packet);
    };
    if (!joining) {
        for (std::size_t pass = 0; pass * Server::kQueuedMechanismStatesPerCall < kMechanismObjects; ++pass) {
            for (Server::PlayerSession* session : players.players) store.send_queued_states(session->player_id, send);
            players.discard_sent();
        }
    }
    // Joining: the players register again whenever their queues ran dry, so every pass sends.
    const std::size_t passes_per_queue =
        (kMechanismObjects + Server::kQueuedMechanismStatesPerCall - 1) / Server::kQueuedMechanismStatesPerCall;
    std::size_t sent = 0, pass = 0;
    for (auto _ : state) {
        store.release_player_claims(now += 16, send, 0);
        for (Server::PlayerSession* session : players.players) {
            if (Server::is_broadcast_eligible(*session)) store.send_queued_states(session->player_id, send);
        }
        state.PauseTiming();
        sent += players.discard_sent();
        if (joining && ++pass % passes_per_queue == 0) {
            for (Server::PlayerSession* session : players.players) {
                store.remove_player(session->player_id);
                store.register_player(session->player_id);
            }
        }
        state.ResumeTiming();
    }
    state.counters["sent_per_pass"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

constexpr int kDoorOwners = 4;
constexpr int kDoorsPerOwner = 1024;

std::string bench_door_list() {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < kDoorsPerOwner; ++i) {
        list.push_back(
            {{"id", "d" + std::to_string(i)}, {"prefab", "io_prison_door"}, {"x", i}, {"y", 0}, {"z", 0}, {"yaw", 0}});
    }
    return list.dump();
}

void BM_DoorPlacementPump(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Bench::LoopbackPlayers players;
    if (!players.connect(count)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    Server::WorldDoorStore store;
    Server::DoorDeliveryTables delivery;
    CustomKeys::Catalog catalog;
    Server::MechanismStore mechanisms;
    std::size_t sent = 0;
    Server::WorldDoorCallbacks doors(Server::WorldDoorWiring{
        .sessions = players.sessions,
        .store = store,
        .delivery = delivery,
        .catalog = catalog,
        .mechanisms = mechanisms,
        .send_state = [&sent](std::uint32_t, const Net::MechanismStatePacket&) { ++sent; },
        .can_use_door = [](std::uint32_t, std::uint64_t) { return true; },
        .trigger_client_event = [&sent](const std::string&, std::uint32_t, const std::string&,
                                        const Server::ScriptValueList&) { return ++sent != 0; },
        .queue_notification = {},
    });
    mechanisms.set_mechanism_placement_lookup([&doors](std::uint64_t id) { return doors.find_placement(id); });
    // Placed before the players joined, so nothing is queued; every player keeps an empty queue,
    // as one does once the pump has sent it everything.
    for (Server::PlayerSession* session : players.players) session->joined = false;
    const std::string list = bench_door_list();
    for (int owner = 0; owner < kDoorOwners; ++owner) {
        if (!doors.set_world_doors("owner" + std::to_string(owner), list, false).empty()) {
            state.SkipWithError("the doors were refused");
            return;
        }
    }
    for (Server::PlayerSession* session : players.players) {
        session->joined = true;
        session->client_feature_level = Server::kFirstDoorAdmissionClientLevel;
        catalog.add_player(session->player_id, session->player_id);
        delivery.placement_queue(session->player_id);
    }
    for (auto _ : state) {
        doors.pump_door_placements();
    }
    state.counters["doors"] = static_cast<double>(store.size());
    state.counters["sent_per_pass"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_DoorPlacementPump)->Arg(100)->Arg(1000)->ArgName("players")->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_MechanismUpkeep)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"players", "joining"})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_CustomKeyDelivery)->Arg(1000)->ArgName("players")->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_WorldUpkeep)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"players", "bootstrap"})
    ->Unit(benchmark::kMicrosecond);
