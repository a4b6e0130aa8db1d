// Nothing is bound yet.
#include "scripting/ChapterScreenLuaApi.h"

namespace QELMP::Server {

void install_chapter_screen_api(lua_State*, ScriptHost*, const ScriptRuntime::Impl&, std::set<std::uint32_t>&) {}

}  // namespace QELMP::Server
