#pragma once
// The installers of the player API families, one per family in installation order. Each lives
// in its own file under scripting/player/ and binds its globals into the runtime's Lua state
// with the conventions of PlayerLuaConventions.h; install_player_api runs them in this order.
#include "scripting/runtime/LuaFamily.h"

namespace QELMP::Server {

void install_player_session_api(LuaFamilyRuntime& runtime);               // 1. session and identity
void install_player_position_api(LuaFamilyRuntime& runtime);              // 2. position, interaction, range
void install_player_catalog_names_api(LuaFamilyRuntime& runtime);         // 3. catalog name lists
void install_player_item_api(LuaFamilyRuntime& runtime);                  // 4. items
void install_player_equipment_api(LuaFamilyRuntime& runtime);             // 5. equipment and weapon
void install_player_appearance_api(LuaFamilyRuntime& runtime);            // 6. appearance
void install_player_voice_api(LuaFamilyRuntime& runtime);                 // 7. voice
void install_player_nameplate_api(LuaFamilyRuntime& runtime);             // 8. nameplates
void install_player_nameplate_aliases(LuaFamilyRuntime& runtime);         // 9. capitalised nameplate names
void install_animation_camera_target_api(LuaFamilyRuntime& runtime);      // 10. animations, camera target
void install_presentation_and_item_api(LuaFamilyRuntime& runtime);        // 11. the eight header families
void install_world_door_list_api(LuaFamilyRuntime& runtime);              // 12. world door lists
void install_guild_names_and_stat_limits_api(LuaFamilyRuntime& runtime);  // 13. guild names, stat limits
void install_skin_colour_and_tattoo_api(LuaFamilyRuntime& runtime);       // 14. skin colour and tattoo
void install_player_progression_api(LuaFamilyRuntime& runtime);           // 15. stats, skills, guilds
void install_player_spell_and_consumable_api(LuaFamilyRuntime& runtime);  // 16. spells, consumables, SPELL
void install_player_stat_accessors(LuaFamilyRuntime& runtime);            // 17. stat accessors
void install_player_life_api(LuaFamilyRuntime& runtime);                  // 18. life
void install_player_progression_shortcuts(LuaFamilyRuntime& runtime);     // 19. progression shortcuts

}  // namespace QELMP::Server
