// The dimension getter and setter of one entity kind. Stricter than the rest of the world
// family: player and NPC ids must be whole Lua numbers (never rounded, never numeric strings),
// monster ids decimal strings, and a dimension a whole number from 0 to 2147483647. A refused
// argument answers false without asking the host.
#include <cstdint>
#include <optional>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/world/WorldLuaConventions.h"
#include "scripting/world/WorldScriptHost.h"

namespace QELMP::Server {

namespace {

using Family = LuaFamily<WorldScriptHost>;

constexpr std::int64_t kMaxScriptDimension = 2147483647;

std::optional<std::uint64_t> entity_id(const LuaCall& call, Dimensions::Kind kind) {
    if (kind != Dimensions::Kind::monster) return call.strict_id(1);
    if (call.type(1) != LUA_TSTRING) return std::nullopt;
    return WorldLua::parse_decimal_u64(call.text(1));
}

// -0 reads as 0.
std::optional<std::uint32_t> dimension_value(const LuaCall& call) {
    const std::optional<std::int64_t> value = call.optional_integer(2);
    if (!value || *value < 0 || *value > kMaxScriptDimension) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

template <Dimensions::Kind kind>
int get_dimension(Family& family, LuaCall& call) {
    const auto id = entity_id(call, kind);
    if (!id) return WorldLua::fail(call);
    const auto dimension = family.host.get_entity_dimension(kind, *id);
    return dimension ? call.results(static_cast<double>(*dimension)) : WorldLua::fail(call);
}

template <Dimensions::Kind kind>
int set_dimension(Family& family, LuaCall& call) {
    const auto id = entity_id(call, kind);
    const auto dimension = dimension_value(call);
    if (!id || !dimension) return WorldLua::fail(call);
    return call.results(family.host.set_entity_dimension(family.manifest.name, kind, *id, *dimension));
}

using Kind = Dimensions::Kind;

const LuaFamilyFunction<WorldScriptHost> kDimensionFunctions[] = {
    {"getPlayerDimension", get_dimension<Kind::player>},   {"setPlayerDimension", set_dimension<Kind::player>},
    {"getNpcDimension", get_dimension<Kind::npc>},         {"setNpcDimension", set_dimension<Kind::npc>},
    {"getMonsterDimension", get_dimension<Kind::monster>}, {"setMonsterDimension", set_dimension<Kind::monster>},
};

}  // namespace

void install_dimension_api(LuaFamilyRuntime& runtime) { bind_family_functions(runtime, kDimensionFunctions); }

}  // namespace QELMP::Server
