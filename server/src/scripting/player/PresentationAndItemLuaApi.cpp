// The presentation and item families, each one header with its installer, in their fixed order:
// camera, chapter screen, area notification, NPC appearance, armor upgrades, item type stats,
// custom keys with the world door functions, Discord presence.
#include "scripting/items/ArmorUpgradesLuaApi.h"
#include "scripting/items/CustomKeyLuaApi.h"
#include "scripting/items/ItemTypeStatsLuaApi.h"
#include "scripting/npcs/NpcAppearanceLuaApi.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/presentation/AreaNotificationLuaApi.h"
#include "scripting/presentation/CameraLuaApi.h"
#include "scripting/presentation/ChapterScreenLuaApi.h"
#include "scripting/presentation/DiscordPresenceLuaApi.h"

namespace QELMP::Server {

void install_presentation_and_item_api(LuaFamilyRuntime& runtime) {
    install_camera_api(runtime, runtime.camera_players);
    install_chapter_screen_api(runtime, runtime.chapter_players);
    install_area_notification_api(runtime, runtime.area_players);
    install_npc_appearance_api(runtime);
    install_armor_upgrades_api(runtime);
    install_item_type_stats_api(runtime);
    install_custom_key_api(runtime);
    install_discord_presence_api(runtime);
}

}  // namespace QELMP::Server
