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

void install_area_notification_api(lua_State* globals, ScriptHost* host, const ScriptRuntime::Impl& runtime,
                                   std::set<std::uint32_t>& players) {
    install_screen_text_family(globals, host, runtime, players, kAreaNotification);
}

}  // namespace QELMP::Server
