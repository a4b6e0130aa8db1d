#pragma once
// The one body of the chapter screen and area notification families: show (player, first text,
// second text [, durationMs]) and hide (player), each name a callable with its own copy of the
// capture. A family's set holds the players on whose client this resource has that screen now.
#include <cstdint>
#include <set>
#include <string_view>

#include "scripting/runtime/LuaFamily.h"

struct lua_State;

namespace QELMP::Server {

// Players per set and resource; a show for a new player beyond it is refused.
inline constexpr std::size_t kMaxScreenTextPlayers = 8192;

struct ScreenTextFamily {
    std::string_view show_names[2];
    std::string_view hide_names[2];
    const char* show_action;
    const char* hide_action;
    double default_duration_ms;
};

void install_screen_text_family(LuaFamilyRuntime& runtime, std::set<std::uint32_t>& players,
                                const ScreenTextFamily& family);

}  // namespace QELMP::Server
