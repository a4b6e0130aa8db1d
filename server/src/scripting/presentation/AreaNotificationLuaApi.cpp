/*
 * Describes the area notification as one constant, its Lua names, two strings and a number, and
 * hands it with the player set to install_screen_text_family, which does the binding.
 */
#include "scripting/presentation/AreaNotificationLuaApi.h"

#include "scripting/presentation/ScreenTextFamily.h"

namespace QELMP::Server {

namespace {

constexpr ScreenTextFamily kAreaNotification{
    {"ShowAreaNotification", "showAreaNotification"},
    {"HideAreaNotification", "hideAreaNotification"},
    "area_show",
    "area_hide",
    5000,
};

}  // namespace

void install_area_notification_api(LuaFamilyRuntime& runtime, std::set<std::uint32_t>& players) {
    install_screen_text_family(runtime, players, kAreaNotification);
}

}  // namespace QELMP::Server
