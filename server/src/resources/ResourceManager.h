#pragma once
// The one object through which the server runs its resources: folders under the resources
// directory with a "scripts.xml" manifest, each running in a script runtime of its own. It is
// the scripts' ScriptHost too. Main thread only.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/ServerConfig.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/packets/records/MagicRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "resources/DiscordPresenceState.h"
#include "resources/EventRouter.h"
#include "resources/HostCallbacks.h"
#include "resources/PlayerDataStore.h"
#include "resources/Text3DStore.h"
#include "scripting/runtime/ResourceManifest.h"
#include "scripting/runtime/ScriptHost.h"

namespace QELMP::Server {

class DatabaseService;
class PasswordService;
class RemoteRequestService;
class ScriptRuntime;
class TtsService;
struct TtsClientSinks;

// One discovered resource: its name (the folder relative to the resources directory, with "/")
// and its folder as the walk found it.
struct ResourceLocation {
    std::string name;
    std::string folder;
};

class ResourceManager : public ScriptHost {
public:
    using RuntimeList = std::vector<std::unique_ptr<ScriptRuntime>>;

    // Takes the configuration (its password text already wiped) and creates the script services;
    // starts none of them and no resource. Throws when a service cannot be created.
    explicit ResourceManager(ServerConfig config);
    ~ResourceManager() override;  // stops everything first
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // Walks the resources directory anew; sorted by name. Throws when it is missing or unreadable.
    std::vector<ResourceLocation> scan_resource_directory() const;
    std::vector<std::string> list_available_resources() const;

    // Starts the script services, then the resources that resources.autostart names ("*" for
    // all); with `deferStartEvents` their "onResourceStart" waits for
    // deliver_deferred_start_events. False after "[resources] START FAILED: %s" on standard
    // error, with everything stopped again. Does nothing while resources run.
    bool autostart_resources(bool deferStartEvents);
    // Raises the held-back start events in order; false when none was waiting.
    bool deliver_deferred_start_events();
    // Stops every running resource in reverse start order, then the script services. Throws
    // nothing; may be called again.
    void stop_all_resources();

    // Resource control of the operators. Each gives false with the reason in `error`.
    bool start_resource(const std::string& name, std::string& error);
    bool stop_resource(const std::string& name, std::string& error);
    // Starts a resource that is not running; otherwise stops it and starts it again.
    bool restart_resource(const std::string& name, std::string& error);
    // Releases what a stopped (or never started) resource left in the manager and the game.
    // Each failing step prints its line; never throws.
    void cleanup_resource(const std::string& name);

    bool is_resource_running(const std::string& name) const;
    // The first runtime of that name, running or not, or the end of the list.
    RuntimeList::const_iterator find_runtime(const std::string& name) const;
    std::size_t running_resource_count() const;
    // Runs an operator's line in the running resource of that name (ScriptRuntime's
    // run_console_line); false with the reason or the line's error in `output`.
    bool run_console_line(const std::string& name, const std::string& code, std::string& output);
    // When the running resource of that name last started, on the files' clock; none when it
    // does not run.
    std::optional<std::filesystem::file_time_type> resource_started_at(const std::string& name) const;
    std::vector<ResourceManifest> running_resource_manifests() const;

    // Raises a server event in every running resource; true when some handler ran.
    bool trigger_server_event(const std::string& eventName, const ScriptValueList& arguments);
    // Raises an event in the one running resource of that name, reserved names included.
    bool trigger_resource_event(const std::string& resource, const std::string& eventName,
                                const ScriptValueList& arguments);
    // An event sent by a player's client, for the resources that opened its name to clients.
    bool dispatch_client_event(std::uint32_t player, const std::string& resource, const std::string& eventName,
                               const ScriptValueList& arguments);
    // Delivered to the resource on a later tick, at most 64 per pass.
    void queue_native_notification(std::string resource, std::string eventName, ScriptValueList arguments);
    // Offers a console command to the running resources: whether one handled it, and for a
    // handler that ended in an error the first error line its resource logged meanwhile.
    struct ConsoleCommandOutcome {
        bool handled = false;
        std::string failure;  // empty when every handler ran to its end
    };
    ConsoleCommandOutcome execute_console_command(const std::string& name, const std::vector<std::string>& arguments);
    // Per-pass work of the resources.
    void tick(std::uint64_t nowMs);
    // When the earliest script timer of any running resource is due (steady clock, ms);
    // UINT64_MAX when there is none.
    std::uint64_t next_timer_due_ms() const;
    // A player who quit: no runtime keeps them among the players it showed something to.
    void forget_player(std::uint32_t player);

    // The 3D texts of a resource that stopped: one destroy message to every player per text.
    void remove_resource_3d_texts(const std::string& resource);
    // Forgets every text without sending anything; ids are still not reused.
    void clear_3d_texts();
    // Every stored text to a player who is connected, one upsert message each.
    void send_3d_texts_to_player(std::uint32_t player);
    const Text3DStore& texts_3d() const { return texts3d_; }

    // The text-to-speech service, present while tts.enabled is true.
    TtsService* tts_service() const;

    // The host callbacks, installed by the entry point in this order once start-up has built the
    // world systems. Each setter replaces what it installed before; an empty function leaves the
    // operations it served unserved again.
    void set_world_door_query_callback(decltype(HostCallbacks::get_world_door_callback) get_world_door_callback);
    void set_custom_key_callbacks(const CustomKeys::Catalog* catalog, HostCallbacks::CustomKey callbacks);
    void set_world_door_callback(decltype(HostCallbacks::set_world_doors_callback) set_world_doors_callback);
    void set_world_environment_callbacks(HostCallbacks::WorldEnvironment callbacks);
    void set_monster_callbacks(HostCallbacks::Monster callbacks);
    void set_npc_control_callback(decltype(HostCallbacks::control_npc_callback) control_npc_callback);
    void set_navigation_helper_callbacks(HostCallbacks::NavigationHelper callbacks);
    void set_npc_callbacks(HostCallbacks::Npc callbacks);
    void set_ai_navigation_blocker_callbacks(HostCallbacks::AiNavigationBlocker callbacks);
    void set_entity_cleanup_callback(
        decltype(HostCallbacks::cleanup_resource_entities_callback) cleanup_resource_entities_callback);
    void set_client_event_sink(decltype(HostCallbacks::trigger_client_event_callback) trigger_client_event_callback);
    void set_player_customization_callbacks(HostCallbacks::PlayerCustomization callbacks);
    void set_progression_snapshot_provider(
        decltype(HostCallbacks::get_player_base_progression_callback) get_player_base_progression_callback);
    void set_player_callbacks(HostCallbacks::Player callbacks);
    void set_permission_callbacks(HostCallbacks::Permission callbacks);
    void set_player_in_game_check(decltype(HostCallbacks::is_player_in_game_callback) is_player_in_game_callback);
    void set_player_magic_callbacks(HostCallbacks::PlayerMagic callbacks);
    void set_consumable_commit_callback(
        decltype(HostCallbacks::complete_player_consumable_use_callback) complete_player_consumable_use_callback);
    void set_consumable_finalize_callback(
        decltype(HostCallbacks::complete_player_consumable_finalize_callback) callback);
    void set_player_life_state_provider(
        decltype(HostCallbacks::get_player_life_state_callback) get_player_life_state_callback);
    void set_player_interaction_provider(
        decltype(HostCallbacks::get_player_interaction_callback) get_player_interaction_callback);
    void set_player_weapon_mode_provider(
        decltype(HostCallbacks::get_player_weapon_mode_callback) get_player_weapon_mode_callback);
    void set_player_weapon_state_provider(
        decltype(HostCallbacks::get_player_weapon_state_callback) get_player_weapon_state_callback);
    void set_player_inventory_callbacks(HostCallbacks::PlayerInventory callbacks);
    void set_player_skin_callbacks(HostCallbacks::PlayerSkin callbacks);
    void set_player_appearance_callbacks(HostCallbacks::PlayerAppearance callbacks);
    void set_player_voice_and_nameplate_callbacks(HostCallbacks::PlayerVoiceAndNameplate callbacks);
    void set_nameplate_view_callbacks(HostCallbacks::NameplateView callbacks);
    void set_dimension_callbacks(HostCallbacks::Dimension callbacks);
    void set_item_stats_readiness_check(
        decltype(HostCallbacks::item_stats_blocker_callback) item_stats_blocker_callback);
    void set_item_stats_broadcast_callback(
        decltype(HostCallbacks::broadcast_item_stats_callback) broadcast_item_stats_callback);

    // ScriptHost. Until the host callbacks are installed, operations served by them give their
    // unserved answers.

    // Custom keys and world doors.
    // Null until the entry point hands the catalog over.
    const CustomKeys::Catalog* custom_key_catalog() override;
    bool register_key_definition(const std::string& resource, const std::string& key_name,
                                 const nlohmann::json& definition, std::string& out_id,
                                 std::string& out_error) override;
    bool is_player_key_definition_ready(std::uint32_t player, std::string_view key_id) override;
    std::string apply_world_door_key_operation(const std::string& resource, const std::string& door_id,
                                               const std::string& operation, const std::string& key) override;
    std::string set_world_doors(const std::string& resource, const std::string& door_list, bool validate_only) override;
    nlohmann::json get_world_door(const std::string& resource, const std::string& door_id,
                                  std::uint32_t player) override;

    // Item type stats.
    const ItemTypeRegistry& item_stats_registry() override;
    ItemStats::Result apply_item_stats(const std::string& resource, std::span<const ItemStatChange> changes,
                                       std::optional<std::uint64_t> expected_revision) override;

    // Dimensions.
    std::optional<std::uint32_t> get_entity_dimension(Dimensions::Kind kind, std::uint64_t id) override;
    bool set_entity_dimension(const std::string& resource, Dimensions::Kind kind, std::uint64_t id,
                              std::uint32_t dimension) override;

    // Events.
    // The player whose client event is being delivered; 0 outside such a delivery.
    std::uint32_t get_event_client() override;
    bool trigger_event(const std::string& resource, const std::string& event_name,
                       const ScriptValueList& arguments) override;
    bool trigger_client_event(const std::string& resource, std::uint32_t player, const std::string& event_name,
                              const ScriptValueList& arguments) override;

    // Resources that work together (ResourceLinks.cpp).
    bool call_export(const std::string& resource, const std::string& target, const std::string& function,
                     const ScriptValueList& arguments, ScriptValueList& results, std::string& error) override;
    std::optional<std::vector<std::string>> get_resource_exports(const std::string& target) override;
    bool set_player_data(const std::string& resource, std::uint32_t player, const std::string& key,
                         const ScriptValue& value, std::string& error) override;
    std::optional<ScriptValue> get_player_data(std::uint32_t player, const std::string& key) override;

    // Players: identity, kick and ban.
    std::vector<std::uint32_t> get_players() override;
    bool is_player_connected(std::uint32_t player) override;
    bool is_player_in_game(std::uint32_t player) override;
    bool player_holds_right(std::uint32_t player, const std::string& right) override;
    bool resource_holds_right(const std::string& resource, const std::string& right) override;
    bool queue_admin_command(const std::string& resource, std::uint32_t player, const std::string& line) override;
    std::optional<std::string> get_player_name(std::uint32_t player) override;
    std::optional<std::uint32_t> get_player_ping(std::uint32_t player) override;
    std::optional<std::string> get_player_serial(std::uint32_t player) override;
    bool set_player_name(const std::string& resource, std::uint32_t player, const std::string& name) override;
    bool kick_player(const std::string& resource, std::uint32_t player, const std::string& reason) override;
    // duration_minutes 0 bans without end.
    bool ban_player(const std::string& resource, std::uint32_t player, std::uint64_t duration_minutes,
                    const std::string& reason) override;

    // Players: state, progression, magic.
    std::optional<ScriptPlayerPosition> get_player_position(std::uint32_t player) override;
    std::optional<ScriptPlayerInteraction> get_player_interaction(std::uint32_t player) override;
    // The live values.
    std::optional<Net::ProgressionSnapshotPacket> get_player_progression(std::uint32_t player) override;
    std::optional<Net::PlayerCustomizationStatePacket> get_player_customization(std::uint32_t player) override;
    bool set_player_customization(const std::string& resource, std::uint32_t player,
                                  const Net::PlayerCustomizationStatePacket& state) override;
    // The stored base values.
    std::optional<Net::ProgressionSnapshotPacket> get_player_base_progression(std::uint32_t player) override;
    std::optional<Net::MagicStateSyncPacket> get_player_magic_state(std::uint32_t player) override;
    std::optional<Net::PlayerLifeStatePacket> get_player_life_state(std::uint32_t player) override;
    std::optional<std::uint8_t> get_player_magic_circle(std::uint32_t player) override;
    bool is_player_spell_granted(std::uint32_t player, Magic::SpellId spell) override;

    // Players: commands and chat.
    bool execute_command_handler(const std::string& resource, std::uint32_t player, const std::string& command,
                                 const std::vector<std::string>& arguments) override;
    // player 0: every connected player.
    bool output_chat_box(const std::string& resource, std::uint32_t player, const std::string& message,
                         std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool colour_coded) override;
    bool set_player_progression_value(const std::string& resource, std::uint32_t player, Net::ProgressionValueKind kind,
                                      std::uint16_t index, float value, bool flag) override;
    bool set_player_spell_granted(const std::string& resource, std::uint32_t player, Magic::SpellId spell,
                                  bool granted) override;

    // Players: consumables.
    bool grant_player_consumable(const std::string& resource, std::uint32_t player, Consumables::ItemId item,
                                 std::int32_t count) override;
    bool complete_player_consumable_use(const std::string& resource, std::uint32_t player, std::uint32_t request,
                                        const std::string& item_code, bool accepted) override;
    bool complete_player_consumable_finalize(const std::string& resource, std::uint32_t player, std::uint32_t request,
                                             std::uint32_t finalize_request, const std::string& item_code,
                                             bool accepted) override;

    // Players: inventory and equipment.
    std::optional<std::int64_t> get_player_item_count(std::uint32_t player, const std::string& item_code) override;
    // A negative count takes items away.
    bool give_player_item(const std::string& resource, std::uint32_t player, const std::string& item_code,
                          std::int32_t count) override;
    // slot_key: "armor", "weapon" or "armor_upgrades".
    std::optional<std::string> get_player_equipped_item(std::uint32_t player, const std::string& slot_key) override;
    std::optional<WeaponControl::State> get_player_weapon_state(std::uint32_t player) override;
    std::optional<std::string> get_player_weapon_mode(std::uint32_t player) override;
    bool set_player_equipment(const std::string& resource, std::uint32_t player, const std::string& slot_key,
                              const std::string& value) override;

    // Players: appearance.
    std::optional<std::string> get_player_skin(std::uint32_t player) override;
    bool set_player_skin(const std::string& resource, std::uint32_t player, const std::string& skin) override;
    std::optional<std::string> get_player_body(std::uint32_t player) override;
    bool set_player_body(const std::string& resource, std::uint32_t player, const std::string& body) override;
    std::optional<std::string> get_player_head(std::uint32_t player) override;
    bool set_player_head(const std::string& resource, std::uint32_t player, const std::string& head) override;
    bool set_player_identity(const std::string& resource, std::uint32_t player, const std::string& identity) override;

    // Players: voice and nameplates.
    std::optional<ScriptPlayerVoiceState> get_player_voice_state(std::uint32_t player) override;
    bool set_player_voice_state(const std::string& resource, std::uint32_t player,
                                const ScriptPlayerVoiceState& state) override;
    std::optional<ScriptPlayerNameplateState> get_player_nameplate_state(std::uint32_t player) override;
    bool set_player_nameplate_state(const std::string& resource, std::uint32_t player,
                                    const ScriptPlayerNameplateState& state) override;
    std::optional<ScriptPlayerNameplateView> get_player_nameplate_view(std::uint32_t player,
                                                                       std::uint32_t observer) override;
    bool set_player_nameplate_override(const std::string& resource, std::uint32_t player, std::uint32_t observer,
                                       const ScriptNameplateOverridePatch& patch) override;

    // Players: actions (every client-visible effect on a player).
    bool run_player_action(const std::string& resource, std::uint32_t player, const std::string& action_name,
                           const ScriptValueList& arguments) override;

    // Discord presence (read and write access).
    DiscordPresenceState& discord_presence() override;

    // World environment and world objects.
    std::optional<ScriptWorldEnvironment> get_world_environment() override;
    std::optional<ScriptWorldEnvironmentSync> get_player_weather_sync(std::uint32_t player) override;
    bool set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour, std::uint16_t minute) override;
    // duration_ms: one game minute.
    bool set_minute_duration(const std::string& resource, std::uint32_t duration_ms) override;
    bool set_weather(const std::string& resource, const std::string& weather, std::uint32_t transition_ms) override;
    bool set_world_object_state(const std::string& resource, std::uint64_t object, Net::WorldObjectType type,
                                bool first_flag, bool second_flag, std::uint64_t state) override;

    // 3D texts.
    std::optional<std::uint64_t> create_3d_text(const std::string& resource, const std::string& text, double x,
                                                double y, double z, double draw_distance, double scale,
                                                std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                                std::uint8_t alpha) override;
    bool set_3d_text_text(const std::string& resource, std::uint64_t id, const std::string& text) override;
    bool set_3d_text_position(const std::string& resource, std::uint64_t id, double x, double y, double z) override;
    bool set_3d_text_color(const std::string& resource, std::uint64_t id, std::uint8_t red, std::uint8_t green,
                           std::uint8_t blue, std::uint8_t alpha) override;
    bool set_3d_text_draw_distance(const std::string& resource, std::uint64_t id, double draw_distance) override;
    bool set_3d_text_scale(const std::string& resource, std::uint64_t id, double scale) override;
    bool destroy_3d_text(const std::string& resource, std::uint64_t id) override;

    // Monsters.
    std::vector<std::uint64_t> get_monsters() override;
    std::optional<ScriptMonster> get_monster(std::uint64_t monster) override;
    std::optional<std::uint64_t> spawn_monster(const std::string& resource, const std::string& monster_type, double x,
                                               double y, double z, double yaw, bool aggressive,
                                               const std::string& navigation_collision_mode,
                                               std::uint32_t dimension) override;
    bool destroy_monster(const std::string& resource, std::uint64_t monster) override;
    bool set_monster_position(const std::string& resource, std::uint64_t monster, double x, double y, double z,
                              double yaw) override;
    bool set_monster_name(const std::string& resource, std::uint64_t monster, const std::string& name) override;
    bool set_monster_id_visible(const std::string& resource, std::uint64_t monster, bool visible) override;
    bool set_monster_health(const std::string& resource, std::uint64_t monster, double health) override;
    bool set_monster_max_health(const std::string& resource, std::uint64_t monster, double maximum) override;
    bool set_monster_attack_damage(const std::string& resource, std::uint64_t monster, double damage) override;
    bool walk_monster_to(const std::string& resource, std::uint64_t monster, double x, double y, double z) override;
    bool set_monster_navigation_mode(const std::string& resource, std::uint64_t monster,
                                     const std::string& mode) override;
    bool set_monster_navigation_collision_mode(const std::string& resource, std::uint64_t monster,
                                               const std::string& mode) override;
    bool set_monster_move_goal(const std::string& resource, std::uint64_t monster, double x, double y, double z,
                               double speed_scale, double arrival_radius) override;
    bool stop_monster_movement(const std::string& resource, std::uint64_t monster) override;
    std::optional<ScriptMovementTest> test_monster_move(const std::string& resource, std::uint64_t monster, double x,
                                                        double y, double z) override;
    bool damage_monster(const std::string& resource, std::uint64_t monster, double amount,
                        std::uint32_t attacker_player) override;
    bool set_monster_target(const std::string& resource, std::uint64_t monster, std::uint32_t player) override;
    bool set_monster_aggressive(const std::string& resource, std::uint64_t monster, bool aggressive) override;

    // NPCs; control, sight and blocker sight stand between the list and the record.
    std::vector<std::uint32_t> get_npcs() override;
    bool control_npc(const std::string& resource, std::uint32_t npc, const NpcControlRequest& request) override;
    bool is_npc_seeing_player(std::uint32_t npc, std::uint32_t player, double range, double angle) override;
    bool set_ai_navigation_blocker_blocks_sight(const std::string& resource, std::uint64_t blocker,
                                                bool blocks_sight) override;
    std::optional<ScriptNpc> get_npc(std::uint32_t npc) override;
    std::optional<std::uint32_t> spawn_npc(const std::string& resource, const std::string& name,
                                           const std::string& skin, double x, double y, double z, double yaw,
                                           const std::string& navigation_collision_mode,
                                           std::uint32_t dimension) override;
    bool destroy_npc(const std::string& resource, std::uint32_t npc) override;
    bool set_npc_position(const std::string& resource, std::uint32_t npc, double x, double y, double z,
                          double yaw) override;
    bool set_npc_name(const std::string& resource, std::uint32_t npc, const std::string& name) override;
    bool set_npc_id_visible(const std::string& resource, std::uint32_t npc, bool visible) override;
    bool set_npc_skin(const std::string& resource, std::uint32_t npc, const std::string& skin) override;
    bool set_npc_armor(const std::string& resource, std::uint32_t npc, const std::string& armor) override;
    bool set_npc_weapon(const std::string& resource, std::uint32_t npc, const std::string& weapon) override;
    bool set_npc_route(const std::string& resource, std::uint32_t npc, const std::vector<ScriptNpcRoutePoint>& points,
                       bool loop, double speed, const std::string& obstacle_behavior) override;
    // behavior: "avoid" or "wait".
    bool set_npc_obstacle_behavior(const std::string& resource, std::uint32_t npc,
                                   const std::string& behavior) override;
    bool set_npc_navigation_mode(const std::string& resource, std::uint32_t npc, const std::string& mode) override;
    bool set_npc_navigation_collision_mode(const std::string& resource, std::uint32_t npc,
                                           const std::string& mode) override;
    bool set_npc_move_goal(const std::string& resource, std::uint32_t npc, double x, double y, double z, double speed,
                           double arrival_radius) override;
    bool stop_npc_movement(const std::string& resource, std::uint32_t npc) override;
    std::optional<ScriptMovementTest> test_npc_move(const std::string& resource, std::uint32_t npc, double x, double y,
                                                    double z) override;
    bool clear_npc_route(const std::string& resource, std::uint32_t npc) override;
    bool set_npc_paused(const std::string& resource, std::uint32_t npc, bool paused) override;

    // AI navigation blockers; each resource sees only its own.
    std::optional<std::uint64_t> create_ai_navigation_blocker(const std::string& resource,
                                                              const std::vector<ScriptAiNavigationPoint>& polygon,
                                                              double minimum_z, double maximum_z,
                                                              bool enabled) override;
    // enabled: nothing leaves the flag unchanged.
    bool update_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker,
                                      const std::vector<ScriptAiNavigationPoint>& polygon, double minimum_z,
                                      double maximum_z, std::optional<bool> enabled) override;
    bool set_ai_navigation_blocker_enabled(const std::string& resource, std::uint64_t blocker, bool enabled) override;
    bool destroy_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker) override;
    std::optional<ScriptAiNavigationBlocker> get_ai_navigation_blocker(const std::string& resource,
                                                                       std::uint64_t blocker) override;
    std::vector<ScriptAiNavigationBlocker> get_ai_navigation_blockers(const std::string& resource) override;

    // The script log.
    void log_script_message(const std::string& resource, const std::string& level, const std::string& message) override;

private:
    // The speech service's ways to the players. They read the host callbacks when they run, so
    // callbacks installed later are seen.
    TtsClientSinks tts_client_sinks();
    bool tts_state_sender(std::uint32_t player, const std::string& message, const std::string& signature);
    std::vector<std::uint32_t> tts_player_list();
    std::optional<std::array<double, 3>> tts_emitter_position(const std::string& kind, std::uint32_t id);

    void tick_discord_presence(std::uint64_t nowMs);
    bool start_script_services();
    void stop_script_services();
    std::vector<ResourceLocation> select_autostart_resources() const;
    // " (the folder ... has no scripts.xml)" when the name is a folder without one, else empty.
    std::string missing_manifest_note(const std::string& name) const;
    // Starts the resources that `location` depends on and are not running yet, each after its
    // own; false with the reason in `error` (ResourceLinks.cpp).
    bool start_dependencies(const ResourceLocation& location, bool deferStartEvents, std::string& error);
    // Stops, first, every running resource that depends on `name`; their names, in stop order.
    std::vector<std::string> stop_dependents(const std::string& name);
    // After a restart: starts the dependents it stopped again, in start order; a failure prints
    // its line and the others still start.
    void start_dependents_again(const std::vector<std::string>& stopped);
    // A stopped resource's keys of the shared player data go, each with its change event.
    void release_player_data(const std::string& name);
    // Loads, creates and starts one runtime; null (after the cleanup) when its start failed.
    std::unique_ptr<ScriptRuntime> load_and_start(const ResourceLocation& location);
    void print_started(const ScriptRuntime& runtime) const;
    void raise_resource_start(ScriptRuntime& runtime);
    // Stops a runtime; one whose "onResourceStart" is still owed is released without
    // "onResourceStop".
    void stop_runtime(ScriptRuntime& runtime);
    void roll_back_start(const std::string& name);
    // Removes the texts of a resource whose start failed or was rolled back; a failure prints
    // "[resources] 3D TEXT ROLLBACK FAILED name=%s" and is otherwise ignored.
    void remove_texts_after_failed_start(const std::string& name);
    void forget_deferred_start(const std::string& name);
    void release_item_stats(const std::string& name);
    // The unserved answer of an operation with a warning: logs it for `resource`, gives false.
    bool unserved(const std::string& resource, const char* warning);
    // A text's whole state, or its removal, as a client event of its owner; player 0: everyone.
    void send_3d_text_upsert(const Text3D& text, std::uint32_t player);
    void send_3d_text_destroy(const Text3D& text, std::uint32_t player);
    // The changed text goes to every player; false for an unknown id or another owner's text.
    template <class Change>
    bool change_3d_text(const std::string& resource, std::uint64_t id, Change change);
    // Player not 0, a connected check installed and answering yes.
    bool connected_by_callback(std::uint32_t player) const;
    // Both appearance callbacks installed: a body or head change reads the other half first.
    bool appearance_served() const;
    // Marks the listed entries and offers them to the broadcast; the marks of entries the
    // broadcast took are cleared again, the rest wait for the per-pass upkeep.
    void notify_item_stats_changed(const ItemStats::Result& result);
    // Offers entries still marked after a failed broadcast again, one per call, paced.
    void rebroadcast_item_stats(std::uint64_t nowMs);

    // While a start or a console command runs: the first error line each resource logs, which the
    // operator is answered with (the script log alone reaches only the server's own output).
    std::map<std::string, std::string>* errorWatch_ = nullptr;
    const CustomKeys::Catalog* customKeyCatalog_ = nullptr;
    HostCallbacks callbacks_;
    DiscordPresenceState presence_;
    ItemTypeRegistry registry_;
    std::vector<std::uint8_t> itemStatsTouched_;  // one mark per registry entry
    bool itemStatsDirty_ = false;
    std::uint64_t itemStatsCursor_ = 0;  // round robin over the positions
    std::uint64_t nextItemStatsBroadcastMs_ = 0;
    ServerConfig config_;
    std::unique_ptr<DatabaseService> database_;
    std::unique_ptr<PasswordService> passwords_;
    std::unique_ptr<RemoteRequestService> remoteRequests_;
    std::unique_ptr<TtsService> tts_;  // null unless tts.enabled
    RuntimeList runtimes_;             // in start order; only runtimes whose start succeeded
    std::vector<std::string> deferredStartEvents_;
    Text3DStore texts3d_;
    EventRouter router_;  // over runtimes_
    PlayerDataStore playerData_;
    std::int32_t exportCallDepth_ = 0;        // calls between resources running now, nested
    std::vector<std::string> startingChain_;  // resources whose dependencies are being started
};

}  // namespace QELMP::Server
