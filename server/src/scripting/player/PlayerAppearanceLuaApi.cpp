// Appearance functions: skin, body, face, head and identity of a player. "Face" is another name
// for the body. A setter checks the name against its own list before the host call; getters
// report the default look as "default".
#include <optional>
#include <string>
#include <string_view>

#include "protocol/data/AppearanceTables.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

// Appearance names follow the item code rule with at most 48 bytes.
constexpr std::size_t kMaxAppearanceNameBytes = 48;

bool skin_accepted(std::string_view name) {
    if (name == "nameless_hero" || name == "default") return true;
    for (std::string_view skin : character_skin_table()) {
        if (skin == name) return true;
    }
    return false;
}
bool body_accepted(std::string_view name) { return find_identity_index(name) != kUnknownAppearanceIndex; }
bool head_accepted(std::string_view name) { return find_head_index(name) != kUnknownAppearanceIndex; }
// "default", or one of the named characters, which have both an identity and a head of their own.
bool identity_accepted(std::string_view name) {
    if (name == "default") return true;
    const std::uint8_t identity = find_identity_index(name);
    const std::uint8_t head = find_head_index(name);
    return identity != 0 && identity != kUnknownAppearanceIndex && head != 0 && head != kUnknownAppearanceIndex;
}

using Accepts = bool (*)(std::string_view);
using Setter = bool (PlayerScriptHost::*)(const std::string&, std::uint32_t, const std::string&);

int set_look(Runtime& runtime, LuaCall& call, Accepts accepts, Setter setter) {
    const auto name = item_code(call.text(2), kMaxAppearanceNameBytes);
    if (!name) return fail(call);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player || !accepts(*name)) return fail(call);
    return call.results((runtime.host.*setter)(runtime.manifest.name, *player, *name));
}

using Getter = std::optional<std::string> (PlayerScriptHost::*)(std::uint32_t);

int get_look(Runtime& runtime, LuaCall& call, Getter getter) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    return value_or_false(call, (runtime.host.*getter)(*player));
}

int get_skin(Runtime& r, LuaCall& c) { return get_look(r, c, &PlayerScriptHost::get_player_skin); }
int set_skin(Runtime& r, LuaCall& c) { return set_look(r, c, skin_accepted, &PlayerScriptHost::set_player_skin); }
int get_body(Runtime& r, LuaCall& c) { return get_look(r, c, &PlayerScriptHost::get_player_body); }
int set_body(Runtime& r, LuaCall& c) { return set_look(r, c, body_accepted, &PlayerScriptHost::set_player_body); }
int get_head(Runtime& r, LuaCall& c) { return get_look(r, c, &PlayerScriptHost::get_player_head); }
int set_head(Runtime& r, LuaCall& c) { return set_look(r, c, head_accepted, &PlayerScriptHost::set_player_head); }
int set_identity(Runtime& r, LuaCall& c) {
    return set_look(r, c, identity_accepted, &PlayerScriptHost::set_player_identity);
}

// The body name when body and head carry the same name.
int get_identity(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto body = runtime.host.get_player_body(*player);
    const auto head = runtime.host.get_player_head(*player);
    return body && head && *body == *head ? call.results(*body) : fail(call);
}

const FunctionRow kFunctions[] = {
    {"getPlayerSkin", get_skin},         {"setPlayerSkin", set_skin}, {"getPlayerBody", get_body},
    {"setPlayerBody", set_body},         {"getPlayerFace", get_body}, {"setPlayerFace", set_body},
    {"getPlayerHead", get_head},         {"setPlayerHead", set_head}, {"getPlayerIdentity", get_identity},
    {"setPlayerIdentity", set_identity},
};

}  // namespace

void install_player_appearance_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
