/*
 * Describes the chapter screen as one constant, its Lua names, two strings and a number, and
 * passes it with the player set to install_screen_text_family for binding.
 */
#include "scripting/presentation/ChapterScreenLuaApi.h"

#include "scripting/presentation/ScreenTextFamily.h"

namespace QELMP::Server {

namespace {

constexpr ScreenTextFamily kChapterScreen{
    {"ShowChapterScreen", "showChapterScreen"},
    {"HideChapterScreen", "hideChapterScreen"},
    "chapter_show",
    "chapter_hide",
    6000,
};

}  // namespace

void install_chapter_screen_api(LuaFamilyRuntime& runtime, std::set<std::uint32_t>& players) {
    install_screen_text_family(runtime, players, kChapterScreen);
}

}  // namespace QELMP::Server
