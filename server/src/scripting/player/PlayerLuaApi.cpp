// The installer of the player functions: the families in their fixed order, one row each. A
// family gets its functions in its own file; this table does not change when it does.
#include <array>

#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/runtime/LuaFamilyInstallers.h"

namespace QELMP::Server {

namespace {

using FamilyInstaller = void (*)(LuaFamilyRuntime&);

constexpr std::array<FamilyInstaller, 19> kFamilies = {
    install_player_session_api,               // 1
    install_player_position_api,              // 2
    install_player_catalog_names_api,         // 3
    install_player_item_api,                  // 4
    install_player_equipment_api,             // 5
    install_player_appearance_api,            // 6
    install_player_voice_api,                 // 7
    install_player_nameplate_api,             // 8
    install_player_nameplate_aliases,         // 9
    install_animation_camera_target_api,      // 10
    install_presentation_and_item_api,        // 11
    install_world_door_list_api,              // 12
    install_guild_names_and_stat_limits_api,  // 13
    install_skin_colour_and_tattoo_api,       // 14
    install_player_progression_api,           // 15
    install_player_spell_and_consumable_api,  // 16
    install_player_stat_accessors,            // 17
    install_player_life_api,                  // 18
    install_player_progression_shortcuts,     // 19
};

}  // namespace

void install_player_api(LuaFamilyRuntime& runtime) {
    for (FamilyInstaller install : kFamilies) install(runtime);
}

}  // namespace QELMP::Server
