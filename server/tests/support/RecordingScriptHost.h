/*
 * Lets a test run script-facing code without a server and then inspect what that code asked for.
 * An override usually hands its work to note() or none(), which append the operation's name to
 * calls and give back a fixed answer; a few bodies are written out because they also keep
 * arguments, return a chosen value or throw. Setters change no state that a getter reads, so a set
 * followed by a get still finds nothing. The test writes event_client and the two throw flags
 * beforehand and reads the public vectors afterwards; those vectors grow until the test clears
 * them.
 */
#pragma once
// A ScriptHost for tests: serves nothing (every operation gives its empty result), records the
// name of every operation called, keeps the script log and the player actions, and lets a
// test choose the event client. The two operations that hand out manager-owned state throw.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "scripting/runtime/ScriptHost.h"

namespace QELMP::Server::Testing {

// Parameters are mostly unnamed because the answer does not depend on them. Each operation is
// marked override, so a signature changed in ScriptHost fails to compile here instead of leaving
// an unrelated method behind. The vectors are appended to without a lock, so calls must not arrive
// from several threads at once.
class RecordingScriptHost : public ScriptHost {
public:
    // Holds its own copies of the strings, so an entry stays valid after the caller's strings are
    // gone.
    struct LogEntry {
        std::string resource;
        std::string level;
        std::string message;
    };
    // Filled by position in run_player_action, so a change in the order of these members must be
    // made there too.
    struct PlayerAction {
        std::string resource;
        std::uint32_t player;
        std::string action;
        // Only the length of the argument list is kept: a test can tell two arguments from three,
        // but not what they were.
        std::size_t argument_count;
    };

    // One entry per call, in call order and with repeats: two calls of get_players and one of
    // set_time leave "get_players", "get_players", "set_time". A call that ends in a throw is
    // listed too, because the name goes in first.
    std::vector<std::string> calls;
    // Written by log_script_message alone; chat output and kick or ban reasons do not appear here.
    std::vector<LogEntry> log;
    // In call order, including actions for which run_player_action then threw.
    std::vector<PlayerAction> actions;
    // Returned unchanged by get_event_client; it stays 0 until the test sets it.
    std::uint32_t event_client = 0;
    // Stays in force for each later lookup until the test sets it back to false; while it is true,
    // event_client has no effect.
    bool throw_from_event_client = false;
    // Affects run_player_action only, and like the flag above it is not reset by the throw.
    bool throw_from_player_action = false;

    // The messages logged at the given level, in order.
    std::vector<std::string> messages(const std::string& level = "error") const {
        // The level must match exactly, case included. With entries of level "error", "info" and
        // "error", the default argument gives the first and third messages. The result holds
        // copies, so later logging does not change it. No match gives an empty vector.
        std::vector<std::string> out;
        for (const LogEntry& entry : log)
            if (entry.level == level) out.push_back(entry.message);
        return out;
    }

    // note() deduces std::nullptr_t here, and its result converts to the catalog pointer. Code
    // under test therefore runs as if there were no catalog.
    const CustomKeys::Catalog* custom_key_catalog() override { return note("custom_key_catalog", nullptr); }
    // The only operation here that writes through a parameter. The other non-const string, which
    // has no name, is left as the caller passed it.
    bool register_key_definition(const std::string&, const std::string&, const nlohmann::json&, std::string&,
                                 std::string& out_error) override {
        // Replaces whatever the caller's string held, so the false below comes with a fixed reason
        // that a test can compare.
        out_error = "custom-key-service-unavailable";
        return note("register_key_definition", false);
    }
    bool is_player_key_definition_ready(std::uint32_t, std::string_view) override {
        return note("is_player_key_definition_ready", false);
    }
    std::string apply_world_door_key_operation(const std::string&, const std::string&, const std::string&,
                                               const std::string&) override {
        // The answer is a fixed text rather than an empty string, so a test can recognise it
        // wherever the caller passes it on. set_world_doors gives the same text.
        return note("apply_world_door_key_operation", std::string("not-served-by-test-host"));
    }
    std::string set_world_doors(const std::string&, const std::string&, bool) override {
        return note("set_world_doors", std::string("not-served-by-test-host"));
    }
    nlohmann::json get_world_door(const std::string&, const std::string&, std::uint32_t) override {
        // A default-constructed json is null, not an empty object: is_null() is true for it and
        // empty() is true as well.
        return note("get_world_door", nlohmann::json());
    }
    // The return type is a reference, so there is no null or empty answer to give; without a
    // registry to refer to, the only way out is a throw.
    const ItemTypeRegistry& item_stats_registry() override {
        // Recorded before the throw, so a test that catches the exception still finds the call.
        calls.emplace_back("item_stats_registry");
        throw std::logic_error("the recording host keeps no item type registry");
    }
    ItemStats::Result apply_item_stats(const std::string&, std::span<const ItemStatChange>,
                                       std::optional<std::uint64_t>) override {
        // The initialisers go by position: failure flag first, then the text, a zero and an empty
        // last value. A reordered Result would need this line changed with it.
        return note("apply_item_stats", ItemStats::Result{false, "not-served-by-test-host", 0, {}});
    }
    std::optional<std::uint32_t> get_entity_dimension(Dimensions::Kind, std::uint64_t) override {
        // Here T is the whole optional, which gives the same result as none<std::uint32_t>(). An
        // empty optional is distinct from one that holds dimension 0.
        return note("get_entity_dimension", std::optional<std::uint32_t>());
    }
    bool set_entity_dimension(const std::string&, Dimensions::Kind, std::uint64_t, std::uint32_t) override {
        return note("set_entity_dimension", false);
    }
    // Written out instead of using note() because the answer can be changed between calls and the
    // lookup can be made to fail.
    std::uint32_t get_event_client() override {
        calls.emplace_back("get_event_client");
        // A runtime_error, while the two unserved operations throw logic_error. Neither type
        // derives from the other, so a test can tell the failure it asked for from a call this
        // host does not support.
        if (throw_from_event_client) throw std::runtime_error("event client lookup failed");
        return event_client;
    }
    // No handler runs, and the event's name and arguments are not kept; a test sees only that an
    // event was triggered.
    bool trigger_event(const std::string&, const std::string&, const ScriptValueList&) override {
        return note("trigger_event", false);
    }
    bool trigger_client_event(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&) override {
        return note("trigger_client_event", false);
    }
    // Consistent with the two checks that follow: nobody is listed, connected or in game, so a
    // loop over the players does nothing.
    std::vector<std::uint32_t> get_players() override { return note("get_players", std::vector<std::uint32_t>()); }
    bool is_player_connected(std::uint32_t) override { return note("is_player_connected", false); }
    bool is_player_in_game(std::uint32_t) override { return note("is_player_in_game", false); }
    // T has to be spelled out for none(), because it occurs only in the return type and cannot be
    // deduced.
    std::optional<std::string> get_player_name(std::uint32_t) override { return none<std::string>("get_player_name"); }
    std::optional<std::uint32_t> get_player_ping(std::uint32_t) override {
        return none<std::uint32_t>("get_player_ping");
    }
    std::optional<std::string> get_player_serial(std::uint32_t) override {
        return none<std::string>("get_player_serial");
    }
    bool set_player_name(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_player_name", false);
    }
    // The reason is dropped, and the false tells the caller that the kick did not happen.
    bool kick_player(const std::string&, std::uint32_t, const std::string&) override {
        return note("kick_player", false);
    }
    bool ban_player(const std::string&, std::uint32_t, std::uint64_t, const std::string&) override {
        return note("ban_player", false);
    }
    // Empty rather than a default-built position, so code under test takes its "no such player"
    // path instead of working with zero coordinates.
    std::optional<ScriptPlayerPosition> get_player_position(std::uint32_t) override {
        return none<ScriptPlayerPosition>("get_player_position");
    }
    std::optional<ScriptPlayerInteraction> get_player_interaction(std::uint32_t) override {
        return none<ScriptPlayerInteraction>("get_player_interaction");
    }
    std::optional<Net::ProgressionSnapshotPacket> get_player_progression(std::uint32_t) override {
        return none<Net::ProgressionSnapshotPacket>("get_player_progression");
    }
    std::optional<Net::PlayerCustomizationStatePacket> get_player_customization(std::uint32_t) override {
        return none<Net::PlayerCustomizationStatePacket>("get_player_customization");
    }
    // The given state is not kept: get_player_customization still gives an empty optional
    // afterwards.
    bool set_player_customization(const std::string&, std::uint32_t,
                                  const Net::PlayerCustomizationStatePacket&) override {
        return note("set_player_customization", false);
    }
    std::optional<Net::ProgressionSnapshotPacket> get_player_base_progression(std::uint32_t) override {
        return none<Net::ProgressionSnapshotPacket>("get_player_base_progression");
    }
    std::optional<Net::MagicStateSyncPacket> get_player_magic_state(std::uint32_t) override {
        return none<Net::MagicStateSyncPacket>("get_player_magic_state");
    }
    std::optional<Net::PlayerLifeStatePacket> get_player_life_state(std::uint32_t) override {
        return none<Net::PlayerLifeStatePacket>("get_player_life_state");
    }
    std::optional<std::uint8_t> get_player_magic_circle(std::uint32_t) override {
        return none<std::uint8_t>("get_player_magic_circle");
    }
    // Answers false for any spell, even straight after set_player_spell_granted was called for it.
    bool is_player_spell_granted(std::uint32_t, Magic::SpellId) override {
        return note("is_player_spell_granted", false);
    }
    bool execute_command_handler(const std::string&, std::uint32_t, const std::string&,
                                 const std::vector<std::string>&) override {
        return note("execute_command_handler", false);
    }
    // The text and colour go nowhere, not even into log; only the operation's name can be checked.
    bool output_chat_box(const std::string&, std::uint32_t, const std::string&, std::uint8_t, std::uint8_t,
                         std::uint8_t, bool) override {
        return note("output_chat_box", false);
    }
    bool set_player_progression_value(const std::string&, std::uint32_t, Net::ProgressionValueKind, std::uint16_t,
                                      float, bool) override {
        return note("set_player_progression_value", false);
    }
    bool set_player_spell_granted(const std::string&, std::uint32_t, Magic::SpellId, bool) override {
        return note("set_player_spell_granted", false);
    }
    bool grant_player_consumable(const std::string&, std::uint32_t, Consumables::ItemId, std::int32_t) override {
        return note("grant_player_consumable", false);
    }
    bool complete_player_consumable_use(const std::string&, std::uint32_t, std::uint32_t, const std::string&,
                                        bool) override {
        return note("complete_player_consumable_use", false);
    }
    bool complete_player_consumable_finalize(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                             const std::string&, bool) override {
        return note("complete_player_consumable_finalize", false);
    }
    // Empty means "unknown", which a caller can tell from a count of 0. give_player_item does not
    // change this.
    std::optional<std::int64_t> get_player_item_count(std::uint32_t, const std::string&) override {
        return none<std::int64_t>("get_player_item_count");
    }
    bool give_player_item(const std::string&, std::uint32_t, const std::string&, std::int32_t) override {
        return note("give_player_item", false);
    }
    std::optional<std::string> get_player_equipped_item(std::uint32_t, const std::string&) override {
        return none<std::string>("get_player_equipped_item");
    }
    std::optional<WeaponControl::State> get_player_weapon_state(std::uint32_t) override {
        return none<WeaponControl::State>("get_player_weapon_state");
    }
    std::optional<std::string> get_player_weapon_mode(std::uint32_t) override {
        return none<std::string>("get_player_weapon_mode");
    }
    bool set_player_equipment(const std::string&, std::uint32_t, const std::string&, const std::string&) override {
        return note("set_player_equipment", false);
    }
    std::optional<std::string> get_player_skin(std::uint32_t) override { return none<std::string>("get_player_skin"); }
    bool set_player_skin(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_player_skin", false);
    }
    std::optional<std::string> get_player_body(std::uint32_t) override { return none<std::string>("get_player_body"); }
    bool set_player_body(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_player_body", false);
    }
    std::optional<std::string> get_player_head(std::uint32_t) override { return none<std::string>("get_player_head"); }
    bool set_player_head(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_player_head", false);
    }
    bool set_player_identity(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_player_identity", false);
    }
    std::optional<ScriptPlayerVoiceState> get_player_voice_state(std::uint32_t) override {
        return none<ScriptPlayerVoiceState>("get_player_voice_state");
    }
    bool set_player_voice_state(const std::string&, std::uint32_t, const ScriptPlayerVoiceState&) override {
        return note("set_player_voice_state", false);
    }
    std::optional<ScriptPlayerNameplateState> get_player_nameplate_state(std::uint32_t) override {
        return none<ScriptPlayerNameplateState>("get_player_nameplate_state");
    }
    bool set_player_nameplate_state(const std::string&, std::uint32_t, const ScriptPlayerNameplateState&) override {
        return note("set_player_nameplate_state", false);
    }
    std::optional<ScriptPlayerNameplateView> get_player_nameplate_view(std::uint32_t, std::uint32_t) override {
        return none<ScriptPlayerNameplateView>("get_player_nameplate_view");
    }
    bool set_player_nameplate_override(const std::string&, std::uint32_t, std::uint32_t,
                                       const ScriptNameplateOverridePatch&) override {
        return note("set_player_nameplate_override", false);
    }
    // Leaves two traces, the name in calls and the details in actions, both before the outcome is
    // decided.
    bool run_player_action(const std::string& resource, std::uint32_t player, const std::string& action_name,
                           const ScriptValueList& arguments) override {
        calls.emplace_back("run_player_action");
        // For example, action "heal" on player 7 with two arguments is stored as the resource, 7,
        // "heal" and 2.
        actions.push_back(PlayerAction{resource, player, action_name, arguments.size()});
        // Comes after both records, so a test can check what was asked for even when the action
        // fails.
        if (throw_from_player_action) throw std::runtime_error("player action failed");
        // The caller is told that the action was not done, although it was recorded.
        return false;
    }
    // Returns a reference to state this host does not own, so it throws just as
    // item_stats_registry does.
    DiscordPresenceState& discord_presence() override {
        // The name goes in first here too, so the attempt stays visible after the exception.
        calls.emplace_back("discord_presence");
        throw std::logic_error("the recording host keeps no Discord presence state");
    }
    std::optional<ScriptWorldEnvironment> get_world_environment() override {
        return none<ScriptWorldEnvironment>("get_world_environment");
    }
    std::optional<ScriptWorldEnvironmentSync> get_player_weather_sync(std::uint32_t) override {
        return none<ScriptWorldEnvironmentSync>("get_player_weather_sync");
    }
    // The time is not kept, so get_world_environment stays empty afterwards.
    bool set_time(const std::string&, std::uint32_t, std::uint16_t, std::uint16_t) override {
        return note("set_time", false);
    }
    bool set_minute_duration(const std::string&, std::uint32_t) override { return note("set_minute_duration", false); }
    bool set_weather(const std::string&, const std::string&, std::uint32_t) override {
        return note("set_weather", false);
    }
    bool set_world_object_state(const std::string&, std::uint64_t, Net::WorldObjectType, bool, bool,
                                std::uint64_t) override {
        return note("set_world_object_state", false);
    }
    std::optional<std::uint64_t> create_3d_text(const std::string&, const std::string&, double, double, double, double,
                                                double, std::uint8_t, std::uint8_t, std::uint8_t,
                                                std::uint8_t) override {
        // No id is handed out, so code under test has no handle for the text setters below and
        // should take its failure path.
        return none<std::uint64_t>("create_3d_text");
    }
    // The id is not checked: this and the other text setters record the call and answer false for
    // any id.
    bool set_3d_text_text(const std::string&, std::uint64_t, const std::string&) override {
        return note("set_3d_text_text", false);
    }
    bool set_3d_text_position(const std::string&, std::uint64_t, double, double, double) override {
        return note("set_3d_text_position", false);
    }
    bool set_3d_text_color(const std::string&, std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t,
                           std::uint8_t) override {
        return note("set_3d_text_color", false);
    }
    bool set_3d_text_draw_distance(const std::string&, std::uint64_t, double) override {
        return note("set_3d_text_draw_distance", false);
    }
    bool set_3d_text_scale(const std::string&, std::uint64_t, double) override {
        return note("set_3d_text_scale", false);
    }
    bool destroy_3d_text(const std::string&, std::uint64_t) override { return note("destroy_3d_text", false); }
    // Stays empty after spawn_monster, which creates nothing and gives no id.
    std::vector<std::uint64_t> get_monsters() override { return note("get_monsters", std::vector<std::uint64_t>()); }
    std::optional<ScriptMonster> get_monster(std::uint64_t) override { return none<ScriptMonster>("get_monster"); }
    std::optional<std::uint64_t> spawn_monster(const std::string&, const std::string&, double, double, double, double,
                                               bool, const std::string&, std::uint32_t) override {
        return none<std::uint64_t>("spawn_monster");
    }
    bool destroy_monster(const std::string&, std::uint64_t) override { return note("destroy_monster", false); }
    bool set_monster_position(const std::string&, std::uint64_t, double, double, double, double) override {
        return note("set_monster_position", false);
    }
    bool set_monster_name(const std::string&, std::uint64_t, const std::string&) override {
        return note("set_monster_name", false);
    }
    bool set_monster_id_visible(const std::string&, std::uint64_t, bool) override {
        return note("set_monster_id_visible", false);
    }
    // The value is not range-checked or kept; a negative health is recorded the same way as a
    // valid one.
    bool set_monster_health(const std::string&, std::uint64_t, double) override {
        return note("set_monster_health", false);
    }
    bool set_monster_max_health(const std::string&, std::uint64_t, double) override {
        return note("set_monster_max_health", false);
    }
    bool set_monster_attack_damage(const std::string&, std::uint64_t, double) override {
        return note("set_monster_attack_damage", false);
    }
    bool walk_monster_to(const std::string&, std::uint64_t, double, double, double) override {
        return note("walk_monster_to", false);
    }
    bool set_monster_navigation_mode(const std::string&, std::uint64_t, const std::string&) override {
        return note("set_monster_navigation_mode", false);
    }
    bool set_monster_navigation_collision_mode(const std::string&, std::uint64_t, const std::string&) override {
        return note("set_monster_navigation_collision_mode", false);
    }
    bool set_monster_move_goal(const std::string&, std::uint64_t, double, double, double, double, double) override {
        return note("set_monster_move_goal", false);
    }
    bool stop_monster_movement(const std::string&, std::uint64_t) override {
        return note("stop_monster_movement", false);
    }
    std::optional<ScriptMovementTest> test_monster_move(const std::string&, std::uint64_t, double, double,
                                                        double) override {
        // An empty optional means that no test was made, which differs from a ScriptMovementTest
        // that reports a blocked move.
        return none<ScriptMovementTest>("test_monster_move");
    }
    bool damage_monster(const std::string&, std::uint64_t, double, std::uint32_t) override {
        return note("damage_monster", false);
    }
    bool set_monster_target(const std::string&, std::uint64_t, std::uint32_t) override {
        return note("set_monster_target", false);
    }
    bool set_monster_aggressive(const std::string&, std::uint64_t, bool) override {
        return note("set_monster_aggressive", false);
    }
    std::vector<std::uint32_t> get_npcs() override { return note("get_npcs", std::vector<std::uint32_t>()); }
    // The request's content is dropped, so two different requests leave identical entries in
    // calls.
    bool control_npc(const std::string&, std::uint32_t, const NpcControlRequest&) override {
        return note("control_npc", false);
    }
    bool is_npc_seeing_player(std::uint32_t, std::uint32_t, double, double) override {
        return note("is_npc_seeing_player", false);
    }
    bool set_ai_navigation_blocker_blocks_sight(const std::string&, std::uint64_t, bool) override {
        return note("set_ai_navigation_blocker_blocks_sight", false);
    }
    std::optional<ScriptNpc> get_npc(std::uint32_t) override { return none<ScriptNpc>("get_npc"); }
    // NPC ids are 32 bits wide, while monster, 3D text and navigation blocker ids are 64.
    std::optional<std::uint32_t> spawn_npc(const std::string&, const std::string&, const std::string&, double, double,
                                           double, double, const std::string&, std::uint32_t) override {
        return none<std::uint32_t>("spawn_npc");
    }
    bool destroy_npc(const std::string&, std::uint32_t) override { return note("destroy_npc", false); }
    bool set_npc_position(const std::string&, std::uint32_t, double, double, double, double) override {
        return note("set_npc_position", false);
    }
    bool set_npc_name(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_npc_name", false);
    }
    bool set_npc_id_visible(const std::string&, std::uint32_t, bool) override {
        return note("set_npc_id_visible", false);
    }
    bool set_npc_skin(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_npc_skin", false);
    }
    bool set_npc_armor(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_npc_armor", false);
    }
    bool set_npc_weapon(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_npc_weapon", false);
    }
    // The points are not looked at: an empty route and a long one give the same record and the
    // same false.
    bool set_npc_route(const std::string&, std::uint32_t, const std::vector<ScriptNpcRoutePoint>&, bool, double,
                       const std::string&) override {
        return note("set_npc_route", false);
    }
    bool set_npc_obstacle_behavior(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_npc_obstacle_behavior", false);
    }
    bool set_npc_navigation_mode(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_npc_navigation_mode", false);
    }
    bool set_npc_navigation_collision_mode(const std::string&, std::uint32_t, const std::string&) override {
        return note("set_npc_navigation_collision_mode", false);
    }
    bool set_npc_move_goal(const std::string&, std::uint32_t, double, double, double, double, double) override {
        return note("set_npc_move_goal", false);
    }
    bool stop_npc_movement(const std::string&, std::uint32_t) override { return note("stop_npc_movement", false); }
    std::optional<ScriptMovementTest> test_npc_move(const std::string&, std::uint32_t, double, double,
                                                    double) override {
        return none<ScriptMovementTest>("test_npc_move");
    }
    bool clear_npc_route(const std::string&, std::uint32_t) override { return note("clear_npc_route", false); }
    bool set_npc_paused(const std::string&, std::uint32_t, bool) override { return note("set_npc_paused", false); }
    std::optional<std::uint64_t> create_ai_navigation_blocker(const std::string&,
                                                              const std::vector<ScriptAiNavigationPoint>&, double,
                                                              double, bool) override {
        return none<std::uint64_t>("create_ai_navigation_blocker");
    }
    // The last parameter can be absent, false or true; the three cases cannot be told apart in the
    // recording.
    bool update_ai_navigation_blocker(const std::string&, std::uint64_t, const std::vector<ScriptAiNavigationPoint>&,
                                      double, double, std::optional<bool>) override {
        return note("update_ai_navigation_blocker", false);
    }
    bool set_ai_navigation_blocker_enabled(const std::string&, std::uint64_t, bool) override {
        return note("set_ai_navigation_blocker_enabled", false);
    }
    bool destroy_ai_navigation_blocker(const std::string&, std::uint64_t) override {
        return note("destroy_ai_navigation_blocker", false);
    }
    std::optional<ScriptAiNavigationBlocker> get_ai_navigation_blocker(const std::string&, std::uint64_t) override {
        return none<ScriptAiNavigationBlocker>("get_ai_navigation_blocker");
    }
    // A list operation answers with an empty vector, while the lookup of a single blocker above
    // answers with an empty optional.
    std::vector<ScriptAiNavigationBlocker> get_ai_navigation_blockers(const std::string&) override {
        return note("get_ai_navigation_blockers", std::vector<ScriptAiNavigationBlocker>());
    }
    // The one operation that returns nothing, so the caller cannot notice that the message went to
    // a vector only.
    void log_script_message(const std::string& resource, const std::string& level,
                            const std::string& message) override {
        // Logging counts as a call as well, so a test that compares the whole of calls must expect
        // this name between the others.
        calls.emplace_back("log_script_message");
        // The level is stored as given, without a check against known levels; messages() compares
        // it literally.
        log.push_back(LogEntry{resource, level, message});
    }

private:
    // T is deduced from the second argument, so an override can pass any value that converts to
    // its own return type. Passing and returning by value means it cannot serve the operations
    // that return references.
    template <class T>
    T note(const char* operation, T result) {
        // Copies the name into a string that calls owns. The name is a literal written by hand at
        // the call site, so renaming an operation means changing its literal and the tests that
        // look for it.
        calls.emplace_back(operation);
        return result;
    }
    // Shorthand for note() with an empty optional; the caller names the contained type, not the
    // optional.
    template <class T>
    std::optional<T> none(const char* operation) {
        calls.emplace_back(operation);
        return std::nullopt;
    }
};

}  // namespace QELMP::Server::Testing
