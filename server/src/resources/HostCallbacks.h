/*
 * Holds the callable slots through which script host operations reach the rest of the server. Most
 * slot types are derived at compile time from the ScriptHost member they serve, so changing an
 * operation's parameters changes its slot too, and a callback that no longer fits fails to compile
 * where it is installed. The few slots without such an operation spell out their signature by
 * hand. Nothing here calls a callback or checks that one is present; that is left to the code that
 * uses the record.
 */
#pragma once
// The host callbacks that the entry point installs into the resource manager, grouped by the
// setter that installs them, in the order of the setters. Each is the `Slot` of the script host
// operation it serves, with that operation's signature, unless it says otherwise; an empty one
// leaves that operation unserved. A setter of several callbacks takes them as one record with a
// member per callback, filled by name, so two callbacks of one signature cannot trade places
// unnoticed; a member left out stays empty.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/ItemStatsResult.h"
#include "scripting/runtime/ScriptHost.h"
#include "world/items/ConsumableItemId.h"

namespace QELMP::Server {

// The signature of a script host operation, without the host (the family part that declares it).
template <class Operation>
struct HostOperationSignature;
// Matches a pointer to member function and drops the class, so bool (Family::*)(std::uint32_t)
// yields bool(std::uint32_t). FamilyHost is deduced because the address of an inherited member has
// the type of the base that declares it, not of ScriptHost. Const member functions do not match
// this form; they would fall to the undefined primary template and stop the build.
template <class Result, class FamilyHost, class... Arguments>
struct HostOperationSignature<Result (FamilyHost::*)(Arguments...)> {
    using type = Result(Arguments...);
};

// A default-constructed record has only empty slots. Calling an empty std::function throws
// std::bad_function_call, so test a slot before calling it. A std::function owns its callable but
// not what that callable captured by reference or pointer, so those objects must outlive the slot.
struct HostCallbacks {
    using Text = std::string;
    // Slot builds on this alias. Using it directly means writing the signature out, which suits
    // callbacks that mirror no host operation; the compiler then has nothing to compare that
    // signature with.
    template <class Signature>
    using Fn = std::function<Signature>;
    // A callback with the signature of the operation it serves, which is written only there.
    template <auto Operation>
    using Slot = Fn<typename HostOperationSignature<decltype(Operation)>::type>;

    // 1. set_world_door_query_callback
    Slot<&ScriptHost::get_world_door> get_world_door_callback;
    // 2. set_custom_key_callbacks (after the catalog pointer)
    struct CustomKey {
        // Slot takes the address of the named member, so the operation must not be overloaded: an
        // ambiguous address cannot be deduced for an auto template parameter. Renaming an
        // operation in ScriptHost breaks the build here, not at run time.
        Slot<&ScriptHost::register_key_definition> register_key_definition_callback{};
        Slot<&ScriptHost::is_player_key_definition_ready> is_player_key_definition_ready_callback{};
        Slot<&ScriptHost::apply_world_door_key_operation> apply_world_door_key_operation_callback{};
        // Takes only a text and returns nothing, so a caller cannot learn from it whether anything
        // was deactivated.
        Fn<void(const Text&)> deactivate_resource_custom_keys_callback{};  // per-resource cleanup only
    };
    // Held by value, so assigning a new record replaces the old one whole. A member left out of
    // the new record becomes empty even if an earlier one had filled it.
    CustomKey custom_key;
    // 3. set_world_door_callback
    Slot<&ScriptHost::set_world_doors> set_world_doors_callback;
    // 4. set_world_environment_callbacks
    struct WorldEnvironment {
        // The empty braces give each member a default, so a record may name just some of its
        // callbacks and the rest start out empty.
        Slot<&ScriptHost::get_world_environment> get_world_environment_callback{};
        Slot<&ScriptHost::get_player_weather_sync> get_player_weather_sync_callback{};
        Slot<&ScriptHost::set_time> set_time_callback{};
        Slot<&ScriptHost::set_minute_duration> set_minute_duration_callback{};
        Slot<&ScriptHost::set_weather> set_weather_callback{};
        Slot<&ScriptHost::set_world_object_state> set_world_object_state_callback{};
    };
    WorldEnvironment world_environment;
    // 5. set_monster_callbacks
    struct Monster {
        // Keep the member order when editing these records. C++20 designated initializers must
        // follow declaration order, so moving a member breaks code that fills the record by name
        // in the old order.
        Slot<&ScriptHost::get_monsters> get_monsters_callback{};
        Slot<&ScriptHost::get_monster> get_monster_callback{};
        Slot<&ScriptHost::spawn_monster> spawn_monster_callback{};
        Slot<&ScriptHost::destroy_monster> destroy_monster_callback{};
        Slot<&ScriptHost::set_monster_position> set_monster_position_callback{};
        Slot<&ScriptHost::set_monster_name> set_monster_name_callback{};
        Slot<&ScriptHost::set_monster_id_visible> set_monster_id_visible_callback{};
        Slot<&ScriptHost::set_monster_health> set_monster_health_callback{};
        Slot<&ScriptHost::set_monster_max_health> set_monster_max_health_callback{};
        Slot<&ScriptHost::set_monster_attack_damage> set_monster_attack_damage_callback{};
        Slot<&ScriptHost::walk_monster_to> walk_monster_to_callback{};
        Slot<&ScriptHost::damage_monster> damage_monster_callback{};
        Slot<&ScriptHost::set_monster_target> set_monster_target_callback{};
        Slot<&ScriptHost::set_monster_aggressive> set_monster_aggressive_callback{};
        Slot<&ScriptHost::set_monster_navigation_mode> set_monster_navigation_mode_callback{};
        Slot<&ScriptHost::set_monster_navigation_collision_mode> set_monster_navigation_collision_mode_callback{};
        Slot<&ScriptHost::set_monster_move_goal> set_monster_move_goal_callback{};
        Slot<&ScriptHost::stop_monster_movement> stop_monster_movement_callback{};
        Slot<&ScriptHost::test_monster_move> test_monster_move_callback{};
    };
    // Each callback can be empty independently of its neighbours: a filled get_monster_callback
    // says nothing about spawn_monster_callback, so test the one about to be called.
    Monster monster;
    // 6. set_npc_control_callback
    Slot<&ScriptHost::control_npc> control_npc_callback;
    // 7. set_navigation_helper_callbacks
    struct NavigationHelper {
        Slot<&ScriptHost::is_npc_seeing_player> is_npc_seeing_player_callback{};
        // Sits beside the sight query and not in AiNavigationBlocker below, because records follow
        // the setter that installs them, not the subject of the operation.
        Slot<&ScriptHost::set_ai_navigation_blocker_blocks_sight> set_ai_navigation_blocker_blocks_sight_callback{};
    };
    NavigationHelper navigation_helper;
    // 8. set_npc_callbacks
    struct Npc {
        // Several names here differ from those in Monster only by the entity. They serve different
        // ScriptHost members, so filling one record leaves the other untouched.
        Slot<&ScriptHost::get_npcs> get_npcs_callback{};
        Slot<&ScriptHost::get_npc> get_npc_callback{};
        Slot<&ScriptHost::spawn_npc> spawn_npc_callback{};
        Slot<&ScriptHost::destroy_npc> destroy_npc_callback{};
        Slot<&ScriptHost::set_npc_position> set_npc_position_callback{};
        Slot<&ScriptHost::set_npc_name> set_npc_name_callback{};
        Slot<&ScriptHost::set_npc_id_visible> set_npc_id_visible_callback{};
        Slot<&ScriptHost::set_npc_skin> set_npc_skin_callback{};
        Slot<&ScriptHost::set_npc_armor> set_npc_armor_callback{};
        Slot<&ScriptHost::set_npc_weapon> set_npc_weapon_callback{};
        Slot<&ScriptHost::set_npc_route> set_npc_route_callback{};
        Slot<&ScriptHost::set_npc_obstacle_behavior> set_npc_obstacle_behavior_callback{};
        Slot<&ScriptHost::clear_npc_route> clear_npc_route_callback{};
        Slot<&ScriptHost::set_npc_paused> set_npc_paused_callback{};
        Slot<&ScriptHost::set_npc_navigation_mode> set_npc_navigation_mode_callback{};
        Slot<&ScriptHost::set_npc_navigation_collision_mode> set_npc_navigation_collision_mode_callback{};
        Slot<&ScriptHost::set_npc_move_goal> set_npc_move_goal_callback{};
        Slot<&ScriptHost::stop_npc_movement> stop_npc_movement_callback{};
        Slot<&ScriptHost::test_npc_move> test_npc_move_callback{};
    };
    Npc npc;
    // 9. set_ai_navigation_blocker_callbacks
    struct AiNavigationBlocker {
        // This record has no slot for blocking sight; that one is part of NavigationHelper.
        // Installing these six alone therefore leaves that operation unserved.
        Slot<&ScriptHost::create_ai_navigation_blocker> create_ai_navigation_blocker_callback{};
        Slot<&ScriptHost::update_ai_navigation_blocker> update_ai_navigation_blocker_callback{};
        Slot<&ScriptHost::set_ai_navigation_blocker_enabled> set_ai_navigation_blocker_enabled_callback{};
        Slot<&ScriptHost::destroy_ai_navigation_blocker> destroy_ai_navigation_blocker_callback{};
        Slot<&ScriptHost::get_ai_navigation_blocker> get_ai_navigation_blocker_callback{};
        Slot<&ScriptHost::get_ai_navigation_blockers> get_ai_navigation_blockers_callback{};
    };
    AiNavigationBlocker ai_navigation_blocker;
    // 10. set_entity_cleanup_callback: per-resource cleanup only.
    Fn<void(const Text&)> cleanup_resource_entities_callback;
    // 11. set_client_event_sink: (player, resource, event, arguments), player first; 0 = all.
    Fn<bool(std::uint32_t, const Text&, const Text&, const ScriptValueList&)> trigger_client_event_callback;
    // 12. set_player_customization_callbacks
    struct PlayerCustomization {
        // Reading and writing are separate slots, so a record may serve the read and leave the
        // write empty.
        Slot<&ScriptHost::get_player_customization> get_player_customization_callback{};
        Slot<&ScriptHost::set_player_customization> set_player_customization_callback{};
    };
    PlayerCustomization player_customization;
    // 13. set_progression_snapshot_provider: the stored base values.
    Slot<&ScriptHost::get_player_base_progression> get_player_base_progression_callback;
    // 14. set_player_callbacks
    struct Player {
        Slot<&ScriptHost::get_players> get_players_callback{};
        // EventRouter relies on the player-connected check: without it, commands for a non-zero
        // player are refused and a joining player is not sent the 3D texts.
        Slot<&ScriptHost::is_player_connected> is_player_connected_callback{};
        Slot<&ScriptHost::get_player_name> get_player_name_callback{};
        Slot<&ScriptHost::get_player_ping> get_player_ping_callback{};
        Slot<&ScriptHost::set_player_name> set_player_name_callback{};
        Slot<&ScriptHost::get_player_position> get_player_position_callback{};
        // Separate from get_player_base_progression_callback, which has its own setter and
        // supplies the stored base values. Installing one does not serve the other.
        Slot<&ScriptHost::get_player_progression> get_player_progression_callback{};
        Slot<&ScriptHost::set_player_progression_value> set_player_progression_value_callback{};
        Slot<&ScriptHost::get_player_serial> get_player_serial_callback{};
        Slot<&ScriptHost::kick_player> kick_player_callback{};
        Slot<&ScriptHost::ban_player> ban_player_callback{};
    };
    Player player;
    // 15. set_player_in_game_check
    Slot<&ScriptHost::is_player_in_game> is_player_in_game_callback;
    // 16. set_player_magic_callbacks
    struct PlayerMagic {
        Slot<&ScriptHost::get_player_magic_state> get_player_magic_state_callback{};
        Slot<&ScriptHost::get_player_magic_circle> get_player_magic_circle_callback{};
        Slot<&ScriptHost::is_player_spell_granted> is_player_spell_granted_callback{};
        // Granting spells is an operation of its own, whereas the consumable grant after it has a
        // hand-written signature that a change to ScriptHost will not update.
        Slot<&ScriptHost::set_player_spell_granted> set_player_spell_granted_callback{};
        // Kept for the magic provider's grant; no operation calls it (consumables are granted
        // through give_player_item_callback).
        Fn<bool(std::uint32_t, Consumables::ItemId, std::int32_t)> grant_player_consumable_callback{};
    };
    // The consumable steps that follow are single slots with setters of their own, so assigning
    // this record leaves them as they were.
    PlayerMagic player_magic;
    // 17. set_consumable_commit_callback
    Slot<&ScriptHost::complete_player_consumable_use> complete_player_consumable_use_callback;
    // 18. set_consumable_finalize_callback
    Slot<&ScriptHost::complete_player_consumable_finalize> complete_player_consumable_finalize_callback;
    // 19. set_player_life_state_provider
    Slot<&ScriptHost::get_player_life_state> get_player_life_state_callback;
    // 20. set_player_interaction_provider
    Slot<&ScriptHost::get_player_interaction> get_player_interaction_callback;
    // 21. set_player_weapon_mode_provider
    Slot<&ScriptHost::get_player_weapon_mode> get_player_weapon_mode_callback;
    // 22. set_player_weapon_state_provider
    Slot<&ScriptHost::get_player_weapon_state> get_player_weapon_state_callback;
    // 23. set_player_inventory_callbacks
    struct PlayerInventory {
        Slot<&ScriptHost::get_player_item_count> get_player_item_count_callback{};
        // Consumables are granted through this slot too, so leaving it empty also stops those
        // grants, even when grant_player_consumable_callback is filled.
        Slot<&ScriptHost::give_player_item> give_player_item_callback{};
        Slot<&ScriptHost::get_player_equipped_item> get_player_equipped_item_callback{};
        Slot<&ScriptHost::set_player_equipment> set_player_equipment_callback{};
        Slot<&ScriptHost::run_player_action> run_player_action_callback{};
    };
    PlayerInventory player_inventory;
    // 24. set_player_skin_callbacks
    struct PlayerSkin {
        Slot<&ScriptHost::get_player_skin> get_player_skin_callback{};
        Slot<&ScriptHost::set_player_skin> set_player_skin_callback{};
    };
    PlayerSkin player_skin;
    // 25. set_player_appearance_callbacks: (body, head) and (resource, player, body, head).
    struct PlayerAppearance {
        // An empty optional means there is no answer for the player, which differs from a pair of
        // empty texts. Both halves have the same type, so the compiler will not notice body and
        // head swapped.
        Fn<std::optional<std::pair<Text, Text>>(std::uint32_t)> get_player_body_and_head_callback{};
        // Three of the four parameters are texts, so a wrong order among them still compiles. The
        // resource comes first, and body precedes head as in the pair above.
        Fn<bool(const Text&, std::uint32_t, const Text&, const Text&)> set_player_appearance_callback{};
    };
    PlayerAppearance player_appearance;
    // 26. set_player_voice_and_nameplate_callbacks
    struct PlayerVoiceAndNameplate {
        Slot<&ScriptHost::get_player_voice_state> get_player_voice_state_callback{};
        Slot<&ScriptHost::set_player_voice_state> set_player_voice_state_callback{};
        Slot<&ScriptHost::get_player_nameplate_state> get_player_nameplate_state_callback{};
        Slot<&ScriptHost::set_player_nameplate_state> set_player_nameplate_state_callback{};
    };
    PlayerVoiceAndNameplate player_voice_and_nameplate;
    // 27. set_nameplate_view_callbacks
    struct NameplateView {
        // Kept apart from the nameplate state slots in the previous record: each pair has its own
        // setter and can be present without the other.
        Slot<&ScriptHost::get_player_nameplate_view> get_player_nameplate_view_callback{};
        Slot<&ScriptHost::set_player_nameplate_override> set_player_nameplate_override_callback{};
    };
    NameplateView nameplate_view;
    // 28. set_dimension_callbacks
    struct Dimension {
        Slot<&ScriptHost::get_entity_dimension> get_entity_dimension_callback{};
        Slot<&ScriptHost::set_entity_dimension> set_entity_dimension_callback{};
    };
    Dimension dimension;
    // 29. set_item_stats_readiness_check: why item stats cannot go out now; empty when they can.
    Fn<Text()> item_stats_blocker_callback;
    // 30. set_item_stats_broadcast_callback
    Fn<void(const ItemStats::Result&)> broadcast_item_stats_callback;
    // 31. set_permission_callbacks, installed with the permissions after the others
    struct Permission {
        // Filled after the other groups, so code that runs during start-up may find these empty
        // while the rest are already installed. An empty slot here gives no answer about a right,
        // and must not be read as one that was granted.
        Slot<&ScriptHost::player_holds_right> player_holds_right_callback{};
        Slot<&ScriptHost::resource_holds_right> resource_holds_right_callback{};
        Slot<&ScriptHost::queue_admin_command> queue_admin_command_callback{};
    };
    Permission permission;
};

}  // namespace QELMP::Server
