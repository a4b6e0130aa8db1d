// Animation and camera target functions: starting and stopping catalogue animations on a player,
// browsing the catalogue, and pointing a player's camera at another player or back. The effects
// go through the player actions, which log their own refusals; nothing is logged here.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/data/AnimationAliasTable.h"
#include "protocol/data/AnimationSectionTable.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

constexpr std::size_t kMaxAliasLength = 64;
constexpr double kDefaultBlendOutSeconds = 0.15;
constexpr double kMaxBlendOutSeconds = 2.0;
constexpr std::uint16_t kFirstLaterIndex = 119;  // rows from here on came with the later catalogue

// The ranges are spelled out so that the answer does not depend on the locale. Spaces and the
// bytes of non-ASCII characters are refused.
bool alias_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The catalogue row of a script's alias: 1 to 64 allowed characters, lower-cased, exact match.
const AnimationAlias* alias_row(const LuaCall& call, int position) {
    // Empty, overlong, badly spelled and unknown aliases all end as nullptr, so callers must test
    // the result before using it.
    const std::string text = call.text(position);
    if (text.empty() || text.size() > kMaxAliasLength) return nullptr;
    for (char c : text) {
        if (!alias_byte(c)) return nullptr;
    }
    return find_animation_alias(ascii_lower(text));
}

int start_anim(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const AnimationAlias* row = alias_row(call, 2);
    if (row == nullptr) return fail(call);
    // An omitted flag means false even when the catalogue row is marked as looped; the row's own
    // setting is not consulted.
    const bool looped = optional_boolean(call, 3).value_or(false);
    const double blend_out = optional_number(call, 4).value_or(kDefaultBlendOutSeconds);
    // Both ends are allowed: 0.0 and 2.0 pass. A bad value fails the call instead of being
    // clamped.
    if (!std::isfinite(blend_out) || blend_out < 0.0 || blend_out > kMaxBlendOutSeconds) return fail(call);
    // The order alias, looped, blend-out is what the action receives, without names. The alias is
    // taken from the catalogue row, so the action sees the catalogue's spelling and not the
    // script's.
    const ScriptValueList arguments{ScriptValue::from_string(std::string(row->alias)), ScriptValue::from_bool(looped),
                                    ScriptValue::from_double(blend_out)};
    return call.results(runtime.host.run_player_action(runtime.manifest.name, *player, "start_animation", arguments));
}

// Function rows hold plain functions of two parameters, so the wrappers below each fix one action
// name.
int run_without_arguments(Runtime& runtime, LuaCall& call, const char* action) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    return call.results(runtime.host.run_player_action(runtime.manifest.name, *player, action, {}));
}

int stop_anim(Runtime& runtime, LuaCall& call) { return run_without_arguments(runtime, call, "stop_animation"); }
int reset_camera(Runtime& runtime, LuaCall& call) { return run_without_arguments(runtime, call, "camera_reset"); }

int set_camera_target(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    // The first argument is the player whose camera changes, the second the one to look at. Both
    // must be connected, and swapping them would move the wrong camera.
    const auto target = connected_player(runtime.host, call, 2);
    if (!target) return fail(call);
    const ScriptValueList arguments{ScriptValue::from_integer(*target)};
    return call.results(runtime.host.run_player_action(runtime.manifest.name, *player, "camera_target", arguments));
}

// Needs neither a player nor the host. The views refer to the catalogue's own text, so no names
// are copied here.
int animation_names(Runtime&, LuaCall& call) {
    std::vector<std::string_view> names;
    for (const AnimationAlias& row : animation_alias_table()) names.push_back(row.alias);
    return text_array(call, names);
}

// Rows without a section record keep their legacy grouping: the work animations and the rest.
std::string_view legacy_group(std::string_view alias) { return alias == "work" || alias == "mine" ? "work" : "legacy"; }

int animation_info(Runtime&, LuaCall& call) {
    const AnimationAlias* row = alias_row(call, 1);
    if (row == nullptr) return fail(call);
    // May be null. The alias row then supplies the entry time and legacy_group the group, while
    // the duration stays 0.0.
    const AnimationSection* section = find_animation_section(row->catalog_index);
    const bool early = row->catalog_index < kFirstLaterIndex;
    const LuaTable table = LuaTable::create(call.state(), 0, 10);
    table.set("name", std::string(row->alias));
    table.set("looped", row->looped != 0);
    table.set("group", std::string(section != nullptr ? section->group : legacy_group(row->alias)));
    float entry = row->entry_time;
    float duration = 0.0f;
    if (section != nullptr) {
        entry = section->entry_end - section->entry_start;
        // Adds the lengths of the three parts, with the loop counted once and gaps between parts
        // left out. Entry 0.0 to 0.5, loop 1.0 to 3.0 and exit 3.0 to 3.5 give 0.5 + 2.0 + 0.5 =
        // 3.0 seconds, and entrySeconds is 0.5.
        duration = (section->entry_end - section->entry_start) + (section->loop_end - section->loop_start) +
                   (section->exit_end - section->exit_start);
    }
    table.set("entrySeconds", static_cast<double>(entry));
    table.set("durationSeconds", static_cast<double>(duration));
    // True exactly when a section record was found, independent of `early`.
    table.set("visualOnly", section != nullptr);
    table.set("catalogIndex", static_cast<double>(row->catalog_index));
    table.set("assetKind", std::string(row->sequence != 0 ? "sequence" : "montage"));
    // Index 118 reports "0.1.4" and verifiedInGame true; index 119 reports "0.1.9" and false.
    table.set("since", std::string(early ? "0.1.4" : "0.1.9"));
    table.set("verifiedInGame", early);
    return call.results(table);
}

const FunctionRow kFunctions[] = {
    {"startAnim", start_anim},
    {"stopAnim", stop_anim},
    {"getPlayerAnimationNames", animation_names},
    {"getPlayerAnimationInfo", animation_info},
    {"setCameraTarget", set_camera_target},
    {"resetCamera", reset_camera},
};

}  // namespace

void install_animation_camera_target_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
