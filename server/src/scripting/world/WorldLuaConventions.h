#pragma once
// What every world function of the scripts shares, defined once for the whole family (time and
// weather, world objects, 3D texts, monsters, NPCs, navigation):
//   1. 64-bit ids (monsters, 3D texts, world objects, blockers) travel as decimal strings and are
//      read back by parse_decimal_u64;
//   2. optional arguments keep their position: a value of the wrong Lua type there is absent and
//      the later arguments are not shifted (LuaCall::optional_integer, optional_number);
//   3. an options table is read field by field: a missing or nil field keeps its default, a field
//      of the wrong Lua type (a string for a number too) or a non-finite number fails the call;
//   4. a yaw sent to the host is reduced by the IEEE remainder of 360 first;
//   5. bad arguments and refusals never raise a Lua error: changes answer false, creations false
//      instead of an id, getters their named fallback.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scripting/binding/LuaFunction.h"
#include "scripting/runtime/LuaFamily.h"

namespace QELMP::Server::WorldLua {

// 1. One to 20 decimal digits, leading zeros allowed, no sign or space; the value must fit in 64
// bits and must not be 0.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// The argument read as text, then the rule above.
std::optional<std::uint64_t> decimal_id(const LuaCall& call, int position);
// The id as scripts see it: plain decimal digits.
std::string id_text(std::uint64_t id);

// A rounded integer argument kept only when it lies in 0..maximum: negative values fail, as in
// an unsigned comparison.
std::optional<std::uint64_t> rounded_within(const LuaCall& call, int position, std::uint64_t maximum);

// An NPC id: the rounded integer argument, kept only from 2^31 to 2^32 - 1.
std::optional<std::uint32_t> npc_id(const LuaCall& call, int position);

// 3. The field `key` of `options` (none: no table given) into `value`, which holds the default.
// False when the field has the wrong type or is not finite.
bool number_option(const std::optional<LuaTable>& options, std::string_view key, double& value);

// The "dimension" option of a spawn: absent or nil keeps `dimension`; otherwise a finite whole
// number 0..2147483647 (-0 is 0). False for anything else.
bool dimension_option(const std::optional<LuaTable>& options, std::uint32_t& dimension);
// The "navigationCollisionMode" option of a spawn: absent or nil keeps `mode`; otherwise exactly
// "builtin", "combined" or "custom". False for anything else.
bool collision_mode_option(const std::optional<LuaTable>& options, std::string& mode);

// A position as the world getters answer it, in script units: the four values at the indices
// 1..4 and under "x", "y", "z" and "yaw".
LuaTable position_table(lua_State* L, double x, double y, double z, double yaw);

// 4. Within -180..180; the quotient rounds to the nearest integer, ties to even.
double reduce_yaw(double yaw);

// 5.
inline int fail(LuaCall& call) { return call.results(false); }

// The row of a function whose first argument is a decimal id: a refused id answers false with
// no host call, an accepted one goes to change.
template <class FamilyHost>
using IdChange = int (*)(LuaFamily<FamilyHost>& family, LuaCall& call, std::uint64_t id);
template <class FamilyHost>
LuaFamilyFunction<FamilyHost> id_change(std::string_view name, IdChange<FamilyHost> change) {
    return {name, [change](LuaFamily<FamilyHost>& family, LuaCall& call) {
                const auto id = decimal_id(call, 1);
                return id ? change(family, call, *id) : fail(call);
            }};
}

}  // namespace QELMP::Server::WorldLua
