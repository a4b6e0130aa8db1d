#pragma once
// The run's long-lived parts that the subsystems' installs wire together, in the order in which
// they come into being, so they are destroyed in the reverse order. The entry point owns one
// record for the whole run and hands it to each `install_...`; an install creates its own parts
// in their slots and reaches the others through the record. A hook installed here reads a slot
// when it runs, so it may name a part that a later install creates. Main thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "admission/join/AdmissionServices.h"
#include "admission/listing/ServerIdentity.h"
#include "core/config/ServerConfig.h"
#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/items/PendingWorldItemDropTable.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "providers/host/ScriptEvents.h"
#include "world/collision/ColliderGrid.h"
#include "world/environment/WorldEnvironmentClock.h"
#include "world/items/WorldItemDropTable.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class AdminCommandQueue;
class AdmissionHandshake;
class AdminAuditLog;
class Permissions;
class BanList;
class ClientEventChannels;
class ClientEventQueue;
class ClientEventSink;
class ConsoleInput;
class ConsumableUses;
class CustomKeyCallbacks;
class DoorDeliveryTables;
class EquipmentControl;
class HostCallbackSet;
class MagicGameplay;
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
class NpcCombat;
class NpcSystem;
class OfficialListingService;
class PlayerAdmission;
class RangedCombat;
class RangedReplication;
class RconServer;
class ResourceHttpServer;
class ResourceManager;
class ReviveSchedule;
class SessionEnd;
class TrafficGuard;
class VoiceRelay;
class WorldDoorCallbacks;
class WorldDoorStore;
class WorldEnvironmentBroadcaster;
class WorldItemTransactions;
struct LifeStateServices;
struct NpcAudience;
struct NpcProjectileHitServices;
struct ProjectileHitServices;

struct ServerParts {
    ServerParts();
    ~ServerParts();
    ServerParts(const ServerParts&) = delete;
    ServerParts& operator=(const ServerParts&) = delete;

    ServerConfig config;
    std::shared_ptr<MonsterNavigation> navigation;
    std::int32_t max_players = 0;
    double sync_distance = 0.0;
    std::optional<ServerIdentity> identity;
    std::optional<std::array<std::uint8_t, 32>> join_password_key;
    std::unique_ptr<ResourceManager> resources;
    ScriptEvents events{resources};  // the scripts' events, raised through `resources`
    std::unique_ptr<ResourceHttpServer> http;
    std::unique_ptr<BanList> bans;
    std::string ban_load_error;
    std::unique_ptr<Permissions> permissions;  // read at start, beside the ban list
    std::unique_ptr<AdminAuditLog> admin_audit;
    PlayerSessionMap sessions;
    std::unique_ptr<ClientEventChannels> client_event_channels;
    // The script events of clients waiting for their turn within the per-pass handler budget.
    std::unique_ptr<ClientEventQueue> client_event_queue;
    PendingWorldItemDropTable pending_drops;
    PlayerPeerIndex peers;
    std::unique_ptr<NameplateOverrideRegistry> nameplate_overrides;
    std::unique_ptr<NameplateStateRegistry> nameplate_states;
    std::unordered_set<std::uint32_t> talking_players;
    ClientEventSequence client_event_sequence;
    std::unique_ptr<ClientEventSink> client_events;
    std::unique_ptr<NativeFeatureSenders> native_features;
    std::unique_ptr<NativeSync> native_sync;
    std::unique_ptr<VoiceRelay> voice;
    std::unique_ptr<TrafficGuard> traffic;
    std::unique_ptr<OfficialListingService> listing;
    bool listing_started = false;
    std::unique_ptr<MagicReplication> magic;
    std::unique_ptr<MagicGameplay> magic_gameplay;
    std::uint32_t progression_values = 0;  // the server-wide count of progression value changes
    std::unique_ptr<ReviveSchedule> revive_schedule;
    std::unique_ptr<LifeStateServices> life_states;
    std::unique_ptr<ConsumableUses> consumables;
    std::unique_ptr<RangedReplication> ranged;
    std::unique_ptr<RangedCombat> ranged_combat;
    std::unique_ptr<NpcProjectileHitServices> npc_projectile_hits;
    std::unique_ptr<ProjectileHitServices> projectile_hits;
    std::unique_ptr<MonsterSystem> monsters;
    MonsterNameplateTable monster_nameplates;  // the scripts' monster nameplates
    MonsterOwnerTable monster_owners;          // which resource spawned each monster
    std::unique_ptr<NpcSystem> npcs;
    std::unique_ptr<NpcAudience> npc_audience;  // who sees the NPCs
    std::unique_ptr<NpcCombat> npc_combat;      // the NPCs' bows, crossbows and spells
    ColliderGrid colliders;
    std::unique_ptr<MovementColliders> movement_colliders;
    MovementContext movement;
    std::unique_ptr<MovementRelay> relay;
    std::unique_ptr<EquipmentControl> equipment;
    WorldItemDropTable world_item_drops;
    std::unique_ptr<WorldItemTransactions> world_items;
    WorldEnvironmentClock world_clock;
    std::unique_ptr<WorldEnvironmentBroadcaster> environment_broadcast;
    std::unique_ptr<CustomKeys::Catalog> custom_keys;
    std::unique_ptr<CustomKeyCallbacks> custom_key_callbacks;
    std::unique_ptr<WorldDoorStore> world_doors;
    std::unique_ptr<DoorDeliveryTables> door_delivery;
    std::unique_ptr<WorldDoorCallbacks> world_door_callbacks;
    WorldObjectStates world_objects;
    std::unique_ptr<MechanismStore> mechanisms;
    std::unique_ptr<MechanismCallbacks> mechanism_callbacks;
    bool item_stat_profiles = false;
    std::unique_ptr<AdmissionServices> admission_services;
    std::unique_ptr<PlayerAdmission> admission;
    std::unique_ptr<SessionEnd> session_end;
    std::unique_ptr<AdmissionHandshake> handshake;
    std::uint64_t run_start_ms = 0;
    bool stop_requested = false;
    std::shared_ptr<AdminCommandQueue> commands;
    std::unique_ptr<ConsoleInput> console;
    std::unique_ptr<RconServer> rcon;
    std::unique_ptr<HostCallbackSet> host_callbacks;
};

}  // namespace QELMP::Server
