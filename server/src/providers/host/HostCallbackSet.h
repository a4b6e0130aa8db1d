#pragma once
// The host callbacks of the scripts, built once at start-up and installed in a fixed order: the
// magic replication's segment test, then the resource manager's 30 setters, each filled by name
// (the ranged replication's test and the mechanism store's setters come with the world systems).
// A setter whose game-state side is not built yet is called with empty callbacks, so its
// operations stay unserved. The set owns the callback objects and the references they capture
// outlive it. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <unordered_map>

#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class BanList;
class ClientEventSequence;
class ConsumableUses;
class ClientEventSink;
class CustomKeyCallbacks;
class EquipmentControl;
class MagicReplication;
struct LifeStateServices;
class MonsterNavigation;
class MonsterSystem;
class MovementRelay;
struct MovementContext;
class NativeSync;
class NameplateOverrideRegistry;
class NameplateStateRegistry;
class NpcSystem;
class RangedReplication;
class ResourceManager;
class VoiceRelay;
class WorldEnvironmentClock;
class WorldDoorCallbacks;
class WorldItemTransactions;
struct WorldObjectStates;

// What the callbacks reach: objects the entry point owns for the whole run.
struct HostCallbackContext {
    PlayerSessionMap& sessions;
    ResourceManager& resources;
    BanList& bans;
    ClientEventSink& client_events;
    WorldEnvironmentClock& world_clock;
    // The world object states shared with the players' requests and the paced bootstrap.
    WorldObjectStates& world_objects;
    std::uint32_t world_sync_interval_ms = 0;  // world.syncIntervalMs
    std::function<void()> broadcast_world_environment;
    // The session end's disconnect_player: (player, reject reason, message) -> queued.
    std::function<bool(std::uint32_t, std::uint8_t, const std::string&)> disconnect_player;
    // The position command sender, the queued-disconnection check and the collision grid.
    const MovementContext& movement;
    // The ENet peer of every joined player, by player id.
    std::unordered_map<std::uint32_t, ENetPeer*>& peers;
    VoiceRelay& voice;
    NameplateOverrideRegistry& nameplate_overrides;
    NameplateStateRegistry& nameplate_states;
    // Whether the player's disconnection is queued or under way.
    std::function<bool(std::uint32_t)> is_disconnecting;
    // The shared navigation whose script blockers the resources lay.
    MonsterNavigation& navigation;
    // The NPCs that wear changed item types (may be absent), and the item-stat profile flag that
    // admission reads.
    NpcSystem* npcs = nullptr;
    bool& item_stat_profiles;
    // The weapon control: the control request counter and the deferred weapon results.
    EquipmentControl& equipment;
    // The world item drops and the players' drop transactions.
    WorldItemTransactions& world_items;
    // The monsters, their nameplates and the range within which players see them.
    MonsterSystem& monsters;
    MonsterNameplateTable& monster_nameplates;
    MonsterOwnerTable& monster_owners;
    double sync_distance = 0.0;
    // The custom key catalog's callbacks; null leaves them unserved.
    CustomKeyCallbacks* custom_keys = nullptr;
    // The world doors that resources place; null leaves them unserved.
    WorldDoorCallbacks* world_doors = nullptr;
    // The life-state changes of the damage actions and of the scripts' health writes.
    const LifeStateServices& life;
    // The NPCs' viewers; its NPC system is `npcs`.
    NpcAudience npc_audience;
    // The spells of players and NPCs (may be absent).
    MagicReplication* magic = nullptr;
    // The consumable uses waiting for the scripts' answers (may be absent).
    ConsumableUses* consumables = nullptr;
    // What a move between dimensions touches besides the above: the arrows and bolts, the mount
    // and climb states, the players' streaming and the barrier's sequence (each may be absent).
    RangedReplication* ranged = nullptr;
    NativeSync* native = nullptr;
    MovementRelay* relay = nullptr;
    ClientEventSequence* client_event_sequence = nullptr;
};

class HostCallbackSet {
public:
    explicit HostCallbackSet(HostCallbackContext context);
    ~HostCallbackSet();
    HostCallbackSet(const HostCallbackSet&) = delete;
    HostCallbackSet& operator=(const HostCallbackSet&) = delete;

    // Calls the 31 setters in order; once per run.
    void install();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
