// Nameplate functions: a player's own nameplate (seen alike by everyone, also under the nametag
// names) and the per-viewer overrides, where the first player is the viewer and the second the
// target it sees. The own-nameplate functions read their arguments leniently; the id-visibility
// pair and the per-viewer functions are strict: exact argument count, integral numeric ids,
// typed values.
#include <optional>
#include <string>

#include "protocol/players/NameplateView.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;
using State = ScriptPlayerNameplateState;

// Turns Lua calls into reads and writes of nameplate data held by the script host, along two
// routes. A player's own nameplate is edited by reading the whole state, altering a field and
// storing the whole state again under the calling resource's manifest name. A per-viewer override
// is instead sent as a patch naming one field, while its readers share one view lookup. Handlers
// validate the players first and answer through fail when a check or lookup does not succeed;
// otherwise a setter passes on the host's own result.
constexpr std::int32_t kTextField = 0;
// These numbers travel to the host in the first member of an override patch, so they have to match
// the host's field numbering.
constexpr std::int32_t kVisibleField = 1;
constexpr std::int32_t kIdVisibleField = 2;

// Own nameplate: read, change, write back whole.

std::optional<State> read_state(Runtime& runtime, std::uint32_t player) {
    return runtime.host.get_player_nameplate_state(player);
}

// Read-modify-write shared by the own-nameplate setters: the callback alters one aspect of the
// fetched copy, and the rest goes back unchanged. Callers may pass an empty player, which is how
// their failed argument checks end up here as a failure.
template <class Change>
int change_state(Runtime& runtime, LuaCall& call, std::optional<std::uint32_t> player, Change change) {
    if (!player) return fail(call);
    auto state = read_state(runtime, *player);
    if (!state) return fail(call);
    change(*state);
    return call.results(runtime.host.set_player_nameplate_state(runtime.manifest.name, *player, *state));
}

int get_text(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    const auto state = player ? read_state(runtime, *player) : std::nullopt;
    // A player without custom text gets the failure result rather than an empty string, because
    // hasText decides and not the content of text.
    return state && state->hasText ? call.results(state->text) : fail(call);
}

// An empty text removes the custom text.
int set_text(Runtime& runtime, LuaCall& call) {
    std::string text = call.text(2);
    return change_state(runtime, call, connected_player(runtime.host, call, 1), [&text](State& state) {
        // hasText has to be set before the move on the next line, since a moved-from string no
        // longer has a dependable content.
        state.hasText = !text.empty();
        state.text = std::move(text);
    });
}

// Leaves the same state as setting an empty text: hasText false and text empty.
int reset_text(Runtime& runtime, LuaCall& call) {
    return change_state(runtime, call, connected_player(runtime.host, call, 1), [](State& state) {
        state.hasText = false;
        state.text.clear();
    });
}

int is_visible(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    const auto state = player ? read_state(runtime, *player) : std::nullopt;
    return state ? call.results(state->visible) : fail(call);
}

int set_visible(Runtime& runtime, LuaCall& call) {
    const bool visible = call.truth(2);
    return change_state(runtime, call, connected_player(runtime.host, call, 1),
                        [visible](State& state) { state.visible = visible; });
}

// The strict readers.

std::optional<std::uint32_t> strict_player(Runtime& runtime, const LuaCall& call, int position) {
    // The id must first pass the strict conversion, and then belong to a connected player; either
    // failure gives an empty result.
    const auto player = call.strict_id(position);
    if (!player || !runtime.host.is_player_connected(*player)) return std::nullopt;
    return player;
}

// Viewer and target are both connected when strict_pair returns this. Their order matters, and the
// same player may fill both places.
struct Pair {
    std::uint32_t viewer = 0;
    std::uint32_t target = 0;
};

// The argument count is compared exactly, so a surplus argument fails the call just as a lacking
// one does. The target is looked up only after the viewer has passed.
std::optional<Pair> strict_pair(Runtime& runtime, const LuaCall& call, int count) {
    if (call.count() != count) return std::nullopt;
    const auto viewer = strict_player(runtime, call, 1);
    const auto target = viewer ? strict_player(runtime, call, 2) : std::nullopt;
    if (!target) return std::nullopt;
    return Pair{*viewer, *target};
}

int is_id_visible(Runtime& runtime, LuaCall& call) {
    const auto player = call.count() == 1 ? strict_player(runtime, call, 1) : std::nullopt;
    const auto state = player ? read_state(runtime, *player) : std::nullopt;
    return state ? call.results(state->idVisible) : fail(call);
}

int set_id_visible(Runtime& runtime, LuaCall& call) {
    // A wrong argument count or a bad player does not return here; it leaves player empty, and
    // change_state turns that into the failure.
    const auto player = call.count() == 2 ? strict_player(runtime, call, 1) : std::nullopt;
    const auto visible = call.optional_boolean(2);
    if (!visible) return fail(call);
    return change_state(runtime, call, player, [visible](State& state) { state.idVisible = *visible; });
}

// Per-viewer overrides.

int send_patch(Runtime& runtime, LuaCall& call, const Pair& pair, ScriptNameplateOverridePatch patch) {
    return call.results(
        runtime.host.set_player_nameplate_override(runtime.manifest.name, pair.viewer, pair.target, patch));
}

int reset_field(Runtime& runtime, LuaCall& call, std::int32_t field) {
    const auto pair = strict_pair(runtime, call, 2);
    if (!pair) return fail(call);
    // The patch members are field, reset mark, text and flag value. With the reset mark at 1 the
    // text and flag stay blank, so resetting visibility sends {1, 1, empty, 0}.
    return send_patch(runtime, call, *pair, {field, 1, {}, 0});
}

int set_flag_field(Runtime& runtime, LuaCall& call, std::int32_t field) {
    const auto pair = strict_pair(runtime, call, 3);
    const auto value = call.optional_boolean(3);
    if (!pair || !value) return fail(call);
    // Hiding a nameplate sends {1, 0, empty, 0}, which differs from a visibility reset only in the
    // second member. That reset mark is what keeps "override with false" apart from "no override".
    return send_patch(runtime, call, *pair, {field, 0, {}, static_cast<std::uint8_t>(*value ? 1 : 0)});
}

// An empty text removes the override.
int set_text_for(Runtime& runtime, LuaCall& call) {
    const auto pair = strict_pair(runtime, call, 3);
    auto text = optional_string(call, 3);
    if (!pair || !text || !valid_nameplate_text(*text, true)) return fail(call);
    // Worked out before the text is moved into the patch. An empty text gives reset 1, the same
    // patch that reset_text_for sends.
    const std::uint8_t reset = text->empty() ? 1 : 0;
    return send_patch(runtime, call, *pair, {kTextField, reset, std::move(*text), 0});
}

int reset_text_for(Runtime& r, LuaCall& c) { return reset_field(r, c, kTextField); }
int set_visible_for(Runtime& r, LuaCall& c) { return set_flag_field(r, c, kVisibleField); }
int reset_visible_for(Runtime& r, LuaCall& c) { return reset_field(r, c, kVisibleField); }
int set_id_visible_for(Runtime& r, LuaCall& c) { return set_flag_field(r, c, kIdVisibleField); }
int reset_id_visible_for(Runtime& r, LuaCall& c) { return reset_field(r, c, kIdVisibleField); }

// Common entry of the per-viewer readers: exactly two strict player ids, then the host's view for
// that pair. Bad arguments and a view the host does not supply both come back empty.
std::optional<ScriptPlayerNameplateView> read_view(Runtime& runtime, const LuaCall& call) {
    const auto pair = strict_pair(runtime, call, 2);
    if (!pair) return std::nullopt;
    return runtime.host.get_player_nameplate_view(pair->viewer, pair->target);
}

int get_text_for(Runtime& runtime, LuaCall& call) {
    const auto view = read_view(runtime, call);
    // Answers with the override itself, so a pair without a text override fails here even though
    // the view also has a text, which get_state_for reports.
    return view && view->textOverride ? call.results(*view->textOverride) : fail(call);
}

int is_visible_for(Runtime& runtime, LuaCall& call) {
    const auto view = read_view(runtime, call);
    // Unlike the text getter this reads the view's plain visible value, so it answers whether or
    // not an override is set.
    return view ? call.results(view->visible) : fail(call);
}

int is_id_visible_for(Runtime& runtime, LuaCall& call) {
    const auto view = read_view(runtime, call);
    return view ? call.results(view->idVisible) : fail(call);
}

// Stores false for an absent override because assigning nil in Lua would leave the key out of the
// table.
template <class Value>
void set_or_false(const LuaTable& table, const char* key, const std::optional<Value>& value) {
    if (value) {
        table.set(key, *value);
    } else {
        table.set(key, false);
    }
}

int get_state_for(Runtime& runtime, LuaCall& call) {
    const auto view = read_view(runtime, call);
    if (!view) return fail(call);
    const LuaTable table = LuaTable::create(call.state(), 0, 9);
    table.set("text", view->text);
    table.set("visible", view->visible);
    table.set("idVisible", view->idVisible);
    // The three "overridden" flags are needed to read the override entries below: visibleOverride
    // is false both when it is overridden to false and when there is no override.
    table.set("textOverridden", view->textOverride.has_value());
    table.set("visibilityOverridden", view->visibleOverride.has_value());
    table.set("idVisibilityOverridden", view->idVisibleOverride.has_value());
    set_or_false(table, "textOverride", view->textOverride);
    set_or_false(table, "visibleOverride", view->visibleOverride);
    set_or_false(table, "idVisibleOverride", view->idVisibleOverride);
    return call.results(table);
}

const FunctionRow kOwnFunctions[] = {
    {"getPlayerNameplateText", get_text},       {"setPlayerNameplateText", set_text},
    {"resetPlayerNameplateText", reset_text},   {"isPlayerNameplateVisible", is_visible},
    {"setPlayerNameplateVisible", set_visible},
};

// Pairs of an existing global and its second name. The left name must be one bound from
// kOwnFunctions.
constexpr std::pair<const char*, const char*> kNametagNames[] = {
    {"getPlayerNameplateText", "getPlayerNametagText"},       {"setPlayerNameplateText", "setPlayerNametagText"},
    {"resetPlayerNameplateText", "resetPlayerNametagText"},   {"isPlayerNameplateVisible", "isPlayerNametagShowing"},
    {"setPlayerNameplateVisible", "setPlayerNametagShowing"},
};

// These twelve names are repeated in install_player_nameplate_aliases, which adds their
// capitalised forms; a rename here has to be made there too.
const FunctionRow kStrictFunctions[] = {
    {"setPlayerNameplateTextFor", set_text_for},
    {"getPlayerNameplateTextFor", get_text_for},
    {"resetPlayerNameplateTextFor", reset_text_for},
    {"setPlayerNameplateVisibleFor", set_visible_for},
    {"isPlayerNameplateVisibleFor", is_visible_for},
    {"resetPlayerNameplateVisibleFor", reset_visible_for},
    {"setPlayerNameplateIdVisibleFor", set_id_visible_for},
    {"isPlayerNameplateIdVisibleFor", is_id_visible_for},
    {"resetPlayerNameplateIdVisibleFor", reset_id_visible_for},
    {"getPlayerNameplateStateFor", get_state_for},
    {"setPlayerNameplateIdVisible", set_id_visible},
    {"isPlayerNameplateIdVisible", is_id_visible},
};

}  // namespace

// The own functions are bound before the nametag loop, as the aliases refer to globals that must
// already exist. The strict functions have to be in place before the capitalised aliases of the
// next family are installed.
void install_player_nameplate_api(LuaFamilyRuntime& runtime) {
    bind_functions(runtime, kOwnFunctions);
    for (const auto& [existing, alias] : kNametagNames) bind_alias(runtime.lua, existing, alias);
    bind_functions(runtime, kStrictFunctions);
}

}  // namespace QELMP::Server
