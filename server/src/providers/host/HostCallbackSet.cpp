/*
 * Gives the resource manager the functions through which it reaches the server's systems. Impl
 * keeps the context and builds the callback objects over it; of the free functions after it, the
 * first gives the magic replication its sight test and the others hand closures to the manager, in
 * the order of one table that install walks. A call then runs from the manager through its closure
 * into a callback object or a shared system, and events go back through raise or
 * trigger_client_event. The closures hold plain pointers and references, so Impl and the systems
 * in the context must outlive the last call.
 */
#include "providers/host/HostCallbackSet.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/SteadyClock.h"
#include "protocol/clientevents/ClientEventSink.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/items/WorldItemTransactions.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/PlayerNames.h"
#include "providers/customkeys/CustomKeyCallbacks.h"
#include "providers/doors/WorldDoorCallbacks.h"
#include "providers/items/EquipmentCallbacks.h"
#include "providers/items/InventoryCallbacks.h"
#include "providers/items/ItemStatsCallbacks.h"
#include "providers/monsters/MonsterCallbacks.h"
#include "providers/npcs/NpcCallbacks.h"
#include "providers/players/AppearanceCallbacks.h"
#include "providers/players/LifeStateActions.h"
#include "providers/players/PlayerActions.h"
#include "providers/players/PlayerPositionCallbacks.h"
#include "providers/players/PlayerSessionCallbacks.h"
#include "providers/players/ProgressionCallbacks.h"
#include "providers/voice/VoiceAndNameplateCallbacks.h"
#include "providers/world/AiNavigationBlockerCallbacks.h"
#include "providers/world/DimensionCallbacks.h"
#include "providers/world/ProjectileHitCallbacks.h"
#include "providers/world/WorldEnvironmentCallbacks.h"
#include "resources/ResourceManager.h"
#include "world/magic/MagicReplication.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

// Members are built in the order of their declaration, which the initializer list follows: context
// first, because the others are made from it, and dimensions last, because its wiring points at
// monster_audience. Closures made in the constructor hold the address of this object, so it must
// not be copied or moved; the unique_ptr in HostCallbackSet keeps it in one place on the heap.
struct HostCallbackSet::Impl {
    // The parameter shadows the member and has been moved from once the first initializer is done,
    // so the others read this->context; the bare name would reach the moved-from parameter. The
    // clock is passed as the function steady_now_ms and not as a value, so that an object reads
    // the time when it works, not when it was built.
    explicit Impl(HostCallbackContext context)
        : context(std::move(context)),
          environment(this->context.world_clock, this->context.sessions, this->context.world_objects,
                      this->context.world_sync_interval_ms,
                      WorldEnvironmentHooks{steady_now_ms, this->context.broadcast_world_environment,
                                            [this](const std::string& event, const ScriptValueList& arguments) {
                                                raise(event, arguments);
                                            }}),
          players(this->context.sessions, this->context.bans, this->context.disconnect_player),
          actions{this->context.sessions,
                  [this](const std::string& resource, std::uint32_t player, const std::string& event,
                         const ScriptValueList& arguments) {
                      // Client events of the player actions go through the manager and not
                      // straight to context.client_events, the sink that step 12 installs there.
                      // The equipment callbacks below take the same way.
                      return this->context.resources.trigger_client_event(resource, player, event, arguments);
                  },
                  this->context.movement, steady_now_ms},
          voice_and_nameplates(VoiceAndNameplateWiring{
              this->context.sessions, this->context.peers, this->context.voice, this->context.nameplate_overrides,
              this->context.nameplate_states, this->context.is_disconnecting,
              [this](const std::string& event, const ScriptValueList& arguments) { raise(event, arguments); },
              steady_now_ms}),
          progression(this->context.sessions, steady_now_ms, this->context.life.progression_counter),
          appearance(this->context.sessions, steady_now_ms,
                     [this](const std::string& event, const ScriptValueList& arguments) { raise(event, arguments); }),
          blockers(this->context.navigation),
          item_stats(ItemStatsCallbackWiring{this->context.sessions, this->context.resources, this->context.npcs,
                                             this->context.npcs != nullptr ? &this->context.npc_audience : nullptr,
                                             this->context.item_stat_profiles, steady_now_ms}),
          equipment(ArmorChangeServices{this->context.sessions, steady_now_ms}, this->context.equipment,
                    [this](const std::string& resource, std::uint32_t player, const std::string& event,
                           const ScriptValueList& arguments) {
                        return this->context.resources.trigger_client_event(resource, player, event, arguments);
                    }),
          inventory(
              this->context.world_items,
              [this](std::uint32_t player, const std::string& key) {
                  // The inventory asks the manager and not the custom key callbacks, whose pointer
                  // in the context may be null. The question is put anew at each call, so a
                  // definition that becomes ready later counts from then on.
                  return this->context.resources.is_player_key_definition_ready(player, key);
              },
              steady_now_ms),
          monsters(MonsterCallbackWiring{
              this->context.monsters, this->context.monster_nameplates, this->context.monster_owners,
              MonsterAudience{this->context.sessions, this->context.monster_nameplates, this->context.sync_distance},
              this->context.movement.colliders,
              [this](const std::string& event, const ScriptValueList& arguments) { raise(event, arguments); },
              steady_now_ms,
              [this](Dimensions::Kind kind, std::uint64_t id) {
                  // The dimension is looked up in the manager when it is needed; no copy is kept
                  // here that a later change of dimension could leave stale.
                  return this->context.resources.get_entity_dimension(kind, id);
              }}),
          npcs(NpcCallbackWiring{*this->context.npcs, this->context.npc_audience, this->context.movement.colliders,
                                 [this](const std::string& event, const ScriptValueList& arguments) {
                                     raise(event, arguments);
                                 },
                                 steady_now_ms, this->context.is_disconnecting}),
          monster_audience{this->context.sessions, this->context.monster_nameplates, this->context.sync_distance},
          dimensions(dimension_wiring()) {
        // Joins the player actions to the inventory: dispatch_player_action gets actions, and this
        // hook leads from there to run_item_action. The closure reaches inventory through this
        // when it runs, so it does not matter that inventory is declared, and therefore built,
        // after actions.
        actions.item_action = [this](const std::string& resource, std::uint32_t player, const std::string& action,
                                     const ScriptValueList& arguments) {
            return inventory.run_item_action(resource, player, action, arguments);
        };
        // A pointer to the life services in the context, not a copy, so that the player actions
        // and the health hook below work on the same ones.
        actions.life = &this->context.life;
        // Has to be a reference: the two assignments below change the hooks that progression hands
        // out, while a copy would be filled and then dropped.
        ProgressionHooks& hooks = progression.hooks();
        hooks.update_magic_position = this->context.life.update_magic_position;
        // A health value that the progression writes is finished by apply_health_write, with the
        // same life services that the player actions use.
        hooks.health_written = [this](PlayerSession& session) { apply_health_write(this->context.life, session); };
    }

    // The callback objects raise their server events through this one function, and so does the
    // renaming in step 15. It puts no queue in between: whatever trigger_server_event does is done
    // before the raising code goes on, so that code should have its own state in order before it
    // calls.
    void raise(const std::string& event, const ScriptValueList& arguments) {
        context.resources.trigger_server_event(event, arguments);
    }

    // Runs in the initializer of dimensions, when the other members are complete but dimensions is
    // not, so it must not touch that member. The result carries the address of monster_audience
    // and two closures over this, which ties it to the life and the place of this object.
    DimensionWiring dimension_wiring() {
        return DimensionWiring{
            .sessions = context.sessions,
            .client_event_sequence = context.client_event_sequence,
            .monsters = context.monsters,
            .monster_owners = context.monster_owners,
            .npcs = context.npcs,
            .magic = context.magic,
            .ranged = context.ranged,
            .native = context.native,
            .restream = DimensionRestream{context.relay, context.npcs != nullptr ? &context.npc_audience : nullptr,
                                          &monster_audience, &context.monsters, context.native},
            .entity_dimension = [this](Dimensions::Kind kind,
                                       std::uint64_t id) { return context.resources.get_entity_dimension(kind, id); },
            .raise = [this](const std::string& event, const ScriptValueList& arguments) { raise(event, arguments); },
            .now = steady_now_ms,
        };
    }

    // The pointers world_doors, custom_keys, magic and consumables in it may be null, and the
    // installers test for that. They do so once, during install: a system that is created
    // afterwards is not picked up, because this is the set's own context and the closures keep the
    // pointers they were given.
    HostCallbackContext context;
    WorldEnvironmentCallbacks environment;
    PlayerSessionCallbacks players;
    // Filled in two steps: the initializer gives it the sessions, the event sender, the movement
    // and the clock, and the constructor's body adds item_action and life. No action may run in
    // between, which holds because the manager gets its callbacks only in install.
    PlayerActionServices actions;
    VoiceAndNameplateCallbacks voice_and_nameplates;
    ProgressionCallbacks progression;
    AppearanceCallbacks appearance;
    AiNavigationBlockerCallbacks blockers;
    ItemStatsCallbacks item_stats;
    EquipmentCallbacks equipment;
    InventoryCallbacks inventory;
    MonsterCallbacks monsters;
    NpcCallbacks npcs;
    // Serves the dimension changes. The monster callbacks get an audience of their own, built from
    // the same sessions, nameplates and sync distance; a change to what an audience is made of has
    // to be made in both initializers, or the two would pick different players.
    MonsterAudience monster_audience;
    DimensionCallbacks dimensions;
};

namespace {

using Impl = HostCallbackSet::Impl;
using Text = std::string;

// 1. The world segment test, the same the ranged replication got at its creation with the world
// systems (which also install the mechanism store's three setters, MechanismCallbacks::install).
void magic_line_of_sight_test(Impl& set) {
    // Without magic there is no one to take the test. This step does not concern the manager, so
    // there is no empty callback to leave behind either.
    if (set.context.magic == nullptr) return;
    // The test is made over the same navigation that the AI navigation blockers are built on.
    set.context.magic->set_magic_line_of_sight_test(make_world_segment_test(set.context.navigation));
}

// 2.
void world_door_query_callback(Impl& set) {
    // A pointer is captured by copy in the closure below: the local ends with this function, and a
    // closure that held it by reference would dangle. Locals that are references themselves, such
    // as monsters in step 6, may be captured by reference, since that binds to the object in Impl
    // and not to the local name.
    WorldDoorCallbacks* doors = set.context.world_doors;
    // The setter is called without doors as well, with an empty value, so that the manager is told
    // of their absence and does not keep a query from an earlier call.
    if (doors == nullptr) return set.context.resources.set_world_door_query_callback({});
    set.context.resources.set_world_door_query_callback(
        [doors](const Text& resource, const Text& door, std::uint32_t player) {
            // The player goes along with the question because the state of a door is worked out
            // for the one who asks.
            return doors->get_world_door(resource, door, player);
        });
}

// 3. The door key operation belongs to the world doors.
void custom_key_callbacks(Impl& set) {
    CustomKeyCallbacks* keys = set.context.custom_keys;
    // Without custom keys the manager gets neither a catalog nor callbacks. The door key operation
    // is then left out too, even when there are world doors, since a door's rule names a key item
    // from that catalog.
    if (keys == nullptr) return set.context.resources.set_custom_key_callbacks(nullptr, {});
    WorldDoorCallbacks* doors = set.context.world_doors;
    // Stays empty when there are no world doors, while the other three callbacks are installed all
    // the same. Calling an empty std::function throws std::bad_function_call, so the caller has to
    // test this one before using it.
    std::function<Text(const Text&, const Text&, const Text&, const Text&)> door_key_operation;
    if (doors != nullptr) {
        door_key_operation = [doors](const Text& resource, const Text& door, const Text& operation, const Text& key) {
            return doors->apply_world_door_key_operation(resource, door, operation, key);
        };
    }
    // The manager gets the address of the keys' own catalog, not a copy, so what is registered
    // there after the install is visible to it at once. The catalog must therefore live as long as
    // the manager uses it.
    set.context.resources.set_custom_key_callbacks(
        &keys->catalog(),
        {
            .register_key_definition_callback =
                [keys](const Text& resource, const Text& key, const nlohmann::json& document, Text& item,
                       Text& reason) { return keys->register_key_definition(resource, key, document, item, reason); },
            .is_player_key_definition_ready_callback =
                [keys](std::uint32_t player, std::string_view item) {
                    // The item code is only a view of the caller's text: it is good for the length
                    // of this call and must not be kept.
                    return keys->is_player_key_definition_ready(player, item);
                },
            .apply_world_door_key_operation_callback = door_key_operation,
            .deactivate_resource_custom_keys_callback =
                [keys](const Text& resource) { keys->deactivate_resource_custom_keys(resource); },
        });
}

// 4. A stopped resource's cleanup calls it with "[]" to remove its doors.
void world_door_callback(Impl& set) {
    WorldDoorCallbacks* doors = set.context.world_doors;
    if (doors == nullptr) return set.context.resources.set_world_door_callback({});
    // One closure serves both the setting and the mere validation of a list: validate_only is
    // passed through, and in both cases an empty text means success and any other text is the
    // reason for the refusal.
    set.context.resources.set_world_door_callback([doors](const Text& resource, const Text& list, bool validate_only) {
        return doors->set_world_doors(resource, list, validate_only);
    });
}

// 5.
void world_environment_callbacks(Impl& set) {
    WorldEnvironmentCallbacks& environment = set.environment;
    // The callbacks are named by designated initializers, here and in the other groups. C++20
    // wants them in the order in which the manager's struct declares its members, and a member
    // that is left out stays at its default, so a forgotten line compiles and shows only when a
    // script uses the operation.
    set.context.resources.set_world_environment_callbacks({
        .get_world_environment_callback = [&environment] { return environment.get_world_environment(); },
        .get_player_weather_sync_callback =
            [&environment](std::uint32_t player) { return environment.get_player_weather_sync(player); },
        .set_time_callback =
            [&environment](const Text& resource, std::uint32_t day, std::uint16_t hour, std::uint16_t minute) {
                return environment.set_time(resource, day, hour, minute);
            },
        .set_minute_duration_callback =
            [&environment](const Text& resource, std::uint32_t ms) {
                return environment.set_minute_duration(resource, ms);
            },
        .set_weather_callback =
            [&environment](const Text& resource, const Text& weather, std::uint32_t transition) {
                return environment.set_weather(resource, weather, transition);
            },
        .set_world_object_state_callback =
            [&environment](const Text& resource, std::uint64_t object, Net::WorldObjectType type, bool first,
                           bool second, std::uint64_t time) {
                return environment.set_world_object_state(resource, object, type, first, second, time);
            },
    });
}

// 6.
void monster_callbacks(Impl& set) {
    // The two reads, of all monsters and of one, take no resource. The other closures pass on the
    // name of the calling resource as their first argument, so that MonsterCallbacks knows on
    // whose behalf it acts.
    MonsterCallbacks& monsters = set.monsters;
    set.context.resources.set_monster_callbacks({
        .get_monsters_callback = [&monsters] { return monsters.get_monsters(); },
        .get_monster_callback = [&monsters](std::uint64_t id) { return monsters.get_monster(id); },
        .spawn_monster_callback =
            [&monsters](const Text& resource, const Text& type, double x, double y, double z, double yaw,
                        bool aggressive, const Text& collision_mode, std::uint32_t dimension) {
                // As in the other closures of this group, the arguments are passed on unchecked:
                // an unknown type, a coordinate that is not a number or a mistaken mode text
                // arrives in MonsterCallbacks as the script gave it. Checks belong there, and so
                // does the answer to a refused call.
                return monsters.spawn_monster(resource, type, x, y, z, yaw, aggressive, collision_mode, dimension);
            },
        .destroy_monster_callback = [&monsters](const Text& resource,
                                                std::uint64_t id) { return monsters.destroy_monster(resource, id); },
        .set_monster_position_callback =
            [&monsters](const Text& resource, std::uint64_t id, double x, double y, double z, double yaw) {
                return monsters.set_position(resource, id, x, y, z, yaw);
            },
        .set_monster_name_callback = [&monsters](const Text& resource, std::uint64_t id,
                                                 const Text& name) { return monsters.set_name(resource, id, name); },
        .set_monster_id_visible_callback =
            [&monsters](const Text& resource, std::uint64_t id, bool visible) {
                return monsters.set_id_visible(resource, id, visible);
            },
        .set_monster_health_callback = [&monsters](const Text& resource, std::uint64_t id,
                                                   double health) { return monsters.set_health(resource, id, health); },
        .set_monster_max_health_callback =
            [&monsters](const Text& resource, std::uint64_t id, double value) {
                return monsters.set_max_health(resource, id, value);
            },
        .set_monster_attack_damage_callback =
            [&monsters](const Text& resource, std::uint64_t id, double value) {
                return monsters.set_attack_damage(resource, id, value);
            },
        .walk_monster_to_callback = [&monsters](const Text& resource, std::uint64_t id, double x, double y,
                                                double z) { return monsters.walk_to(resource, id, x, y, z); },
        .damage_monster_callback =
            [&monsters](const Text& resource, std::uint64_t id, double amount, std::uint32_t attacker) {
                return monsters.damage(resource, id, amount, attacker);
            },
        .set_monster_target_callback =
            [&monsters](const Text& resource, std::uint64_t id, std::uint32_t player) {
                return monsters.set_target(resource, id, player);
            },
        .set_monster_aggressive_callback =
            [&monsters](const Text& resource, std::uint64_t id, bool aggressive) {
                return monsters.set_aggressive(resource, id, aggressive);
            },
        .set_monster_navigation_mode_callback =
            [&monsters](const Text& resource, std::uint64_t id, const Text& mode) {
                return monsters.set_navigation_mode(resource, id, mode);
            },
        .set_monster_navigation_collision_mode_callback =
            [&monsters](const Text& resource, std::uint64_t id, const Text& mode) {
                return monsters.set_navigation_collision_mode(resource, id, mode);
            },
        .set_monster_move_goal_callback =
            [&monsters](const Text& resource, std::uint64_t id, double x, double y, double z, double scale,
                        double radius) { return monsters.set_move_goal(resource, id, x, y, z, scale, radius); },
        .stop_monster_movement_callback =
            [&monsters](const Text& resource, std::uint64_t id) { return monsters.stop_movement(resource, id); },
        .test_monster_move_callback = [&monsters](const Text& resource, std::uint64_t id, double x, double y,
                                                  double z) { return monsters.test_move(resource, id, x, y, z); },
    });
}

// 7.
void npc_control_callback(Impl& set) {
    // The request goes through whole, as one NpcControlRequest, so a field added to it needs no
    // change here.
    NpcCallbacks& npcs = set.npcs;
    set.context.resources.set_npc_control_callback(
        [&npcs](const Text& resource, std::uint32_t id, const NpcControlRequest& request) {
            return npcs.control_npc(resource, id, request);
        });
}

// 8.
void navigation_helper_callbacks(Impl& set) {
    // Two objects share this setter: the question of sight goes to npcs, the switch of a blocker
    // to blockers.
    NpcCallbacks& npcs = set.npcs;
    AiNavigationBlockerCallbacks& blockers = set.blockers;
    set.context.resources.set_navigation_helper_callbacks({
        .is_npc_seeing_player_callback =
            [&npcs](std::uint32_t id, std::uint32_t player, double range, double angle) {
                return npcs.is_npc_seeing_player(id, player, range, angle);
            },
        .set_ai_navigation_blocker_blocks_sight_callback =
            [&blockers](const Text& resource, std::uint64_t id, bool blocks_sight) {
                // Works on the same object as the blocker callbacks of step 10, so the id expected
                // here is one that its create callback gave out, along with the name of the
                // resource.
                return blockers.set_blocks_sight(resource, id, blocks_sight);
            },
    });
}

// 9. Listing, reading, spawning, destroying, teleporting, the look setters and the navigation.
void npc_callbacks(Impl& set) {
    // NPC ids are 32 bits wide and monster ids 64. A closure copied from here to the monsters with
    // its id type unchanged would still compile, but the id would be cut: 4294967297 would arrive
    // as 1 and name another monster.
    NpcCallbacks& npcs = set.npcs;
    set.context.resources.set_npc_callbacks({
        .get_npcs_callback = [&npcs] { return npcs.get_npcs(); },
        .get_npc_callback = [&npcs](std::uint32_t id) { return npcs.get_npc(id); },
        .spawn_npc_callback =
            [&npcs](const Text& resource, const Text& name, const Text& skin, double x, double y, double z, double yaw,
                    const Text& collision_mode, std::uint32_t dimension) {
                return npcs.spawn_npc(resource, name, skin, x, y, z, yaw, collision_mode, dimension);
            },
        .destroy_npc_callback = [&npcs](const Text& resource,
                                        std::uint32_t id) { return npcs.destroy_npc(resource, id); },
        .set_npc_position_callback = [&npcs](const Text& resource, std::uint32_t id, double x, double y, double z,
                                             double yaw) { return npcs.set_npc_position(resource, id, x, y, z, yaw); },
        .set_npc_name_callback = [&npcs](const Text& resource, std::uint32_t id,
                                         const Text& name) { return npcs.set_npc_name(resource, id, name); },
        .set_npc_id_visible_callback = [&npcs](const Text& resource, std::uint32_t id,
                                               bool visible) { return npcs.set_npc_id_visible(resource, id, visible); },
        .set_npc_skin_callback = [&npcs](const Text& resource, std::uint32_t id,
                                         const Text& skin) { return npcs.set_npc_skin(resource, id, skin); },
        .set_npc_armor_callback = [&npcs](const Text& resource, std::uint32_t id,
                                          const Text& armor) { return npcs.set_npc_armor(resource, id, armor); },
        .set_npc_weapon_callback = [&npcs](const Text& resource, std::uint32_t id,
                                           const Text& weapon) { return npcs.set_npc_weapon(resource, id, weapon); },
        .set_npc_route_callback =
            [&npcs](const Text& resource, std::uint32_t id, const std::vector<ScriptNpcRoutePoint>& points, bool loop,
                    double speed,
                    const Text& behavior) { return npcs.set_npc_route(resource, id, points, loop, speed, behavior); },
        .set_npc_obstacle_behavior_callback =
            [&npcs](const Text& resource, std::uint32_t id, const Text& behavior) {
                return npcs.set_npc_obstacle_behavior(resource, id, behavior);
            },
        .clear_npc_route_callback = [&npcs](const Text& resource,
                                            std::uint32_t id) { return npcs.clear_npc_route(resource, id); },
        .set_npc_paused_callback = [&npcs](const Text& resource, std::uint32_t id,
                                           bool paused) { return npcs.set_npc_paused(resource, id, paused); },
        .set_npc_navigation_mode_callback =
            [&npcs](const Text& resource, std::uint32_t id, const Text& mode) {
                return npcs.set_npc_navigation_mode(resource, id, mode);
            },
        .set_npc_navigation_collision_mode_callback =
            [&npcs](const Text& resource, std::uint32_t id, const Text& mode) {
                return npcs.set_npc_navigation_collision_mode(resource, id, mode);
            },
        .set_npc_move_goal_callback =
            [&npcs](const Text& resource, std::uint32_t id, double x, double y, double z, double speed, double radius) {
                return npcs.set_npc_move_goal(resource, id, x, y, z, speed, radius);
            },
        .stop_npc_movement_callback = [&npcs](const Text& resource,
                                              std::uint32_t id) { return npcs.stop_npc_movement(resource, id); },
        .test_npc_move_callback = [&npcs](const Text& resource, std::uint32_t id, double x, double y,
                                          double z) { return npcs.test_npc_move(resource, id, x, y, z); },
    });
}

// 10.
void ai_navigation_blocker_callbacks(Impl& set) {
    AiNavigationBlockerCallbacks& blockers = set.blockers;
    set.context.resources.set_ai_navigation_blocker_callbacks({
        .create_ai_navigation_blocker_callback =
            [&blockers](const Text& resource, const std::vector<ScriptAiNavigationPoint>& polygon, double min_z,
                        double max_z,
                        bool enabled) { return blockers.create(resource, polygon, min_z, max_z, enabled); },
        .update_ai_navigation_blocker_callback =
            [&blockers](const Text& resource, std::uint64_t id, const std::vector<ScriptAiNavigationPoint>& polygon,
                        double min_z, double max_z, std::optional<bool> enabled) {
                // Unlike in create, enabled is optional here: an empty value tells update that the
                // caller named no state, which a plain false could not express.
                return blockers.update(resource, id, polygon, min_z, max_z, enabled);
            },
        .set_ai_navigation_blocker_enabled_callback =
            [&blockers](const Text& resource, std::uint64_t id, bool enabled) {
                return blockers.set_enabled(resource, id, enabled);
            },
        .destroy_ai_navigation_blocker_callback =
            [&blockers](const Text& resource, std::uint64_t id) { return blockers.destroy(resource, id); },
        .get_ai_navigation_blocker_callback = [&blockers](const Text& resource,
                                                          std::uint64_t id) { return blockers.get(resource, id); },
        .get_ai_navigation_blockers_callback = [&blockers](const Text& resource) { return blockers.list(resource); },
    });
}

// 11. A stopped resource's pending control requests and weapon-change results, then (the item
// drops offered to it are cancelled, since nothing else may complete them) its nameplate
// overrides, AI navigation blockers, monsters and NPCs, in that order.
void entity_cleanup_callback(Impl& set) {
    // Doors and custom keys are not part of this cleanup. They have their own ways out, the door
    // callback of step 4 and deactivate_resource_custom_keys_callback of step 3, so a new kind of
    // thing that a resource can own needs a place in one of these.
    VoiceAndNameplateCallbacks& nameplates = set.voice_and_nameplates;
    AiNavigationBlockerCallbacks& blockers = set.blockers;
    // This is the EquipmentControl of the context, which holds the pending requests. It is not
    // set.equipment, the EquipmentCallbacks object that is built over it and answers the scripts.
    EquipmentControl& equipment = set.context.equipment;
    WorldItemTransactions& items = set.context.world_items;
    MonsterCallbacks& monsters = set.monsters;
    NpcCallbacks& npcs = set.npcs;
    // One closure does all six removals, so their order is fixed here and the manager cannot run
    // one without the others. An exception from one of them would skip those after it. Each gets
    // only the resource's name and has to cope with a resource that owns nothing of its kind.
    set.context.resources.set_entity_cleanup_callback(
        [&nameplates, &blockers, &equipment, &items, &monsters, &npcs](const Text& resource) {
            equipment.remove_resource_requests(resource);
            items.cancel_resource_transactions(resource);
            nameplates.remove_resource_overrides(resource);
            blockers.remove_resource(resource);
            monsters.remove_resource_monsters(resource);
            npcs.remove_resource_npcs(resource);
        });
}

// 12. Every client event of the scripts and of the server.
void client_event_sink(Impl& set) {
    ClientEventSink& sink = set.context.client_events;
    set.context.resources.set_client_event_sink(
        [&sink](std::uint32_t player, const Text& resource, const Text& event, const ScriptValueList& arguments) {
            // The sink takes the player before the resource, while the manager's
            // trigger_client_event, used in Impl, takes the resource first. The two types differ,
            // so a mix-up does not compile.
            return sink.trigger_client_event(player, resource, event, arguments);
        });
}

// 13.
void player_customization_callbacks(Impl& set) {
    // Steps 13, 25 and 26 work on this one appearance object, so the customization, the skin and
    // the body and head that scripts read and write share its state.
    AppearanceCallbacks& looks = set.appearance;
    set.context.resources.set_player_customization_callbacks({
        .get_player_customization_callback =
            [&looks](std::uint32_t player) { return looks.get_player_customization(player); },
        .set_player_customization_callback =
            [&looks](const Text& resource, std::uint32_t player, const Net::PlayerCustomizationStatePacket& record) {
                // The record comes in the form of the network packet already, so the script's
                // values have been converted before this point.
                return looks.set_player_customization(resource, player, record);
            },
    });
}

// 14.
void progression_snapshot_provider(Impl& set) {
    // Not the same answer as get_player_progression_callback in step 15: this provider returns
    // what get_player_base_progression gives, that one what get_player_progression gives.
    // Exchanging them could go unnoticed until a reader of the snapshot gets the wrong values.
    ProgressionCallbacks& progression = set.progression;
    set.context.resources.set_progression_snapshot_provider(
        [&progression](std::uint32_t player) { return progression.get_player_base_progression(player); });
}

// 15.
void player_callbacks(Impl& set) {
    // Most of this group goes to players, but two callbacks go to progression, and the name change
    // and the position are free functions that work on the sessions of the context directly.
    PlayerSessionCallbacks& players = set.players;
    ProgressionCallbacks& progression = set.progression;
    set.context.resources.set_player_callbacks({
        .get_players_callback = [&players] { return players.get_players(); },
        .is_player_connected_callback =
            [&players](std::uint32_t player) { return players.is_player_connected(player); },
        .get_player_name_callback = [&players](std::uint32_t player) { return players.get_player_name(player); },
        .get_player_ping_callback = [&players](std::uint32_t player) { return players.get_player_ping(player); },
        .set_player_name_callback =
            [&set](const Text& resource, std::uint32_t player, const Text& name) {
                // The resource comes last here, after the function that raises the event, and not
                // first as in the methods around it. The event goes through raise, so a rename
                // reaches the server's handlers the same way as the events of the callback
                // objects.
                return change_player_name(
                    set.context.sessions, player, name,
                    [&set](const Text& event, const ScriptValueList& arguments) { set.raise(event, arguments); },
                    resource);
            },
        .get_player_position_callback =
            [&set](std::uint32_t player) { return get_player_position(set.context.sessions, player); },
        .get_player_progression_callback =
            [&progression](std::uint32_t player) { return progression.get_player_progression(player); },
        .set_player_progression_value_callback =
            [&progression](const Text& resource, std::uint32_t player, Net::ProgressionValueKind kind,
                           std::uint16_t index, float value, bool flag) {
                return progression.set_player_progression_value(resource, player, kind, index, value, flag);
            },
        .get_player_serial_callback = [&players](std::uint32_t player) { return players.get_player_serial(player); },
        .kick_player_callback =
            [&players](const Text& resource, std::uint32_t player, const Text& reason) {
                return players.kick_player(resource, player, reason);
            },
        .ban_player_callback =
            [&players](const Text& resource, std::uint32_t player, std::uint64_t minutes, const Text& reason) {
                return players.ban_player(resource, player, minutes, reason);
            },
    });
}

// 16.
void player_in_game_check(Impl& set) {
    // A question of its own beside is_player_connected_callback in step 15: both go to players,
    // but to different methods, so one must not stand in for the other.
    PlayerSessionCallbacks& players = set.players;
    set.context.resources.set_player_in_game_check(
        [&players](std::uint32_t player) { return players.is_player_in_game(player); });
}

// 17. The queries answer whatever the magic replication holds for the id; the grants need the
// player's session. The fifth, the consumable grant, is kept though no operation calls it.
void player_magic_callbacks(Impl& set) {
    MagicReplication* magic = set.context.magic;
    if (magic == nullptr) {
        // The whole group is emptied, the queries as well as the grants, since each of the five
        // closures below uses magic without testing it again.
        set.context.resources.set_player_magic_callbacks({});
        return;
    }
    PlayerSessionMap& sessions = set.context.sessions;
    set.context.resources.set_player_magic_callbacks({
        .get_player_magic_state_callback =
            [magic](std::uint32_t player) { return magic->build_state_sync_packet(player, steady_now_ms()); },
        .get_player_magic_circle_callback = [magic](std::uint32_t player) { return magic->magic_circle(player); },
        .is_player_spell_granted_callback = [magic](std::uint32_t player,
                                                    Magic::SpellId spell) { return magic->has_spell(player, spell); },
        .set_player_spell_granted_callback =
            [magic, &sessions](const Text&, std::uint32_t player, Magic::SpellId spell, bool granted) {
                // The session is looked up first, and the && stops there for an unknown player, so
                // no grant is stored under an id without a session. A false answer therefore means
                // either that there is no such player or that the magic replication refused; the
                // caller cannot tell which.
                return sessions.find_by_player_id(player) != nullptr &&
                       magic->set_spell_granted(player, spell, granted);
            },
        .grant_player_consumable_callback =
            [magic, &sessions](std::uint32_t player, std::uint32_t item, std::int32_t count) {
                // The same order as for spells. The count is signed and passed on as it is, so a
                // zero or negative count is for grant_consumable to judge.
                return sessions.find_by_player_id(player) != nullptr && magic->grant_consumable(player, item, count);
            },
    });
}

// 18. The answers are checked against the pending use and queued for the settlement pass.
void consumable_commit_callback(Impl& set) {
    ConsumableUses* uses = set.context.consumables;
    // Step 19 tests the same pointer, so the commit and the finalize callback are installed
    // together or both left empty. One without the other would let a use begin its settlement with
    // no way to end it.
    if (uses == nullptr) return set.context.resources.set_consumable_commit_callback({});
    set.context.resources.set_consumable_commit_callback(
        [uses](const Text& resource, std::uint32_t player, std::uint32_t request, const Text& code, bool accepted) {
            return uses->complete_use(resource, player, request, code, accepted);
        });
}

// 19.
void consumable_finalize_callback(Impl& set) {
    ConsumableUses* uses = set.context.consumables;
    if (uses == nullptr) return set.context.resources.set_consumable_finalize_callback({});
    set.context.resources.set_consumable_finalize_callback([uses](const Text& resource, std::uint32_t player,
                                                                  std::uint32_t request, std::uint32_t finalize_id,
                                                                  const Text& code, bool accepted) {
        // Player, request and finalize id are three neighbouring 32-bit numbers, so exchanging two
        // of them would compile. Their order has to be that of complete_finalize; the finalize id
        // is what this call has beyond complete_use in step 18.
        return uses->complete_finalize(resource, player, request, finalize_id, code, accepted);
    });
}

// 20.
void player_life_state_provider(Impl& set) {
    // The closure reads the session at each call, through the set and its context, so the answer
    // is the state of that moment and nothing is kept from the install. Step 21 works in the same
    // way.
    set.context.resources.set_player_life_state_provider(
        [&set](std::uint32_t player) { return get_player_life_state(set.context.sessions, player); });
}

// 21.
void player_interaction_provider(Impl& set) {
    set.context.resources.set_player_interaction_provider(
        [&set](std::uint32_t player) { return get_player_interaction(set.context.sessions, player); });
}

// 22.
void player_weapon_mode_provider(Impl& set) {
    // Bound as const here and in step 23, so the compiler refuses a call that would change
    // equipment from a provider. Step 24 needs the same object without const, for
    // set_player_equipment.
    const EquipmentCallbacks& equipment = set.equipment;
    set.context.resources.set_player_weapon_mode_provider(
        [&equipment](std::uint32_t player) { return equipment.get_player_weapon_mode(player); });
}

// 23.
void player_weapon_state_provider(Impl& set) {
    const EquipmentCallbacks& equipment = set.equipment;
    set.context.resources.set_player_weapon_state_provider(
        [&equipment](std::uint32_t player) { return equipment.get_player_weapon_state(player); });
}

// 24. The fifth runs every player action.
void player_inventory_callbacks(Impl& set) {
    // Carries the item_action hook and the life pointer from Impl's constructor. An item action
    // that starts here can so come back to inventory, the same object that counts and gives items
    // in this group.
    const PlayerActionServices& actions = set.actions;
    EquipmentCallbacks& equipment = set.equipment;
    InventoryCallbacks& inventory = set.inventory;
    set.context.resources.set_player_inventory_callbacks({
        .get_player_item_count_callback =
            [&inventory](std::uint32_t player, const Text& code) {
                return inventory.get_player_item_count(player, code);
            },
        .give_player_item_callback =
            [&inventory](const Text& resource, std::uint32_t player, const Text& code, std::int32_t amount) {
                return inventory.give_player_item(resource, player, code, amount);
            },
        .get_player_equipped_item_callback =
            [&equipment](std::uint32_t player, const Text& key) {
                return equipment.get_player_equipped_item(player, key);
            },
        .set_player_equipment_callback =
            [&equipment](const Text& resource, std::uint32_t player, const Text& key, const Text& item) {
                return equipment.set_player_equipment(resource, player, key, item);
            },
        .run_player_action_callback =
            [&actions](const Text& resource, std::uint32_t player, const Text& action,
                       const ScriptValueList& arguments) {
                // The named actions share this one callback, told apart by the text in action,
                // with their arguments as a plain list. A new action is therefore added in
                // dispatch_player_action or behind item_action, and this table stays as it is.
                return dispatch_player_action(actions, resource, player, action, arguments);
            },
    });
}

// 25.
void player_skin_callbacks(Impl& set) {
    AppearanceCallbacks& looks = set.appearance;
    set.context.resources.set_player_skin_callbacks({
        .get_player_skin_callback = [&looks](std::uint32_t player) { return looks.get_player_skin(player); },
        .set_player_skin_callback =
            [&looks](const Text& resource, std::uint32_t player, const Text& skin) {
                return looks.set_player_skin(resource, player, skin);
            },
    });
}

// 26.
void player_appearance_callbacks(Impl& set) {
    AppearanceCallbacks& looks = set.appearance;
    set.context.resources.set_player_appearance_callbacks({
        .get_player_body_and_head_callback =
            [&looks](std::uint32_t player) { return looks.get_player_body_and_head(player); },
        .set_player_appearance_callback =
            [&looks](const Text& resource, std::uint32_t player, const Text& body, const Text& head) {
                return looks.set_player_appearance(resource, player, body, head);
            },
    });
}

// 27.
void player_voice_and_nameplate_callbacks(Impl& set) {
    VoiceAndNameplateCallbacks& callbacks = set.voice_and_nameplates;
    set.context.resources.set_player_voice_and_nameplate_callbacks({
        .get_player_voice_state_callback =
            [&callbacks](std::uint32_t player) { return callbacks.get_player_voice_state(player); },
        .set_player_voice_state_callback =
            [&callbacks](const Text&, std::uint32_t player, const ScriptPlayerVoiceState& state) {
                // The resource's name is dropped, since set_player_voice_state does not take one;
                // the callbacks object is not told which resource set the voice state. The
                // nameplate setter below does pass it on.
                return callbacks.set_player_voice_state(player, state);
            },
        .get_player_nameplate_state_callback =
            [&callbacks](std::uint32_t player) { return callbacks.get_player_nameplate_state(player); },
        .set_player_nameplate_state_callback =
            [&callbacks](const Text& resource, std::uint32_t player, const ScriptPlayerNameplateState& state) {
                return callbacks.set_player_nameplate_state(resource, player, state);
            },
    });
}

// 28.
void nameplate_view_callbacks(Impl& set) {
    // The same object as in step 27. The resource given with an override is the name that the
    // cleanup of step 11 later hands to remove_resource_overrides, so it must arrive unchanged, or
    // the override would outlast its resource.
    VoiceAndNameplateCallbacks& callbacks = set.voice_and_nameplates;
    set.context.resources.set_nameplate_view_callbacks({
        .get_player_nameplate_view_callback =
            [&callbacks](std::uint32_t viewer, std::uint32_t target) {
                // Both are player ids of the same type, the viewer first: with 7 and 9 the
                // question is how 7 sees 9. Exchanged, they would compile and ask about the view
                // of 9.
                return callbacks.get_player_nameplate_view(viewer, target);
            },
        .set_player_nameplate_override_callback =
            [&callbacks](const Text& resource, std::uint32_t viewer, std::uint32_t target,
                         const ScriptNameplateOverridePatch& patch) {
                return callbacks.set_player_nameplate_override(resource, viewer, target, patch);
            },
    });
}

// 29.
void dimension_callbacks(Impl& set) {
    // The id is 64 bits wide, so a monster's id fits as well as the 32-bit id of an NPC. The kind
    // has to go with it, since the number alone does not tell which of them is meant.
    DimensionCallbacks& dimensions = set.dimensions;
    set.context.resources.set_dimension_callbacks({
        .get_entity_dimension_callback =
            [&dimensions](Dimensions::Kind kind, std::uint64_t id) {
                return dimensions.get_entity_dimension(kind, id);
            },
        .set_entity_dimension_callback =
            [&dimensions](const Text& resource, Dimensions::Kind kind, std::uint64_t id, std::uint32_t target) {
                return dimensions.set_entity_dimension(resource, kind, id, target);
            },
    });
}

// 30.
void item_stats_readiness_check(Impl& set) {
    // The same object that sends out the results in step 31, so the check and the broadcast rest
    // on the same sessions, NPCs and stat profiles. It is asked afresh at each call, as the answer
    // can change while the server runs.
    ItemStatsCallbacks& callbacks = set.item_stats;
    set.context.resources.set_item_stats_readiness_check(
        [&callbacks] { return callbacks.item_stats_blocker_callback(); });
}

// 31.
void item_stats_broadcast_callback(Impl& set) {
    ItemStatsCallbacks& callbacks = set.item_stats;
    // The closure returns nothing, so the manager does not learn from it whether the result
    // reached the players. The result is a reference to the caller's object and should be used up
    // within the call.
    set.context.resources.set_item_stats_broadcast_callback(
        [&callbacks](const ItemStats::Result& result) { callbacks.broadcast_item_stats_callback(result); });
}

using Setter = void (*)(Impl&);

// One row per setter, in installation order.
constexpr std::array<Setter, 31> kSetters = {
    magic_line_of_sight_test,              // 1
    world_door_query_callback,             // 2
    custom_key_callbacks,                  // 3
    world_door_callback,                   // 4
    world_environment_callbacks,           // 5
    monster_callbacks,                     // 6
    npc_control_callback,                  // 7
    navigation_helper_callbacks,           // 8
    npc_callbacks,                         // 9
    ai_navigation_blocker_callbacks,       // 10
    entity_cleanup_callback,               // 11
    client_event_sink,                     // 12
    player_customization_callbacks,        // 13
    progression_snapshot_provider,         // 14
    player_callbacks,                      // 15
    player_in_game_check,                  // 16
    player_magic_callbacks,                // 17
    consumable_commit_callback,            // 18
    consumable_finalize_callback,          // 19
    player_life_state_provider,            // 20
    player_interaction_provider,           // 21
    player_weapon_mode_provider,           // 22
    player_weapon_state_provider,          // 23
    player_inventory_callbacks,            // 24
    player_skin_callbacks,                 // 25
    player_appearance_callbacks,           // 26
    player_voice_and_nameplate_callbacks,  // 27
    nameplate_view_callbacks,              // 28
    dimension_callbacks,                   // 29
    item_stats_readiness_check,            // 30
    item_stats_broadcast_callback,         // 31
};

}  // namespace

// Builds the callback objects but gives the manager nothing yet. Until install has run, script
// operations do not reach this set.
HostCallbackSet::HostCallbackSet(HostCallbackContext context) : impl_(std::make_unique<Impl>(std::move(context))) {}

// Stands here, where Impl is complete, because the unique_ptr needs the full type to delete it. It
// does not take the callbacks back from the manager, whose closures would then point into freed
// memory, so the manager must make no more calls by that time.
HostCallbackSet::~HostCallbackSet() = default;

// Needs the systems in the context to be in place, as some installers already use them: step 3
// asks the keys for their catalog and step 1 hands the navigation to the segment test.
void HostCallbackSet::install() {
    // The table's size is written out as 31. A row too many does not compile, but a row taken out
    // without lowering the number leaves a null pointer at the end: with 30 rows the loop would
    // call it in its last round. The number and the rows have to change together.
    for (Setter setter : kSetters) setter(*impl_);
}

}  // namespace QELMP::Server
