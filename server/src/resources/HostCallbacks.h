#pragma once
// The host callbacks that the entry point installs into the resource manager, grouped by the
// setter that installs them, in the order of the setters. Each has the signature of the script
// host operation it serves unless its comment says otherwise; an empty one leaves that
// operation unserved. A setter of several callbacks takes them as one record with a member per
// callback, filled by name, so two callbacks of one signature cannot trade places unnoticed;
// a member left out stays empty.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/movement/Dimensions.h"
#include "protocol/items/ItemStatsResult.h"
#include "protocol/packets/Packets.h"
#include "protocol/players/ProgressionValueKind.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/WeaponControl.h"
#include "protocol/worldobjects/WorldObjectType.h"
#include "providers/players/ScriptNameplates.h"
#include "providers/players/ScriptPlayerPosition.h"
#include "providers/voice/ScriptPlayerVoiceState.h"
#include "world/npcs/NpcControlRequest.h"
#include "world/navigation/ScriptAiNavigation.h"
#include "world/monsters/ScriptMonster.h"
#include "world/navigation/ScriptMovementTest.h"
#include "world/npcs/ScriptNpc.h"
#include "world/environment/ScriptWorldEnvironment.h"
#include "world/items/ConsumableItemId.h"
#include "world/magic/SpellId.h"

namespace QELMP::Server {

struct HostCallbacks {
    using Text = std::string;
    template <class Signature>
    using Fn = std::function<Signature>;

    // 1. set_world_door_query_callback
    Fn<nlohmann::json(const Text&, const Text&, std::uint32_t)> get_world_door_callback;
    // 2. set_custom_key_callbacks (after the catalog pointer)
    struct CustomKey {
        Fn<bool(const Text&, const Text&, const nlohmann::json&, Text&, Text&)> register_key_definition_callback{};
        Fn<bool(std::uint32_t, std::string_view)> is_player_key_definition_ready_callback{};
        Fn<Text(const Text&, const Text&, const Text&, const Text&)> apply_world_door_key_operation_callback{};
        Fn<void(const Text&)> deactivate_resource_custom_keys_callback{};  // per-resource cleanup only
    };
    CustomKey custom_key;
    // 3. set_world_door_callback
    Fn<Text(const Text&, const Text&, bool)> set_world_doors_callback;
    // 4. set_world_environment_callbacks
    struct WorldEnvironment {
        Fn<std::optional<ScriptWorldEnvironment>()> get_world_environment_callback{};
        Fn<std::optional<ScriptWorldEnvironmentSync>(std::uint32_t)> get_player_weather_sync_callback{};
        Fn<bool(const Text&, std::uint32_t, std::uint16_t, std::uint16_t)> set_time_callback{};
        Fn<bool(const Text&, std::uint32_t)> set_minute_duration_callback{};
        Fn<bool(const Text&, const Text&, std::uint32_t)> set_weather_callback{};
        Fn<bool(const Text&, std::uint64_t, Net::WorldObjectType, bool, bool, std::uint64_t)>
            set_world_object_state_callback{};
    };
    WorldEnvironment world_environment;
    // 5. set_monster_callbacks
    struct Monster {
        Fn<std::vector<std::uint64_t>()> get_monsters_callback{};
        Fn<std::optional<ScriptMonster>(std::uint64_t)> get_monster_callback{};
        Fn<std::optional<std::uint64_t>(const Text&, const Text&, double, double, double, double, bool, const Text&,
                                        std::uint32_t)>
            spawn_monster_callback{};
        Fn<bool(const Text&, std::uint64_t)> destroy_monster_callback{};
        Fn<bool(const Text&, std::uint64_t, double, double, double, double)> set_monster_position_callback{};
        Fn<bool(const Text&, std::uint64_t, const Text&)> set_monster_name_callback{};
        Fn<bool(const Text&, std::uint64_t, bool)> set_monster_id_visible_callback{};
        Fn<bool(const Text&, std::uint64_t, double)> set_monster_health_callback{};
        Fn<bool(const Text&, std::uint64_t, double)> set_monster_max_health_callback{};
        Fn<bool(const Text&, std::uint64_t, double)> set_monster_attack_damage_callback{};
        Fn<bool(const Text&, std::uint64_t, double, double, double)> walk_monster_to_callback{};
        Fn<bool(const Text&, std::uint64_t, double, std::uint32_t)> damage_monster_callback{};
        Fn<bool(const Text&, std::uint64_t, std::uint32_t)> set_monster_target_callback{};
        Fn<bool(const Text&, std::uint64_t, bool)> set_monster_aggressive_callback{};
        Fn<bool(const Text&, std::uint64_t, const Text&)> set_monster_navigation_mode_callback{};
        Fn<bool(const Text&, std::uint64_t, const Text&)> set_monster_navigation_collision_mode_callback{};
        Fn<bool(const Text&, std::uint64_t, double, double, double, double, double)> set_monster_move_goal_callback{};
        Fn<bool(const Text&, std::uint64_t)> stop_monster_movement_callback{};
        Fn<std::optional<ScriptMovementTest>(const Text&, std::uint64_t, double, double, double)>
            test_monster_move_callback{};
    };
    Monster monster;
    // 6. set_npc_control_callback
    Fn<bool(const Text&, std::uint32_t, const NpcControlRequest&)> control_npc_callback;
    // 7. set_navigation_helper_callbacks
    struct NavigationHelper {
        Fn<bool(std::uint32_t, std::uint32_t, double, double)> is_npc_seeing_player_callback{};
        Fn<bool(const Text&, std::uint64_t, bool)> set_ai_navigation_blocker_blocks_sight_callback{};
    };
    NavigationHelper navigation_helper;
    // 8. set_npc_callbacks
    struct Npc {
        Fn<std::vector<std::uint32_t>()> get_npcs_callback{};
        Fn<std::optional<ScriptNpc>(std::uint32_t)> get_npc_callback{};
        Fn<std::optional<std::uint32_t>(const Text&, const Text&, const Text&, double, double, double, double,
                                        const Text&, std::uint32_t)>
            spawn_npc_callback{};
        Fn<bool(const Text&, std::uint32_t)> destroy_npc_callback{};
        Fn<bool(const Text&, std::uint32_t, double, double, double, double)> set_npc_position_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_npc_name_callback{};
        Fn<bool(const Text&, std::uint32_t, bool)> set_npc_id_visible_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_npc_skin_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_npc_armor_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_npc_weapon_callback{};
        Fn<bool(const Text&, std::uint32_t, const std::vector<ScriptNpcRoutePoint>&, bool, double, const Text&)>
            set_npc_route_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_npc_obstacle_behavior_callback{};
        Fn<bool(const Text&, std::uint32_t)> clear_npc_route_callback{};
        Fn<bool(const Text&, std::uint32_t, bool)> set_npc_paused_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_npc_navigation_mode_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_npc_navigation_collision_mode_callback{};
        Fn<bool(const Text&, std::uint32_t, double, double, double, double, double)> set_npc_move_goal_callback{};
        Fn<bool(const Text&, std::uint32_t)> stop_npc_movement_callback{};
        Fn<std::optional<ScriptMovementTest>(const Text&, std::uint32_t, double, double, double)>
            test_npc_move_callback{};
    };
    Npc npc;
    // 9. set_ai_navigation_blocker_callbacks
    struct AiNavigationBlocker {
        Fn<std::optional<std::uint64_t>(const Text&, const std::vector<ScriptAiNavigationPoint>&, double, double, bool)>
            create_ai_navigation_blocker_callback{};
        Fn<bool(const Text&, std::uint64_t, const std::vector<ScriptAiNavigationPoint>&, double, double,
                std::optional<bool>)>
            update_ai_navigation_blocker_callback{};
        Fn<bool(const Text&, std::uint64_t, bool)> set_ai_navigation_blocker_enabled_callback{};
        Fn<bool(const Text&, std::uint64_t)> destroy_ai_navigation_blocker_callback{};
        Fn<std::optional<ScriptAiNavigationBlocker>(const Text&, std::uint64_t)> get_ai_navigation_blocker_callback{};
        Fn<std::vector<ScriptAiNavigationBlocker>(const Text&)> get_ai_navigation_blockers_callback{};
    };
    AiNavigationBlocker ai_navigation_blocker;
    // 10. set_entity_cleanup_callback: per-resource cleanup only.
    Fn<void(const Text&)> cleanup_resource_entities_callback;
    // 11. set_client_event_sink: (player, resource, event, arguments), player first; 0 = all.
    Fn<bool(std::uint32_t, const Text&, const Text&, const ScriptValueList&)> trigger_client_event_callback;
    // 12. set_player_customization_callbacks
    struct PlayerCustomization {
        Fn<std::optional<Net::PlayerCustomizationStatePacket>(std::uint32_t)> get_player_customization_callback{};
        Fn<bool(const Text&, std::uint32_t, const Net::PlayerCustomizationStatePacket&)>
            set_player_customization_callback{};
    };
    PlayerCustomization player_customization;
    // 13. set_progression_snapshot_provider: the stored base values.
    Fn<std::optional<Net::ProgressionSnapshotPacket>(std::uint32_t)> get_player_base_progression_callback;
    // 14. set_player_callbacks
    struct Player {
        Fn<std::vector<std::uint32_t>()> get_players_callback{};
        Fn<bool(std::uint32_t)> is_player_connected_callback{};
        Fn<std::optional<Text>(std::uint32_t)> get_player_name_callback{};
        Fn<std::optional<std::uint32_t>(std::uint32_t)> get_player_ping_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_player_name_callback{};
        Fn<std::optional<ScriptPlayerPosition>(std::uint32_t)> get_player_position_callback{};
        Fn<std::optional<Net::ProgressionSnapshotPacket>(std::uint32_t)> get_player_progression_callback{};
        Fn<bool(const Text&, std::uint32_t, Net::ProgressionValueKind, std::uint16_t, float, bool)>
            set_player_progression_value_callback{};
        Fn<std::optional<Text>(std::uint32_t)> get_player_serial_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> kick_player_callback{};
        Fn<bool(const Text&, std::uint32_t, std::uint64_t, const Text&)> ban_player_callback{};
    };
    Player player;
    // 15. set_player_in_game_check
    Fn<bool(std::uint32_t)> is_player_in_game_callback;
    // 16. set_player_magic_callbacks
    struct PlayerMagic {
        Fn<std::optional<Net::MagicStateSyncPacket>(std::uint32_t)> get_player_magic_state_callback{};
        Fn<std::optional<std::uint8_t>(std::uint32_t)> get_player_magic_circle_callback{};
        Fn<bool(std::uint32_t, Magic::SpellId)> is_player_spell_granted_callback{};
        Fn<bool(const Text&, std::uint32_t, Magic::SpellId, bool)> set_player_spell_granted_callback{};
        // Kept for the magic provider's grant; no operation calls it (consumables are granted
        // through give_player_item_callback).
        Fn<bool(std::uint32_t, Consumables::ItemId, std::int32_t)> grant_player_consumable_callback{};
    };
    PlayerMagic player_magic;
    // 17. set_consumable_commit_callback
    Fn<bool(const Text&, std::uint32_t, std::uint32_t, const Text&, bool)> complete_player_consumable_use_callback;
    // 18. set_consumable_finalize_callback
    Fn<bool(const Text&, std::uint32_t, std::uint32_t, std::uint32_t, const Text&, bool)>
        complete_player_consumable_finalize_callback;
    // 19. set_player_life_state_provider
    Fn<std::optional<Net::PlayerLifeStatePacket>(std::uint32_t)> get_player_life_state_callback;
    // 20. set_player_interaction_provider
    Fn<std::optional<ScriptPlayerInteraction>(std::uint32_t)> get_player_interaction_callback;
    // 21. set_player_weapon_mode_provider
    Fn<std::optional<Text>(std::uint32_t)> get_player_weapon_mode_callback;
    // 22. set_player_weapon_state_provider
    Fn<std::optional<WeaponControl::State>(std::uint32_t)> get_player_weapon_state_callback;
    // 23. set_player_inventory_callbacks
    struct PlayerInventory {
        Fn<std::optional<std::int64_t>(std::uint32_t, const Text&)> get_player_item_count_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&, std::int32_t)> give_player_item_callback{};
        Fn<std::optional<Text>(std::uint32_t, const Text&)> get_player_equipped_item_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&, const Text&)> set_player_equipment_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&, const ScriptValueList&)> run_player_action_callback{};
    };
    PlayerInventory player_inventory;
    // 24. set_player_skin_callbacks
    struct PlayerSkin {
        Fn<std::optional<Text>(std::uint32_t)> get_player_skin_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&)> set_player_skin_callback{};
    };
    PlayerSkin player_skin;
    // 25. set_player_appearance_callbacks: (body, head) and (resource, player, body, head).
    struct PlayerAppearance {
        Fn<std::optional<std::pair<Text, Text>>(std::uint32_t)> get_player_body_and_head_callback{};
        Fn<bool(const Text&, std::uint32_t, const Text&, const Text&)> set_player_appearance_callback{};
    };
    PlayerAppearance player_appearance;
    // 26. set_player_voice_and_nameplate_callbacks
    struct PlayerVoiceAndNameplate {
        Fn<std::optional<ScriptPlayerVoiceState>(std::uint32_t)> get_player_voice_state_callback{};
        Fn<bool(const Text&, std::uint32_t, const ScriptPlayerVoiceState&)> set_player_voice_state_callback{};
        Fn<std::optional<ScriptPlayerNameplateState>(std::uint32_t)> get_player_nameplate_state_callback{};
        Fn<bool(const Text&, std::uint32_t, const ScriptPlayerNameplateState&)> set_player_nameplate_state_callback{};
    };
    PlayerVoiceAndNameplate player_voice_and_nameplate;
    // 27. set_nameplate_view_callbacks
    struct NameplateView {
        Fn<std::optional<ScriptPlayerNameplateView>(std::uint32_t, std::uint32_t)>
            get_player_nameplate_view_callback{};
        Fn<bool(const Text&, std::uint32_t, std::uint32_t, const ScriptNameplateOverridePatch&)>
            set_player_nameplate_override_callback{};
    };
    NameplateView nameplate_view;
    // 28. set_dimension_callbacks
    struct Dimension {
        Fn<std::optional<std::uint32_t>(Dimensions::Kind, std::uint64_t)> get_entity_dimension_callback{};
        Fn<bool(const Text&, Dimensions::Kind, std::uint64_t, std::uint32_t)> set_entity_dimension_callback{};
    };
    Dimension dimension;
    // 29. set_item_stats_readiness_check: why item stats cannot go out now; empty when they can.
    Fn<Text()> item_stats_blocker_callback;
    // 30. set_item_stats_broadcast_callback
    Fn<void(const ItemStats::Result&)> broadcast_item_stats_callback;
};

}  // namespace QELMP::Server
