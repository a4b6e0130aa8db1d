// Player position, interaction and range functions: reading a player's position and interaction,
// moving, spawning and freezing players, distances, the view cone and the players within a range.
// Positions are shown in script units (engine units / 100); ranges given are scaled up by 100.
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/movement/Dimensions.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/world/WorldScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

// Answers spatial questions about players and forwards movement requests to the host. Lua
// arguments are read and checked first, then positions are fetched from the host in engine units
// and compared as squared distances; results are scaled back where a length or position is
// returned. Moving, spawning and freezing all end in run_player_action with an action name and a
// value list. The search around a player also consults the world host for dimensions, while the
// search around a point does not.
constexpr double kScriptUnit = 100.0;  // engine units per script unit
constexpr double kMaxCoordinate = 1000000.0;
constexpr double kMaxRange = 100000.0;
constexpr double kDefaultTargetRange = 25.0;
constexpr double kDefaultTargetAngle = 60.0;
constexpr double kMinTargetRange = 0.1;
constexpr double kMaxTargetRange = 1000.0;
constexpr double kMinTargetAngle = 1.0;
constexpr double kMaxTargetAngle = 180.0;
// Equals a horizontal gap of 0.01 engine units. At or below it there is no usable direction from
// one player to the other, which in_view_cone needs for its division.
constexpr double kSameSpotSquared = 0.0001;  // engine units², horizontally

// The action names of the interaction codes 1 to 9; "none" for 0 and above 9.
constexpr const char* kInteractionKinds[] = {"none",     "generic", "mining",    "sitting",    "eating",
                                             "drinking", "smoking", "door_open", "door_close", "winch"};
// Both codes are positions in kInteractionKinds, so the table and these constants have to change
// together.
constexpr std::uint8_t kMiningCode = 2;
constexpr std::uint8_t kSittingCode = 3;

double degrees_to_radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Left squared so that range tests can compare it with reach * reach and skip the square root.
double squared_distance(const ScriptPlayerPosition& a, const ScriptPlayerPosition& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return dx * dx + dy * dy + dz * dz;
}

// Zero and the maximum itself are accepted; NaN, infinities and negative values are not. Shared by
// the two range searches, while is_player_in_target has narrower limits of its own.
bool is_range(double range) { return std::isfinite(range) && range >= 0.0 && range <= kMaxRange; }

int get_player_position(Runtime& runtime, LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    const auto position = player ? runtime.host.get_player_position(*player) : std::nullopt;
    if (!position) return fail(call);
    const LuaTable table = LuaTable::create(call.state(), 4, 4);
    const double shown[] = {position->x / kScriptUnit, position->y / kScriptUnit, position->z / kScriptUnit,
                            position->yaw};
    const char* names[] = {"x", "y", "z", "yaw"};
    // Each value is stored twice, by name and by 1-based position. An engine x of 1250 appears as
    // 12.5 under both "x" and 1; yaw is the fourth value and is not scaled.
    for (int i = 0; i < 4; ++i) {
        table.set(names[i], shown[i]);
        table.set(std::int64_t{i + 1}, shown[i]);
    }
    return call.results(table);
}

// An empty result covers a bad or disconnected player as well as a host without interaction data.
// The table getter reports that as a failure, and the yes/no functions as false.
std::optional<ScriptPlayerInteraction> connected_interaction(Runtime& runtime, const LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    return player ? runtime.host.get_player_interaction(*player) : std::nullopt;
}

int get_player_interaction(Runtime& runtime, LuaCall& call) {
    const auto interaction = connected_interaction(runtime, call);
    if (!interaction) return fail(call);
    const std::uint8_t code = interaction->actionCode;
    const LuaTable table = LuaTable::create(call.state(), 0, 6);
    // The bounds check keeps an unknown code from indexing past the ten names: code 12 falls back
    // to entry 0, "none".
    table.set("kind", kInteractionKinds[code < std::size(kInteractionKinds) ? code : 0]);
    table.set("active", interaction->active);
    table.set("actionId", interaction->actionId);
    table.set("startedAtMs", interaction->startedAtMs);
    // Crafting needs an active interaction as well as a station name. The station is still
    // reported for an inactive interaction, and its key is left out when the name is empty.
    const bool crafting = interaction->active && !interaction->craftingStation.empty();
    table.set("crafting", crafting);
    if (!interaction->craftingStation.empty()) table.set("craftingStation", interaction->craftingStation);
    return call.results(table);
}

int is_player_interacting(Runtime& runtime, LuaCall& call) {
    const auto interaction = connected_interaction(runtime, call);
    return call.results(interaction && interaction->active);
}

int is_player_mining(Runtime& runtime, LuaCall& call) {
    const auto interaction = connected_interaction(runtime, call);
    // The action code alone is not enough: an interaction with the mining code that is no longer
    // active counts as not mining.
    return call.results(interaction && interaction->active && interaction->actionCode == kMiningCode);
}

int is_player_sitting(Runtime& runtime, LuaCall& call) {
    const auto interaction = connected_interaction(runtime, call);
    return call.results(interaction && interaction->active && interaction->actionCode == kSittingCode);
}

// The numbers go to the action as given; the action scales them to engine units.
int position_action(Runtime& runtime, LuaCall& call, const char* action) {
    const double x = call.number(2), y = call.number(3), z = call.number(4);
    // Yaw is the one optional number here; without it the player is turned to 0.
    const double yaw = optional_number(call, 5).value_or(0.0);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    for (double coordinate : {x, y, z}) {
        // The limit applies to script units, before any scaling, and includes exactly plus or
        // minus 1000000. One bad coordinate rejects the whole call, so no partial move is sent.
        if (!std::isfinite(coordinate) || std::fabs(coordinate) > kMaxCoordinate) return fail(call);
    }
    if (!std::isfinite(yaw)) return fail(call);
    const ScriptValueList arguments{ScriptValue::from_double(x), ScriptValue::from_double(y),
                                    ScriptValue::from_double(z), ScriptValue::from_double(yaw)};
    return call.results(runtime.host.run_player_action(runtime.manifest.name, *player, action, arguments));
}

int set_player_position(Runtime& runtime, LuaCall& call) { return position_action(runtime, call, "set_position"); }

int spawn_player(Runtime& runtime, LuaCall& call) { return position_action(runtime, call, "spawn"); }

// Freezing and unfreezing are the same host action, told apart by its single boolean argument.
int freeze_action(Runtime& runtime, LuaCall& call, bool enabled) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    return call.results(runtime.host.run_player_action(runtime.manifest.name, *player, "freeze",
                                                       ScriptValueList{ScriptValue::from_bool(enabled)}));
}

int freeze_player(Runtime& runtime, LuaCall& call) { return freeze_action(runtime, call, true); }

int unfreeze_player(Runtime& runtime, LuaCall& call) { return freeze_action(runtime, call, false); }

// Both players connected with known positions; dimensions are not compared.
int get_distance_between_players(Runtime& runtime, LuaCall& call) {
    const auto a = connected_player(runtime.host, call, 1);
    const auto b = a ? connected_player(runtime.host, call, 2) : std::nullopt;
    if (!b) return fail(call);
    const auto from = runtime.host.get_player_position(*a);
    const auto to = from ? runtime.host.get_player_position(*b) : std::nullopt;
    if (!to) return fail(call);
    // Height counts in this distance. Players at (0, 0, 0) and (300, 400, 0) are 500 engine units
    // apart, so the script receives 5.
    return call.results(std::sqrt(squared_distance(*from, *to)) / kScriptUnit);
}

// Whether the target stands within range and inside the horizontal cone of full width `angle`
// around the observer's facing.
bool in_view_cone(const ScriptPlayerPosition& observer, const ScriptPlayerPosition& target, double range,
                  double angle) {
    const double dx = target.x - observer.x, dy = target.y - observer.y;
    const double reach = range * kScriptUnit;
    // Reach is tested in three dimensions although the cone below ignores height, so a target far
    // overhead fails here even when it lies straight ahead.
    if (squared_distance(observer, target) > reach * reach) return false;
    const double horizontal_squared = dx * dx + dy * dy;
    // Guards the division below against a zero length. A target directly above or below, and
    // within reach, therefore counts as seen whatever the yaw.
    if (horizontal_squared <= kSameSpotSquared) return true;
    const double yaw = degrees_to_radians(observer.yaw);
    // Cosine of the angle between the facing and the direction to the target. Yaw 0 looks along +x
    // and yaw 90 along +y.
    const double facing = (std::cos(yaw) * dx + std::sin(yaw) * dy) / std::sqrt(horizontal_squared);
    // Half the full width is allowed to either side. With yaw 0 and angle 60 the bound is cos 30°,
    // about 0.866: an offset of (100, 50) gives about 0.894 and is inside, (100, 100) gives about
    // 0.707 and is outside.
    return facing >= std::cos(degrees_to_radians(angle) / 2.0);
}

int is_player_in_target(Runtime& runtime, LuaCall& call) {
    const double range = optional_number(call, 3).value_or(kDefaultTargetRange);
    const double angle = optional_number(call, 4).value_or(kDefaultTargetAngle);
    const auto observer = connected_player(runtime.host, call, 1);
    const auto target = observer ? connected_player(runtime.host, call, 2) : std::nullopt;
    // A player is never its own target, and invalid players answer false rather than going through
    // fail.
    if (!target || *observer == *target) return call.results(false);
    // Values outside the limits make the answer false; they are not clamped to the nearest limit.
    if (!std::isfinite(range) || range < kMinTargetRange || range > kMaxTargetRange || !std::isfinite(angle) ||
        angle < kMinTargetAngle || angle > kMaxTargetAngle) {
        return call.results(false);
    }
    const auto from = runtime.host.get_player_position(*observer);
    const auto to = from ? runtime.host.get_player_position(*target) : std::nullopt;
    // Only the observer's yaw is checked, as the target's facing plays no part in the cone.
    if (!to || !std::isfinite(from->yaw)) return call.results(false);
    return call.results(in_view_cone(*from, *to, range, angle));
}

int get_players_in_range(Runtime& runtime, LuaCall& call) {
    const double range = call.number(2);
    const bool include_self = optional_boolean(call, 3).value_or(true);
    const auto centre = connected_player(runtime.host, call, 1);
    if (!centre) return empty_array(call);
    const auto origin = runtime.host.get_player_position(*centre);
    // Without an origin no distance can be measured, so at most the centre player is returned.
    // This comes before the range check, so even an unusable range gives that answer here.
    if (!origin) return include_self ? id_array(call, {*centre}) : empty_array(call);
    if (!is_range(range)) return empty_array(call);
    PlayerScriptHost& host = runtime.host;
    WorldScriptHost& world = runtime.host_of<WorldScriptHost>();
    // Both unknown counts as the same dimension.
    const std::optional<std::uint32_t> dimension = world.get_entity_dimension(Dimensions::Kind::player, *centre);
    const double reach = range * kScriptUnit;
    std::vector<std::uint32_t> found;
    for (std::uint32_t player : host.get_players()) {
        if (player == *centre && !include_self) continue;
        // Compares two optionals, so a player with a known dimension does not match a centre whose
        // dimension is unknown.
        if (world.get_entity_dimension(Dimensions::Kind::player, player) != dimension) continue;
        const auto position = host.get_player_position(player);
        // The conditional covers the whole test: a player with a position is judged by distance,
        // and one without is kept only if it is the centre. At range 0, players on exactly the
        // same spot still match.
        if (position ? squared_distance(*origin, *position) <= reach * reach : player == *centre) {
            found.push_back(player);
        }
    }
    return id_array(call, found);
}

// Around a point, in every dimension.
int get_players_within_range(Runtime& runtime, LuaCall& call) {
    // The point is scaled to engine units to match the host's positions; its yaw of 0 is filler
    // that the distance ignores. A NaN coordinate makes the comparisons below false, which leaves
    // the result empty.
    const ScriptPlayerPosition point{call.number(1) * kScriptUnit, call.number(2) * kScriptUnit,
                                     call.number(3) * kScriptUnit, 0.0};
    const double range = call.number(4);
    if (!is_range(range)) return empty_array(call);
    const double reach = range * kScriptUnit;
    std::vector<std::uint32_t> found;
    for (std::uint32_t player : runtime.host.get_players()) {
        const auto position = runtime.host.get_player_position(player);
        if (position && squared_distance(point, *position) <= reach * reach) found.push_back(player);
    }
    return id_array(call, found);
}

const FunctionRow kFunctions[] = {
    {"getPlayerPosition", get_player_position},
    {"getPlayerInteraction", get_player_interaction},
    {"isPlayerInteracting", is_player_interacting},
    {"isPlayerMining", is_player_mining},
    {"isPlayerSitting", is_player_sitting},
    {"setPlayerPosition", set_player_position},
    {"spawnPlayer", spawn_player},
    {"freezePlayer", freeze_player},
    {"unfreezePlayer", unfreeze_player},
    {"getDistanceBetweenPlayers", get_distance_between_players},
    {"isPlayerInTarget", is_player_in_target},
    {"getPlayersInRange", get_players_in_range},
    {"getPlayersWithinRange", get_players_within_range},
};

}  // namespace

// The aliases follow the binding because they refer to globals set by it. The last two differ in
// the case of one letter, and Lua treats them as separate names.
void install_player_position_api(LuaFamilyRuntime& runtime) {
    bind_functions(runtime, kFunctions);
    bind_alias(runtime.lua, "setPlayerPosition", "teleportPlayer");
    bind_alias(runtime.lua, "isPlayerInTarget", "ifPlayerIsInTarget");
    bind_alias(runtime.lua, "isPlayerInTarget", "ifPlayerisInTarget");
}

}  // namespace QELMP::Server
