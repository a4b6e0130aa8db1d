// Player item functions: counting, giving and removing items, spawning items into the world and
// completing a player's world item drop. Bad arguments give false, never a Lua error.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

// Inclusive, and small enough that the later cast to a 32-bit integer cannot overflow in either
// direction.
constexpr double kMaxGiveAmount = 1000.0;
constexpr std::size_t kMaxSpawnCodeBytes = 64;
constexpr double kMaxHeightOffset = 100.0;
constexpr double kMaxSpawnCoordinate = 1000000.0;
// The largest 32-bit unsigned value; spawn_item checks against it before casting the id.
constexpr double kMaxPlayerId = 4294967295.0;

// Stricter than item_code_argument alone: the code must be well formed and also resolve to an
// inventory class.
std::optional<std::string> known_code(const LuaCall& call, int position) {
    auto code = item_code_argument(call, position);
    if (!code || resolve_inventory_class_name(*code).empty()) return std::nullopt;
    return code;
}

// None means a bad code, a player not in game or no count from the host, which stays distinct from
// a count of 0.
std::optional<std::int64_t> counted(Runtime& runtime, LuaCall& call) {
    const auto code = known_code(call, 2);
    // With a bad code the player is left empty without asking the host, so the single test below
    // covers both failures.
    const auto player = code ? in_game_player(runtime.host, call, 1) : std::nullopt;
    if (!player) return std::nullopt;
    return runtime.host.get_player_item_count(*player, *code);
}

// A count of 0 is returned as the number 0, which is true in a Lua condition; false is kept for a
// failed read. Scripts that want a plain test have hasPlayerItem.
int get_item_count(Runtime& runtime, LuaCall& call) { return value_or_false(call, counted(runtime, call)); }

int has_item(Runtime& runtime, LuaCall& call) {
    const auto count = counted(runtime, call);
    return call.results(count.has_value() && *count > 0);
}

// Giving and removing share every check and differ only in sign: removing 5 reaches the host as
// -5.
int change_items(Runtime& runtime, LuaCall& call, int sign) {
    const auto code = known_code(call, 2);
    const auto player = code ? connected_player(runtime.host, call, 1) : std::nullopt;
    if (!player) return fail(call);
    // A fractional or absent amount counts as one.
    const double amount = optional_whole_number(call, 3).value_or(1.0);
    // The default covers only absent or fractional amounts, so 2.5 acts as 1, while 0, -3 and 1001
    // are refused. The test has to come before the cast below.
    if (amount < 1.0 || amount > kMaxGiveAmount) return fail(call);
    return call.results(
        runtime.host.give_player_item(runtime.manifest.name, *player, *code, sign * static_cast<std::int32_t>(amount)));
}

int give_item(Runtime& runtime, LuaCall& call) { return change_items(runtime, call, 1); }
int remove_item(Runtime& runtime, LuaCall& call) { return change_items(runtime, call, -1); }

int spawn_test_item(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    ScriptValueList arguments;
    // A second argument that is not a number counts as absent, and the action then gets an empty
    // argument list instead of an offset of 0.
    if (call.type(2) == LUA_TNUMBER) {
        const double offset = call.number(2);
        if (!std::isfinite(offset) || std::fabs(offset) > kMaxHeightOffset) return fail(call);
        arguments.push_back(ScriptValue::from_double(offset));
    }
    return call.results(runtime.host.run_player_action(runtime.manifest.name, *player, "spawn_test_item", arguments));
}

// The full code of the item a code names: the item row itself, else the first row with the
// code's engine class.
std::optional<std::string> spawn_item_code(const LuaCall& call, int position) {
    // The type is tested first because reading the text would convert a number, and a number must
    // not pass as an item code.
    if (call.type(position) != LUA_TSTRING) return std::nullopt;
    const auto code = item_code(call.text(position), kMaxSpawnCodeBytes);
    if (!code) return std::nullopt;
    // The row's own spelling is returned, so the action receives the table's code and not the
    // script's text.
    if (const auto row = find_item_by_code(*code)) return std::string(row->code);
    const std::u32string_view class_name = resolve_inventory_class_name(*code);
    if (class_name.empty()) return std::nullopt;
    // Several rows may share a class; the first in table order wins, so reordering the table can
    // change which item such a code spawns.
    for (const ItemRow& row : builtin_item_table()) {
        if (row.class_name == class_name) return std::string(row.code);
    }
    // A class that resolves but has no item row cannot be spawned.
    return std::nullopt;
}

std::optional<double> number_at(const LuaCall& call, int position, double limit) {
    if (call.type(position) != LUA_TNUMBER) return std::nullopt;
    const double value = call.number(position);
    // The finite test is needed beside the limit, since a comparison with NaN is false and would
    // let it through.
    if (!std::isfinite(value) || std::fabs(value) > limit) return std::nullopt;
    return value;
}

// x, y, z from `first`, then an optional yaw and an optional boolean placement flag.
bool position_form(const LuaCall& call, int first, ScriptValueList& arguments) {
    // On failure the list may already hold some coordinates, so a caller must drop it, as
    // spawn_item does.
    for (int i = 0; i < 3; ++i) {
        const auto value = number_at(call, first + i, kMaxSpawnCoordinate);
        if (!value) return false;
        arguments.push_back(ScriptValue::from_double(*value));
    }
    // Presence is judged by the argument count, not by type, so an explicit nil for the yaw counts
    // as given and fails.
    const int n = call.count();
    double yaw = 0.0;
    if (n >= first + 3) {
        // The limit is the largest double, so any finite yaw passes.
        const auto given = number_at(call, first + 3, std::numeric_limits<double>::max());
        if (!given) return false;
        yaw = *given;
    }
    bool flag = false;
    if (n >= first + 4) {
        if (call.type(first + 4) != LUA_TBOOLEAN) return false;
        flag = call.truth(first + 4);
    }
    // Yaw and flag are appended even when not given, as 0 and false, so the position form adds
    // exactly five values.
    arguments.push_back(ScriptValue::from_double(yaw));
    arguments.push_back(ScriptValue::from_bool(flag));
    return true;
}

// Two call forms share this function, told apart by the type of the first argument: a number is a
// player id followed by the code, a string is the code itself followed by a position.
int spawn_item(Runtime& runtime, LuaCall& call) {
    const int n = call.count();
    ScriptValueList arguments;
    // Stays 0 in the form without a player; valid ids start at 1, so 0 cannot clash with one.
    std::uint32_t player = 0;
    if (call.type(1) == LUA_TNUMBER) {
        const double id = call.number(1);
        // The id is not rounded here as it is elsewhere: 2.5 fails instead of becoming 3.
        if (!std::isfinite(id) || std::floor(id) != id || id < 1.0 || id > kMaxPlayerId) return fail(call);
        player = static_cast<std::uint32_t>(id);
        // Two arguments are id and code, three add a height offset, five to seven a position. Four
        // would leave a position with only two coordinates, so that count is refused.
        if (n != 2 && n != 3 && (n < 5 || n > 7)) return fail(call);
        if (!runtime.host.is_player_connected(player)) return fail(call);
        const auto code = spawn_item_code(call, 2);
        if (!code) return fail(call);
        arguments.push_back(ScriptValue::from_string(*code));
        if (n == 3) {
            const auto offset = number_at(call, 3, kMaxHeightOffset);
            if (!offset) return fail(call);
            arguments.push_back(ScriptValue::from_double(*offset));
        } else if (n >= 5 && !position_form(call, 3, arguments)) {
            return fail(call);
        }
    } else if (call.type(1) == LUA_TSTRING) {
        // The code and three coordinates make four arguments; yaw and flag bring it to six.
        if (n < 4 || n > 6) return fail(call);
        const auto code = spawn_item_code(call, 1);
        if (!code) return fail(call);
        arguments.push_back(ScriptValue::from_string(*code));
        if (!position_form(call, 2, arguments)) return fail(call);
    } else {
        return fail(call);
    }
    return call.results(runtime.host.run_player_action(runtime.manifest.name, player, "spawn_item", arguments));
}

int complete_world_item_drop(Runtime& runtime, LuaCall& call) {
    const auto player = player_id(call, 1);
    // Rounds halves away from zero: 2.5 becomes 3, while 0.4 becomes 0 and fails the lower bound.
    const auto transaction = call.type(2) == LUA_TNUMBER ? std::optional<double>(std::round(call.number(2)))
                                                         : std::nullopt;
    // The upper bound is 2^63 and is excluded: the largest 64-bit integer has no exact double, and
    // casting 2^63 itself would overflow.
    if (!player || !transaction || !std::isfinite(*transaction) || *transaction < 1.0 ||
        *transaction >= 9223372036854775808.0) {
        return fail(call);
    }
    const ScriptValueList arguments{ScriptValue::from_integer(static_cast<std::int64_t>(*transaction)),
                                    ScriptValue::from_bool(call.truth(3))};
    return call.results(
        runtime.host.run_player_action(runtime.manifest.name, *player, "complete_world_item_drop", arguments));
}

const FunctionRow kFunctions[] = {
    {"getPlayerItemCount", get_item_count},
    {"hasPlayerItem", has_item},
    {"givePlayerItem", give_item},
    {"giveItem", give_item},
    {"removePlayerItem", remove_item},
    {"spawnTestItem", spawn_test_item},
    {"spawnItem", spawn_item},
    {"completeWorldItemDrop", complete_world_item_drop},
};

}  // namespace

void install_player_item_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
