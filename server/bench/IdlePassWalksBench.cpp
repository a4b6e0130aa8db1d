// The walks of one idle main-loop pass over N admitted players on real loopback peers, wired as
// the server wires them: the session upkeep, the voice relay's service (a ticket issued to every
// player at admission, none redeemed), the weapon steps (every player has a magic record, as
// admission gives it, and every second one holds a spell ready), the mechanism states and door placements
// (every player registered and sent everything already), the custom key definitions, the world
// bootstrap (finished) and the monster step with no monster. Nothing is due in any of them, which
// is what most passes of a crowd are made of; each is also timed on its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "LoopbackPlayers.h"
#include "MonsterBenchSupport.h"
#include "core/config/ServerConfig.h"
#include "core/process/WorldBootstrap.h"
#include "core/sessions/SessionUpkeep.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/voice/VoiceRelay.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "providers/customkeys/CustomKeyCallbacks.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"
#include "providers/doors/WorldDoorCallbacks.h"
#include "providers/world/MechanismCallbacks.h"
#include "world/items/WorldItemDropTable.h"
#include "world/magic/MagicReplication.h"
#include "world/monsters/MonsterSystem.h"

using namespace QELMP;

namespace {

// Selects what IdlePass::run walks. The value travels as the benchmark's second argument and is
// cast back from state.range(1), so an enumerator's position is the number in the benchmark's
// name: walk:0 is the whole pass, walk:3 the weapon steps alone. Inserting a value in the middle
// renumbers the ones after it.
enum Walk : int {
    kAll,
    kUpkeep,
    kVoice,
    kWeapons,
    kMechanisms,
    kDoors,
    kKeys,
    kBootstrap,
    kMonsters,
    // Not part of kAll, because this one moves the pass time on and the other walks count on it
    // standing still.
    kWeaponsBackstop
};

// Holds the tables and the services that work on them. Lambdas here capture this, and upkeep
// points at the movement member, so the object must stay at one address; the deleted copy of
// LoopbackPlayers already rules out copying or moving it. Members are destroyed in reverse order,
// so the services held by pointer go before the tables declared above them.
struct IdlePass {
    Bench::LoopbackPlayers players;
    // A made-up pass time rather than a clock reading, so a pass sees the same time however long
    // the run takes. It is unsigned and must stay above the 16 that set_up subtracts from it.
    std::uint64_t now = 1'000'000;

    std::uint32_t progression_counter = 0;
    std::unique_ptr<Server::ConsumableUses> uses;
    std::unordered_set<std::uint32_t> disconnecting;
    Server::MovementContext movement;
    Server::SessionUpkeepServices upkeep;

    Server::VoiceConfig voice_config;
    std::unique_ptr<Server::VoiceRelay> voice;

    Server::MagicReplication magic;
    std::unique_ptr<Server::EquipmentControl> equipment;

    std::unordered_map<std::uint32_t, ENetPeer*> peers;
    // Shared: the mechanism callbacks take it as their store, and the door callbacks are wired to
    // the same one.
    Server::MechanismStore mechanism_store;
    // One catalog serves the mechanism, door and key callbacks and is also handed to the world
    // bootstrap.
    CustomKeys::Catalog catalog;
    CustomKeys::CustomKeyItemRegistry registry;
    Server::WorldObjectStates world_objects;
    std::unique_ptr<Server::MechanismCallbacks> mechanisms;

    Server::WorldDoorStore door_store;
    Server::DoorDeliveryTables delivery;
    std::unique_ptr<Server::WorldDoorCallbacks> doors;

    Server::WorldItemDropTable drops;
    Server::PendingWorldItemDropTable pending_drops;
    std::unique_ptr<Server::CustomKeyCallbacks> keys;

    std::unique_ptr<Server::MonsterSystem> monsters;
    std::vector<Server::MonsterPlayerView> views;

    // The players must be connected first, since the later steps loop over their sessions. False
    // means that the connections or the voice relay did not come up, and the caller then skips the
    // benchmark.
    bool set_up(std::size_t count) {
        if (!players.connect(count)) return false;
        // Dates the last packet one 16 ms step back, at 999,984, so the players start out as
        // recently heard.
        for (Server::PlayerSession* session : players.players) session->last_packet_ms = now - 16;
        wire_upkeep();
        voice_config.bind = "127.0.0.1";
        voice_config.port = 0;
        voice = std::make_unique<Server::VoiceRelay>(voice_config, static_cast<std::int64_t>(count));
        if (!voice->start()) return false;
        for (Server::PlayerSession* session : players.players) voice->issue_ticket(session->player_id, 0, now);
        wire_weapons();
        wire_world();
        monsters = std::make_unique<Server::MonsterSystem>(std::make_shared<Server::MonsterNavigation>(
            Server::MonsterNavigation::make_test_navigation({}, Server::MonsterNavigationSettings{})));
        // The views are built once and reused by every monster step, which keeps their
        // construction out of the timing. All players stand at the origin.
        for (Server::PlayerSession* session : players.players) {
            views.push_back({session->player_id, 0.0f, 0.0f, 0.0f, 1, 0});
        }
        return true;
    }

    void wire_upkeep() {
        uses = std::make_unique<Server::ConsumableUses>(
            Server::ConsumableServices{.sessions = players.sessions,
                                       .trigger_server_event = {},
                                       .send_inventory_set = {},
                                       .progression_counter = progression_counter});
        // Nothing fills the disconnecting set, so the answer is false for every player. This must
        // be assigned before the copy into upkeep below, which would otherwise take an empty
        // function.
        movement.is_disconnecting = [this](std::uint32_t id) { return disconnecting.contains(id); };
        upkeep.movement = &movement;
        upkeep.is_disconnecting = movement.is_disconnecting;
        upkeep.expire_consumable_use = [this](Server::PlayerSession& session, std::uint64_t at) {
            uses->expire_consumable_use(session, at);
        };
        upkeep.run_consumable_effect_ticks = [this](Server::PlayerSession& session, std::uint64_t at, std::size_t max) {
            uses->run_consumable_effect_ticks(session, at, max);
        };
        // Takes no action on the peer and reports zero.
        upkeep.handle_player_quit = [](ENetPeer*) { return 0u; };
    }

    // Gives every player a magic record, then equips a spell for the even indexes only: of 140
    // players, 0, 2 and so on up to 138, which makes 70 holders.
    void wire_weapons() {
        magic.init(Server::MagicConfig{.enabled = true, .grantDevelopmentSpells = true});
        for (std::size_t i = 0; i < players.players.size(); ++i) {
            const std::uint32_t id = players.players[i]->player_id;
            magic.add_actor(id, now);
            if (i % 2 != 0) continue;
            Net::SpellEquipPacket held;
            held.set(Net::SpellEquipPacket::sequence, 1);
            held.set(Net::SpellEquipPacket::spell_id, 2);  // fire bolt
            held.set(Net::SpellEquipPacket::level, 1);
            held.set(Net::SpellEquipPacket::flags, 3);  // equipped, ready in hand
            // Taken from the replication class itself, so that the packet names the same catalog
            // as the code that handles it.
            held.set(Net::SpellEquipPacket::catalog_hash, Server::MagicReplication::kSpellCatalogHash);
            magic.handle_spell_equip(id, held, now);
        }
        equipment = std::make_unique<Server::EquipmentControl>(Server::EquipmentServices{
            .sessions = players.sessions,
            .magic_pose = [this](std::uint32_t player) -> std::optional<Server::MagicPoseView> {
                // A player without an equip state yields no pose. Otherwise the view is filled by
                // position, in the order time, flags, spell id.
                const std::optional<Net::SpellEquipPacket> equip = magic.find_spell_equip_state(player);
                if (!equip) return std::nullopt;
                return Server::MagicPoseView{equip->get(Net::SpellEquipPacket::time_ms),
                                             equip->get(Net::SpellEquipPacket::flags),
                                             equip->get(Net::SpellEquipPacket::spell_id)};
            },
            .take_magic_pose_changes =
                [this](std::vector<std::uint32_t>& out) { return magic.take_changed_spell_equips(out); },
        });
    }

    void wire_world() {
        // Stands in for delivery to a client: it reports success and sends nothing. The door and
        // key callbacks both use it.
        const auto accept_client_event = [](const std::string&, std::uint32_t, const std::string&,
                                            const Server::ScriptValueList&) { return true; };
        mechanisms = std::make_unique<Server::MechanismCallbacks>(Server::MechanismWiring{
            .sessions = players.sessions,
            .peers = peers,
            .store = mechanism_store,
            .catalog = catalog,
            .world_objects = world_objects,
            .queue_notification = {},
            .trigger_server_event = {},
        });
        doors = std::make_unique<Server::WorldDoorCallbacks>(Server::WorldDoorWiring{
            .sessions = players.sessions,
            .store = door_store,
            .delivery = delivery,
            .catalog = catalog,
            .mechanisms = mechanism_store,
            .send_state = [](std::uint32_t, const Net::MechanismStatePacket&) {},
            .can_use_door = [](std::uint32_t, std::uint64_t) { return true; },
            .trigger_client_event = accept_client_event,
            .queue_notification = {},
        });
        keys = std::make_unique<Server::CustomKeyCallbacks>(Server::CustomKeyWiring{
            .sessions = players.sessions,
            .catalog = catalog,
            .registry = registry,
            .drops = drops,
            .pending_drops = pending_drops,
            .trigger_client_event = accept_client_event,
            .trigger_server_event = {},
        });
        // Enters each player in the tables the callbacks were wired to. The player id fills both
        // arguments of the catalog's add_player.
        for (Server::PlayerSession* session : players.players) {
            peers[session->player_id] = session->peer;
            mechanism_store.register_player(session->player_id);
            catalog.add_player(session->player_id, session->player_id);
            delivery.placement_queue(session->player_id);
        }
    }

    // The pass time stays put: a pass that moved it would in time find every silent player due.
    void run(Walk walk) {
        // The tests are independent, so kAll passes through the eight walks in this order while a
        // single value matches just one.
        if (walk == kAll || walk == kUpkeep) Server::run_session_upkeep(players.sessions, upkeep, now);
        if (walk == kAll || walk == kVoice) voice->service(now);
        if (walk == kAll || walk == kWeapons) equipment->run_weapon_steps(now);
        if (walk == kAll || walk == kMechanisms) mechanisms->send_queued_states();
        if (walk == kAll || walk == kDoors) doors->pump_door_placements();
        if (walk == kAll || walk == kKeys) keys->run_delivery_pass(now);
        if (walk == kAll || walk == kBootstrap) {
            Server::run_world_bootstrap(players.sessions, world_objects, &drops, pending_drops, now, &catalog);
        }
        // The result is handed to DoNotOptimize so that the compiler cannot drop the update as
        // unused.
        if (walk == kAll || walk == kMonsters) benchmark::DoNotOptimize(monsters->update(views, now, {}));
        // The weapon steps alone on a pass where the backstop looks at every player: the time
        // moves by the backstop's period each time (nothing else runs that it would make due).
        if (walk == kWeaponsBackstop) {
            // Only the weapon steps see the advancing time, so the players' growing silence never
            // reaches the session upkeep.
            now += 100;
            equipment->run_weapon_steps(now);
        }
    }
};

void BM_IdlePassWalks(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto walk = static_cast<Walk>(state.range(1));
    IdlePass pass;
    if (!pass.set_up(count)) {
        state.SkipWithError("the idle pass could not be set up");
        return;
    }
    // The first passes send what admission queued (the first keyring, the mechanism queues).
    for (int i = 0; i < 64; ++i) {
        // A step of 101 ms is just over the 100 ms backstop period. The 64 passes add 6,464 ms, so
        // the timed loop starts at 1,006,464, with the last packets 6,480 ms old.
        pass.now += 101;
        pass.run(kAll);
    }
    // Takes the packets of all the warm-up passes off the server's peers at once. The timed loop
    // has no such call, as its passes are meant to have nothing due.
    pass.players.discard_sent();
    for (auto _ : state) {
        pass.run(walk);
        // Makes the compiler treat memory as read and written here, so the walk's stores are kept
        // in every iteration.
        benchmark::ClobberMemory();
    }
    // Counts players, not passes: one iteration over 140 players is 140 items, so the reported
    // rate is players walked per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// One crowd size times ten walks gives ten runs, each with its own freshly set up IdlePass.
BENCHMARK(BM_IdlePassWalks)
    ->ArgsProduct(
        {{140}, {kAll, kUpkeep, kVoice, kWeapons, kMechanisms, kDoors, kKeys, kBootstrap, kMonsters, kWeaponsBackstop}})
    ->ArgNames({"players", "walk"});

}  // namespace
