#pragma once
// The one way from a resource's scripts to everything outside Lua. Every Lua function that
// needs the game converts its arguments, calls operations of this interface and converts the
// results back. The resource manager is the only implementation; it answers some operations
// from its own state and forwards the rest to the host callbacks the entry point installs.
//
// Conventions: `resource` is the calling resource's name; player and NPC ids are u32 (0 names
// no player), monster, blocker, 3D text and world object ids are u64; positions are engine
// units, angles degrees, durations ms. A refused or unserved request is a result, never an
// exception: false, nothing, an empty list, a JSON null or a kebab-case reason. Exceptions
// of a callback itself travel up to the protected call. Main thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/ItemStatChange.h"
#include "protocol/items/ItemStatsResult.h"
#include "protocol/items/WeaponControl.h"
#include "protocol/movement/Dimensions.h"
#include "protocol/packets/Packets.h"
#include "protocol/players/ProgressionValueKind.h"
#include "protocol/players/ScriptNameplates.h"
#include "protocol/players/ScriptPlayerPosition.h"
#include "protocol/voice/ScriptPlayerVoiceState.h"
#include "protocol/worldobjects/WorldObjectType.h"
#include "world/environment/ScriptWorldEnvironment.h"
#include "world/items/ConsumableItemId.h"
#include "world/magic/SpellId.h"
#include "world/monsters/ScriptMonster.h"
#include "world/navigation/ScriptAiNavigation.h"
#include "world/navigation/ScriptMovementTest.h"
#include "world/npcs/NpcControlRequest.h"
#include "world/npcs/ScriptNpc.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class ItemTypeRegistry;
class DiscordPresenceState;

class ScriptHost {
public:
    virtual ~ScriptHost() = default;

    // Custom keys and world doors.
    // Null until the entry point hands the catalog over.
    virtual const CustomKeys::Catalog* custom_key_catalog() = 0;
    virtual bool register_key_definition(const std::string& resource, const std::string& key_name,
                                         const nlohmann::json& definition, std::string& out_id,
                                         std::string& out_error) = 0;
    virtual bool is_player_key_definition_ready(std::uint32_t player, std::string_view key_id) = 0;
    virtual std::string apply_world_door_key_operation(const std::string& resource, const std::string& door_id,
                                                       const std::string& operation, const std::string& key) = 0;
    virtual std::string set_world_doors(const std::string& resource, const std::string& door_list,
                                        bool validate_only) = 0;
    virtual nlohmann::json get_world_door(const std::string& resource, const std::string& door_id,
                                          std::uint32_t player) = 0;

    // Item type stats.
    virtual const ItemTypeRegistry& item_stats_registry() = 0;
    virtual ItemStats::Result apply_item_stats(const std::string& resource, std::span<const ItemStatChange> changes,
                                               std::optional<std::uint64_t> expected_revision) = 0;

    // Dimensions.
    virtual std::optional<std::uint32_t> get_entity_dimension(Dimensions::Kind kind, std::uint64_t id) = 0;
    virtual bool set_entity_dimension(const std::string& resource, Dimensions::Kind kind, std::uint64_t id,
                                      std::uint32_t dimension) = 0;

    // Events.
    // The player whose client event is being delivered; 0 outside such a delivery.
    virtual std::uint32_t get_event_client() = 0;
    virtual bool trigger_event(const std::string& resource, const std::string& event_name,
                               const ScriptValueList& arguments) = 0;
    virtual bool trigger_client_event(const std::string& resource, std::uint32_t player, const std::string& event_name,
                                      const ScriptValueList& arguments) = 0;

    // Resources that work together: exported functions and shared player data. The values are
    // copies; the defaults serve a host that runs one resource alone.
    // Calls `function` exported by `target` for `resource`; false with the reason in `error`.
    virtual bool call_export(const std::string& resource, const std::string& target, const std::string& function,
                             const ScriptValueList& arguments, ScriptValueList& results, std::string& error) {
        (void)resource, (void)target, (void)function, (void)arguments, (void)results;
        error = "resource is not running";
        return false;
    }
    // The names a running resource exports; nothing when it does not run.
    virtual std::optional<std::vector<std::string>> get_resource_exports(const std::string& target) {
        (void)target;
        return std::nullopt;
    }
    // Sets (nil: removes) `resource`.`key` on a player; false with the refusal in `error`.
    virtual bool set_player_data(const std::string& resource, std::uint32_t player, const std::string& key,
                                 const ScriptValue& value, std::string& error) {
        (void)resource, (void)player, (void)key, (void)value;
        error = "player is not connected";
        return false;
    }
    // The value under a whole key ("resource.key"); nothing when there is none.
    virtual std::optional<ScriptValue> get_player_data(std::uint32_t player, const std::string& key) {
        (void)player, (void)key;
        return std::nullopt;
    }

    // Players: identity, kick and ban.
    virtual std::vector<std::uint32_t> get_players() = 0;
    virtual bool is_player_connected(std::uint32_t player) = 0;
    virtual bool is_player_in_game(std::uint32_t player) = 0;
    virtual std::optional<std::string> get_player_name(std::uint32_t player) = 0;
    virtual std::optional<std::uint32_t> get_player_ping(std::uint32_t player) = 0;
    virtual std::optional<std::string> get_player_serial(std::uint32_t player) = 0;
    virtual bool set_player_name(const std::string& resource, std::uint32_t player, const std::string& name) = 0;
    virtual bool kick_player(const std::string& resource, std::uint32_t player, const std::string& reason) = 0;
    // duration_minutes 0 bans without end.
    virtual bool ban_player(const std::string& resource, std::uint32_t player, std::uint64_t duration_minutes,
                            const std::string& reason) = 0;

    // Players: state, progression, magic.
    virtual std::optional<ScriptPlayerPosition> get_player_position(std::uint32_t player) = 0;
    virtual std::optional<ScriptPlayerInteraction> get_player_interaction(std::uint32_t player) = 0;
    // The live values.
    virtual std::optional<Net::ProgressionSnapshotPacket> get_player_progression(std::uint32_t player) = 0;
    virtual std::optional<Net::PlayerCustomizationStatePacket> get_player_customization(std::uint32_t player) = 0;
    virtual bool set_player_customization(const std::string& resource, std::uint32_t player,
                                          const Net::PlayerCustomizationStatePacket& state) = 0;
    // The stored base values.
    virtual std::optional<Net::ProgressionSnapshotPacket> get_player_base_progression(std::uint32_t player) = 0;
    virtual std::optional<Net::MagicStateSyncPacket> get_player_magic_state(std::uint32_t player) = 0;
    virtual std::optional<Net::PlayerLifeStatePacket> get_player_life_state(std::uint32_t player) = 0;
    virtual std::optional<std::uint8_t> get_player_magic_circle(std::uint32_t player) = 0;
    virtual bool is_player_spell_granted(std::uint32_t player, Magic::SpellId spell) = 0;

    // Permissions. Whether a joined player (by id) or a resource holds a right; without the
    // permissions service players hold none and resources every "function." right.
    virtual bool player_holds_right(std::uint32_t /*player*/, const std::string& /*right*/) { return false; }
    virtual bool resource_holds_right(const std::string& /*resource*/, const std::string& right) {
        return right.starts_with("function.");
    }
    // Queues an operator command for a player (player 0: for the resource itself); the result
    // comes back to the resource as "onAdminCommandResult". False when it cannot be queued.
    virtual bool queue_admin_command(const std::string& /*resource*/, std::uint32_t /*player*/,
                                     const std::string& /*line*/) {
        return false;
    }

    // Players: commands and chat.
    virtual bool execute_command_handler(const std::string& resource, std::uint32_t player, const std::string& command,
                                         const std::vector<std::string>& arguments) = 0;
    // player 0: every connected player.
    virtual bool output_chat_box(const std::string& resource, std::uint32_t player, const std::string& message,
                                 std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool colour_coded) = 0;
    virtual bool set_player_progression_value(const std::string& resource, std::uint32_t player,
                                              Net::ProgressionValueKind kind, std::uint16_t index, float value,
                                              bool flag) = 0;
    virtual bool set_player_spell_granted(const std::string& resource, std::uint32_t player, Magic::SpellId spell,
                                          bool granted) = 0;

    // Players: consumables.
    virtual bool grant_player_consumable(const std::string& resource, std::uint32_t player, Consumables::ItemId item,
                                         std::int32_t count) = 0;
    virtual bool complete_player_consumable_use(const std::string& resource, std::uint32_t player,
                                                std::uint32_t request, const std::string& item_code, bool accepted) = 0;
    virtual bool complete_player_consumable_finalize(const std::string& resource, std::uint32_t player,
                                                     std::uint32_t request, std::uint32_t finalize_request,
                                                     const std::string& item_code, bool accepted) = 0;

    // Players: inventory and equipment.
    virtual std::optional<std::int64_t> get_player_item_count(std::uint32_t player, const std::string& item_code) = 0;
    // A negative count takes items away.
    virtual bool give_player_item(const std::string& resource, std::uint32_t player, const std::string& item_code,
                                  std::int32_t count) = 0;
    // slot_key: "armor", "weapon" or "armor_upgrades".
    virtual std::optional<std::string> get_player_equipped_item(std::uint32_t player, const std::string& slot_key) = 0;
    virtual std::optional<WeaponControl::State> get_player_weapon_state(std::uint32_t player) = 0;
    virtual std::optional<std::string> get_player_weapon_mode(std::uint32_t player) = 0;
    virtual bool set_player_equipment(const std::string& resource, std::uint32_t player, const std::string& slot_key,
                                      const std::string& value) = 0;

    // Players: appearance.
    virtual std::optional<std::string> get_player_skin(std::uint32_t player) = 0;
    virtual bool set_player_skin(const std::string& resource, std::uint32_t player, const std::string& skin) = 0;
    virtual std::optional<std::string> get_player_body(std::uint32_t player) = 0;
    virtual bool set_player_body(const std::string& resource, std::uint32_t player, const std::string& body) = 0;
    virtual std::optional<std::string> get_player_head(std::uint32_t player) = 0;
    virtual bool set_player_head(const std::string& resource, std::uint32_t player, const std::string& head) = 0;
    virtual bool set_player_identity(const std::string& resource, std::uint32_t player,
                                     const std::string& identity) = 0;

    // Players: voice and nameplates.
    virtual std::optional<ScriptPlayerVoiceState> get_player_voice_state(std::uint32_t player) = 0;
    virtual bool set_player_voice_state(const std::string& resource, std::uint32_t player,
                                        const ScriptPlayerVoiceState& state) = 0;
    virtual std::optional<ScriptPlayerNameplateState> get_player_nameplate_state(std::uint32_t player) = 0;
    virtual bool set_player_nameplate_state(const std::string& resource, std::uint32_t player,
                                            const ScriptPlayerNameplateState& state) = 0;
    virtual std::optional<ScriptPlayerNameplateView> get_player_nameplate_view(std::uint32_t player,
                                                                               std::uint32_t observer) = 0;
    virtual bool set_player_nameplate_override(const std::string& resource, std::uint32_t player,
                                               std::uint32_t observer, const ScriptNameplateOverridePatch& patch) = 0;

    // Players: actions (every client-visible effect on a player).
    virtual bool run_player_action(const std::string& resource, std::uint32_t player, const std::string& action_name,
                                   const ScriptValueList& arguments) = 0;

    // Discord presence (read and write access).
    virtual DiscordPresenceState& discord_presence() = 0;

    // World environment and world objects.
    virtual std::optional<ScriptWorldEnvironment> get_world_environment() = 0;
    virtual std::optional<ScriptWorldEnvironmentSync> get_player_weather_sync(std::uint32_t player) = 0;
    virtual bool set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour, std::uint16_t minute) = 0;
    // duration_ms: one game minute.
    virtual bool set_minute_duration(const std::string& resource, std::uint32_t duration_ms) = 0;
    virtual bool set_weather(const std::string& resource, const std::string& weather, std::uint32_t transition_ms) = 0;
    virtual bool set_world_object_state(const std::string& resource, std::uint64_t object, Net::WorldObjectType type,
                                        bool first_flag, bool second_flag, std::uint64_t state) = 0;

    // 3D texts.
    virtual std::optional<std::uint64_t> create_3d_text(const std::string& resource, const std::string& text, double x,
                                                        double y, double z, double draw_distance, double scale,
                                                        std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                                        std::uint8_t alpha) = 0;
    virtual bool set_3d_text_text(const std::string& resource, std::uint64_t id, const std::string& text) = 0;
    virtual bool set_3d_text_position(const std::string& resource, std::uint64_t id, double x, double y, double z) = 0;
    virtual bool set_3d_text_color(const std::string& resource, std::uint64_t id, std::uint8_t red, std::uint8_t green,
                                   std::uint8_t blue, std::uint8_t alpha) = 0;
    virtual bool set_3d_text_draw_distance(const std::string& resource, std::uint64_t id, double draw_distance) = 0;
    virtual bool set_3d_text_scale(const std::string& resource, std::uint64_t id, double scale) = 0;
    virtual bool destroy_3d_text(const std::string& resource, std::uint64_t id) = 0;

    // Monsters.
    virtual std::vector<std::uint64_t> get_monsters() = 0;
    virtual std::optional<ScriptMonster> get_monster(std::uint64_t monster) = 0;
    virtual std::optional<std::uint64_t> spawn_monster(const std::string& resource, const std::string& monster_type,
                                                       double x, double y, double z, double yaw, bool aggressive,
                                                       const std::string& navigation_collision_mode,
                                                       std::uint32_t dimension) = 0;
    virtual bool destroy_monster(const std::string& resource, std::uint64_t monster) = 0;
    virtual bool set_monster_position(const std::string& resource, std::uint64_t monster, double x, double y, double z,
                                      double yaw) = 0;
    virtual bool set_monster_name(const std::string& resource, std::uint64_t monster, const std::string& name) = 0;
    virtual bool set_monster_id_visible(const std::string& resource, std::uint64_t monster, bool visible) = 0;
    virtual bool set_monster_health(const std::string& resource, std::uint64_t monster, double health) = 0;
    virtual bool set_monster_max_health(const std::string& resource, std::uint64_t monster, double maximum) = 0;
    virtual bool set_monster_attack_damage(const std::string& resource, std::uint64_t monster, double damage) = 0;
    virtual bool walk_monster_to(const std::string& resource, std::uint64_t monster, double x, double y, double z) = 0;
    virtual bool set_monster_navigation_mode(const std::string& resource, std::uint64_t monster,
                                             const std::string& mode) = 0;
    virtual bool set_monster_navigation_collision_mode(const std::string& resource, std::uint64_t monster,
                                                       const std::string& mode) = 0;
    virtual bool set_monster_move_goal(const std::string& resource, std::uint64_t monster, double x, double y, double z,
                                       double speed_scale, double arrival_radius) = 0;
    virtual bool stop_monster_movement(const std::string& resource, std::uint64_t monster) = 0;
    virtual std::optional<ScriptMovementTest> test_monster_move(const std::string& resource, std::uint64_t monster,
                                                                double x, double y, double z) = 0;
    virtual bool damage_monster(const std::string& resource, std::uint64_t monster, double amount,
                                std::uint32_t attacker_player) = 0;
    virtual bool set_monster_target(const std::string& resource, std::uint64_t monster, std::uint32_t player) = 0;
    virtual bool set_monster_aggressive(const std::string& resource, std::uint64_t monster, bool aggressive) = 0;

    // NPCs; control, sight and blocker sight stand between the list and the record.
    virtual std::vector<std::uint32_t> get_npcs() = 0;
    virtual bool control_npc(const std::string& resource, std::uint32_t npc, const NpcControlRequest& request) = 0;
    virtual bool is_npc_seeing_player(std::uint32_t npc, std::uint32_t player, double range, double angle) = 0;
    virtual bool set_ai_navigation_blocker_blocks_sight(const std::string& resource, std::uint64_t blocker,
                                                        bool blocks_sight) = 0;
    virtual std::optional<ScriptNpc> get_npc(std::uint32_t npc) = 0;
    virtual std::optional<std::uint32_t> spawn_npc(const std::string& resource, const std::string& name,
                                                   const std::string& skin, double x, double y, double z, double yaw,
                                                   const std::string& navigation_collision_mode,
                                                   std::uint32_t dimension) = 0;
    virtual bool destroy_npc(const std::string& resource, std::uint32_t npc) = 0;
    virtual bool set_npc_position(const std::string& resource, std::uint32_t npc, double x, double y, double z,
                                  double yaw) = 0;
    virtual bool set_npc_name(const std::string& resource, std::uint32_t npc, const std::string& name) = 0;
    virtual bool set_npc_id_visible(const std::string& resource, std::uint32_t npc, bool visible) = 0;
    virtual bool set_npc_skin(const std::string& resource, std::uint32_t npc, const std::string& skin) = 0;
    virtual bool set_npc_armor(const std::string& resource, std::uint32_t npc, const std::string& armor) = 0;
    virtual bool set_npc_weapon(const std::string& resource, std::uint32_t npc, const std::string& weapon) = 0;
    virtual bool set_npc_route(const std::string& resource, std::uint32_t npc,
                               const std::vector<ScriptNpcRoutePoint>& points, bool loop, double speed,
                               const std::string& obstacle_behavior) = 0;
    // behavior: "avoid" or "wait".
    virtual bool set_npc_obstacle_behavior(const std::string& resource, std::uint32_t npc,
                                           const std::string& behavior) = 0;
    virtual bool set_npc_navigation_mode(const std::string& resource, std::uint32_t npc, const std::string& mode) = 0;
    virtual bool set_npc_navigation_collision_mode(const std::string& resource, std::uint32_t npc,
                                                   const std::string& mode) = 0;
    virtual bool set_npc_move_goal(const std::string& resource, std::uint32_t npc, double x, double y, double z,
                                   double speed, double arrival_radius) = 0;
    virtual bool stop_npc_movement(const std::string& resource, std::uint32_t npc) = 0;
    virtual std::optional<ScriptMovementTest> test_npc_move(const std::string& resource, std::uint32_t npc, double x,
                                                            double y, double z) = 0;
    virtual bool clear_npc_route(const std::string& resource, std::uint32_t npc) = 0;
    virtual bool set_npc_paused(const std::string& resource, std::uint32_t npc, bool paused) = 0;

    // AI navigation blockers; each resource sees only its own.
    virtual std::optional<std::uint64_t> create_ai_navigation_blocker(
        const std::string& resource, const std::vector<ScriptAiNavigationPoint>& polygon, double minimum_z,
        double maximum_z, bool enabled) = 0;
    // enabled: nothing leaves the flag unchanged.
    virtual bool update_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker,
                                              const std::vector<ScriptAiNavigationPoint>& polygon, double minimum_z,
                                              double maximum_z, std::optional<bool> enabled) = 0;
    virtual bool set_ai_navigation_blocker_enabled(const std::string& resource, std::uint64_t blocker,
                                                   bool enabled) = 0;
    virtual bool destroy_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker) = 0;
    virtual std::optional<ScriptAiNavigationBlocker> get_ai_navigation_blocker(const std::string& resource,
                                                                               std::uint64_t blocker) = 0;
    virtual std::vector<ScriptAiNavigationBlocker> get_ai_navigation_blockers(const std::string& resource) = 0;

    // The script log.
    virtual void log_script_message(const std::string& resource, const std::string& level,
                                    const std::string& message) = 0;
};

}  // namespace QELMP::Server
