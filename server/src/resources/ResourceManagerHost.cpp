// The ScriptHost side of the resource manager. Operations served by host callbacks give their
// unserved answers until the entry point installs those callbacks; the manager's own ones
// answer from its state.
#include <nlohmann/json.hpp>

#include "resources/ResourceManager.h"
#include "resources/ScriptLog.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxChatBytes = 2048;
// The pseudo-resource that chat lines come from.
constexpr const char* kChatResource = "chat";

}  // namespace

bool ResourceManager::unserved(const std::string& resource, const char* warning) {
    log_script_message(resource, "warning", warning);
    return false;
}

const CustomKeys::Catalog* ResourceManager::custom_key_catalog() { return customKeyCatalog_; }

bool ResourceManager::register_key_definition(const std::string&, const std::string&, const nlohmann::json&,
                                              std::string&, std::string& out_error) {
    out_error = "custom-key-service-unavailable";
    return false;
}

std::string ResourceManager::apply_world_door_key_operation(const std::string&, const std::string&, const std::string&,
                                                            const std::string&) {
    return "custom-key-door-service-unavailable";
}

std::string ResourceManager::set_world_doors(const std::string& resource, const std::string& door_list,
                                             bool validate_only) {
    if (!setWorldDoorsCallback_) return "world-door-service-unavailable";
    return setWorldDoorsCallback_(resource, door_list, validate_only);
}

const ItemTypeRegistry& ResourceManager::item_stats_registry() { return registry_; }

ItemStats::Result ResourceManager::apply_item_stats(const std::string&, std::span<const ItemStatChange>,
                                                    std::optional<std::uint64_t>) {
    // Without the readiness check nobody can tell whether clients could receive the change.
    return ItemStats::Result{false, "item-stats-service-not-ready", registry_.revision(), {}};
}

std::uint32_t ResourceManager::get_event_client() { return router_.get_event_client(); }

bool ResourceManager::trigger_event(const std::string& resource, const std::string& event_name,
                                    const ScriptValueList& arguments) {
    return router_.trigger_event(resource, event_name, arguments);
}

bool ResourceManager::execute_command_handler(const std::string& resource, std::uint32_t player,
                                              const std::string& command, const std::vector<std::string>& arguments) {
    return router_.execute_command_handler(resource, player, command, arguments);
}

bool ResourceManager::is_player_in_game(std::uint32_t) { return false; }

bool ResourceManager::output_chat_box(const std::string& resource, std::uint32_t player, const std::string& message,
                                      std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool colour_coded) {
    if (message.empty() || message.size() > kMaxChatBytes) return false;
    if (player != 0 && !is_player_connected(player)) return false;
    const ScriptValueList values{
        ScriptValue::from_string(message), ScriptValue::from_integer(red),       ScriptValue::from_integer(green),
        ScriptValue::from_integer(blue),   ScriptValue::from_bool(colour_coded), ScriptValue::from_string(resource),
    };
    return trigger_client_event(kChatResource, player, "qel:chatOutput", values);
}

DiscordPresenceState& ResourceManager::discord_presence() { return presence_; }

void ResourceManager::log_script_message(const std::string& resource, const std::string& level,
                                         const std::string& message) {
    write_script_log(config_.configPath, resource, level, message);
}

// Operations forwarded to host callbacks; none is installed in this build yet.

bool ResourceManager::is_player_key_definition_ready(std::uint32_t, std::string_view) { return false; }
nlohmann::json ResourceManager::get_world_door(const std::string&, const std::string&, std::uint32_t) {
    return nlohmann::json();
}
std::optional<std::uint32_t> ResourceManager::get_entity_dimension(Dimensions::Kind, std::uint64_t) {
    return std::nullopt;
}
bool ResourceManager::set_entity_dimension(const std::string&, Dimensions::Kind, std::uint64_t, std::uint32_t) {
    return false;
}
bool ResourceManager::trigger_client_event(const std::string& resource, std::uint32_t, const std::string&,
                                           const ScriptValueList&) {
    return unserved(resource, "triggerClientEvent ignored because the network sink is unavailable");
}
std::vector<std::uint32_t> ResourceManager::get_players() { return {}; }
bool ResourceManager::is_player_connected(std::uint32_t) { return false; }
std::optional<std::string> ResourceManager::get_player_name(std::uint32_t) { return std::nullopt; }
std::optional<std::uint32_t> ResourceManager::get_player_ping(std::uint32_t) { return std::nullopt; }
std::optional<std::string> ResourceManager::get_player_serial(std::uint32_t) { return std::nullopt; }
bool ResourceManager::set_player_name(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::kick_player(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::ban_player(const std::string&, std::uint32_t, std::uint64_t, const std::string&) { return false; }
std::optional<ScriptPlayerPosition> ResourceManager::get_player_position(std::uint32_t) { return std::nullopt; }
std::optional<ScriptPlayerInteraction> ResourceManager::get_player_interaction(std::uint32_t) { return std::nullopt; }
std::optional<Net::ProgressionSnapshotPacket> ResourceManager::get_player_progression(std::uint32_t) {
    return std::nullopt;
}
std::optional<Net::PlayerCustomizationStatePacket> ResourceManager::get_player_customization(std::uint32_t) {
    return std::nullopt;
}
bool ResourceManager::set_player_customization(const std::string&, std::uint32_t,
                                               const Net::PlayerCustomizationStatePacket&) {
    return false;
}
std::optional<Net::ProgressionSnapshotPacket> ResourceManager::get_player_base_progression(std::uint32_t) {
    return std::nullopt;
}
std::optional<Net::MagicStateSyncPacket> ResourceManager::get_player_magic_state(std::uint32_t) { return std::nullopt; }
std::optional<Net::PlayerLifeStatePacket> ResourceManager::get_player_life_state(std::uint32_t) { return std::nullopt; }
std::optional<std::uint8_t> ResourceManager::get_player_magic_circle(std::uint32_t) { return std::nullopt; }
bool ResourceManager::is_player_spell_granted(std::uint32_t, Magic::SpellId) { return false; }
bool ResourceManager::set_player_progression_value(const std::string& resource, std::uint32_t,
                                                   Net::ProgressionValueKind, std::uint16_t, float, bool) {
    return unserved(resource, "player progression service is unavailable");
}
bool ResourceManager::set_player_spell_granted(const std::string& resource, std::uint32_t, Magic::SpellId, bool) {
    return unserved(resource, "player magic service is unavailable");
}
bool ResourceManager::grant_player_consumable(const std::string& resource, std::uint32_t, Consumables::ItemId,
                                              std::int32_t) {
    return unserved(resource, "player consumable service is unavailable or request is invalid");
}
bool ResourceManager::complete_player_consumable_use(const std::string& resource, std::uint32_t, std::uint32_t,
                                                     const std::string&, bool) {
    return unserved(resource, "player consumable commit service is unavailable or request is invalid");
}
bool ResourceManager::complete_player_consumable_finalize(const std::string& resource, std::uint32_t, std::uint32_t,
                                                          std::uint32_t, const std::string&, bool) {
    return unserved(resource, "player consumable finalize service is unavailable or request is invalid");
}
std::optional<std::int64_t> ResourceManager::get_player_item_count(std::uint32_t, const std::string&) {
    return std::nullopt;
}
bool ResourceManager::give_player_item(const std::string& resource, std::uint32_t, const std::string&, std::int32_t) {
    return unserved(resource, "player inventory service is unavailable or request is invalid");
}
std::optional<std::string> ResourceManager::get_player_equipped_item(std::uint32_t, const std::string&) {
    return std::nullopt;
}
std::optional<WeaponControl::State> ResourceManager::get_player_weapon_state(std::uint32_t) { return std::nullopt; }
std::optional<std::string> ResourceManager::get_player_weapon_mode(std::uint32_t) { return std::nullopt; }
bool ResourceManager::set_player_equipment(const std::string& resource, std::uint32_t, const std::string&,
                                           const std::string&) {
    return unserved(resource, "player equipment service is unavailable or request is invalid");
}
std::optional<std::string> ResourceManager::get_player_skin(std::uint32_t) { return std::nullopt; }
bool ResourceManager::set_player_skin(const std::string& resource, std::uint32_t, const std::string&) {
    return unserved(resource, "player skin service is unavailable or request is invalid");
}
std::optional<std::string> ResourceManager::get_player_body(std::uint32_t) { return std::nullopt; }
bool ResourceManager::set_player_body(const std::string& resource, std::uint32_t, const std::string&) {
    return unserved(resource, "player body service is unavailable or request is invalid");
}
std::optional<std::string> ResourceManager::get_player_head(std::uint32_t) { return std::nullopt; }
bool ResourceManager::set_player_head(const std::string& resource, std::uint32_t, const std::string&) {
    return unserved(resource, "player head service is unavailable or request is invalid");
}
bool ResourceManager::set_player_identity(const std::string& resource, std::uint32_t, const std::string&) {
    return unserved(resource, "player identity service is unavailable or request is invalid");
}
std::optional<ScriptPlayerVoiceState> ResourceManager::get_player_voice_state(std::uint32_t) { return std::nullopt; }
bool ResourceManager::set_player_voice_state(const std::string& resource, std::uint32_t,
                                             const ScriptPlayerVoiceState&) {
    return unserved(resource, "player voice service is unavailable or request is invalid");
}
std::optional<ScriptPlayerNameplateState> ResourceManager::get_player_nameplate_state(std::uint32_t) {
    return std::nullopt;
}
bool ResourceManager::set_player_nameplate_state(const std::string& resource, std::uint32_t,
                                                 const ScriptPlayerNameplateState&) {
    return unserved(resource, "player nameplate service is unavailable or request is invalid");
}
std::optional<ScriptPlayerNameplateView> ResourceManager::get_player_nameplate_view(std::uint32_t, std::uint32_t) {
    return std::nullopt;
}
bool ResourceManager::set_player_nameplate_override(const std::string& resource, std::uint32_t, std::uint32_t,
                                                    const ScriptNameplateOverridePatch&) {
    return unserved(resource, "observer nameplate service is unavailable or request is invalid");
}
bool ResourceManager::run_player_action(const std::string& resource, std::uint32_t, const std::string&,
                                        const ScriptValueList&) {
    return unserved(resource, "player runtime action service is unavailable or request is invalid");
}
std::optional<ScriptWorldEnvironment> ResourceManager::get_world_environment() { return std::nullopt; }
std::optional<ScriptWorldEnvironmentSync> ResourceManager::get_player_weather_sync(std::uint32_t) {
    return std::nullopt;
}
bool ResourceManager::set_time(const std::string&, std::uint32_t, std::uint16_t, std::uint16_t) { return false; }
bool ResourceManager::set_minute_duration(const std::string&, std::uint32_t) { return false; }
bool ResourceManager::set_weather(const std::string&, const std::string&, std::uint32_t) { return false; }
bool ResourceManager::set_world_object_state(const std::string&, std::uint64_t, Net::WorldObjectType, bool, bool,
                                             std::uint64_t) {
    return false;
}
// The 3D text store comes with the 3D text functions; until then no text can be made or changed.
std::optional<std::uint64_t> ResourceManager::create_3d_text(const std::string&, const std::string&, double, double,
                                                             double, double, double, std::uint8_t, std::uint8_t,
                                                             std::uint8_t, std::uint8_t) {
    return std::nullopt;
}
bool ResourceManager::set_3d_text_text(const std::string&, std::uint64_t, const std::string&) { return false; }
bool ResourceManager::set_3d_text_position(const std::string&, std::uint64_t, double, double, double) { return false; }
bool ResourceManager::set_3d_text_color(const std::string&, std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t,
                                        std::uint8_t) {
    return false;
}
bool ResourceManager::set_3d_text_draw_distance(const std::string&, std::uint64_t, double) { return false; }
bool ResourceManager::set_3d_text_scale(const std::string&, std::uint64_t, double) { return false; }
bool ResourceManager::destroy_3d_text(const std::string&, std::uint64_t) { return false; }

std::vector<std::uint64_t> ResourceManager::get_monsters() { return {}; }
std::optional<ScriptMonster> ResourceManager::get_monster(std::uint64_t) { return std::nullopt; }
std::optional<std::uint64_t> ResourceManager::spawn_monster(const std::string&, const std::string&, double, double,
                                                            double, double, bool, const std::string&, std::uint32_t) {
    return std::nullopt;
}
bool ResourceManager::destroy_monster(const std::string&, std::uint64_t) { return false; }
bool ResourceManager::set_monster_position(const std::string&, std::uint64_t, double, double, double, double) {
    return false;
}
bool ResourceManager::set_monster_name(const std::string&, std::uint64_t, const std::string&) { return false; }
bool ResourceManager::set_monster_id_visible(const std::string&, std::uint64_t, bool) { return false; }
bool ResourceManager::set_monster_health(const std::string&, std::uint64_t, double) { return false; }
bool ResourceManager::set_monster_max_health(const std::string&, std::uint64_t, double) { return false; }
bool ResourceManager::set_monster_attack_damage(const std::string&, std::uint64_t, double) { return false; }
bool ResourceManager::walk_monster_to(const std::string&, std::uint64_t, double, double, double) { return false; }
bool ResourceManager::set_monster_navigation_mode(const std::string&, std::uint64_t, const std::string&) {
    return false;
}
bool ResourceManager::set_monster_navigation_collision_mode(const std::string&, std::uint64_t, const std::string&) {
    return false;
}
bool ResourceManager::set_monster_move_goal(const std::string&, std::uint64_t, double, double, double, double, double) {
    return false;
}
bool ResourceManager::stop_monster_movement(const std::string&, std::uint64_t) { return false; }
std::optional<ScriptMovementTest> ResourceManager::test_monster_move(const std::string&, std::uint64_t, double, double,
                                                                     double) {
    return std::nullopt;
}
bool ResourceManager::damage_monster(const std::string&, std::uint64_t, double, std::uint32_t) { return false; }
bool ResourceManager::set_monster_target(const std::string&, std::uint64_t, std::uint32_t) { return false; }
bool ResourceManager::set_monster_aggressive(const std::string&, std::uint64_t, bool) { return false; }
std::vector<std::uint32_t> ResourceManager::get_npcs() { return {}; }
bool ResourceManager::control_npc(const std::string&, std::uint32_t, const NpcControlRequest&) { return false; }
bool ResourceManager::is_npc_seeing_player(std::uint32_t, std::uint32_t, double, double) { return false; }
bool ResourceManager::set_ai_navigation_blocker_blocks_sight(const std::string&, std::uint64_t, bool) { return false; }
std::optional<ScriptNpc> ResourceManager::get_npc(std::uint32_t) { return std::nullopt; }
std::optional<std::uint32_t> ResourceManager::spawn_npc(const std::string&, const std::string&, const std::string&,
                                                        double, double, double, double, const std::string&,
                                                        std::uint32_t) {
    return std::nullopt;
}
bool ResourceManager::destroy_npc(const std::string&, std::uint32_t) { return false; }
bool ResourceManager::set_npc_position(const std::string&, std::uint32_t, double, double, double, double) {
    return false;
}
bool ResourceManager::set_npc_name(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::set_npc_id_visible(const std::string&, std::uint32_t, bool) { return false; }
bool ResourceManager::set_npc_skin(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::set_npc_armor(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::set_npc_weapon(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::set_npc_route(const std::string&, std::uint32_t, const std::vector<ScriptNpcRoutePoint>&, bool,
                                    double, const std::string&) {
    return false;
}
bool ResourceManager::set_npc_obstacle_behavior(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::set_npc_navigation_mode(const std::string&, std::uint32_t, const std::string&) { return false; }
bool ResourceManager::set_npc_navigation_collision_mode(const std::string&, std::uint32_t, const std::string&) {
    return false;
}
bool ResourceManager::set_npc_move_goal(const std::string&, std::uint32_t, double, double, double, double, double) {
    return false;
}
bool ResourceManager::stop_npc_movement(const std::string&, std::uint32_t) { return false; }
std::optional<ScriptMovementTest> ResourceManager::test_npc_move(const std::string&, std::uint32_t, double, double,
                                                                 double) {
    return std::nullopt;
}
bool ResourceManager::clear_npc_route(const std::string&, std::uint32_t) { return false; }
bool ResourceManager::set_npc_paused(const std::string&, std::uint32_t, bool) { return false; }
std::optional<std::uint64_t> ResourceManager::create_ai_navigation_blocker(const std::string&,
                                                                           const std::vector<ScriptAiNavigationPoint>&,
                                                                           double, double, bool) {
    return std::nullopt;
}
bool ResourceManager::update_ai_navigation_blocker(const std::string&, std::uint64_t,
                                                   const std::vector<ScriptAiNavigationPoint>&, double, double,
                                                   std::optional<bool>) {
    return false;
}
bool ResourceManager::set_ai_navigation_blocker_enabled(const std::string&, std::uint64_t, bool) { return false; }
bool ResourceManager::destroy_ai_navigation_blocker(const std::string&, std::uint64_t) { return false; }
std::optional<ScriptAiNavigationBlocker> ResourceManager::get_ai_navigation_blocker(const std::string&, std::uint64_t) {
    return std::nullopt;
}
std::vector<ScriptAiNavigationBlocker> ResourceManager::get_ai_navigation_blockers(const std::string&) { return {}; }

}  // namespace QELMP::Server
