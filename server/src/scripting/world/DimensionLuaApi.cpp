// The dimension getter and setter of one entity kind. Stricter than the rest of the world
// family: player and NPC ids must be whole Lua numbers (never rounded, never numeric strings),
// monster ids decimal strings, and a dimension a whole number from 0 to 2147483647. A refused
// argument answers false without asking the host.
#include <cstdint>
#include <optional>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/ScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "scripting/world/WorldLuaConventions.h"

namespace QELMP::Server {

namespace {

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

}  // namespace

void ScriptRuntime::Impl::bind_dimension_accessors(Dimensions::Kind kind, const char* getter, const char* setter) {
    ScriptRuntime::Impl* self = this;
    bind_lua_function(lua, getter, [self, kind](LuaCall& call) {
        const auto id = entity_id(call, kind);
        if (!id) return WorldLua::fail(call);
        const auto dimension = self->host.get_entity_dimension(kind, *id);
        return dimension ? call.results(static_cast<double>(*dimension)) : WorldLua::fail(call);
    });
    bind_lua_function(lua, setter, [self, kind](LuaCall& call) {
        const auto id = entity_id(call, kind);
        const auto dimension = dimension_value(call);
        if (!id || !dimension) return WorldLua::fail(call);
        return call.results(self->host.set_entity_dimension(self->manifest.name, kind, *id, *dimension));
    });
}

}  // namespace QELMP::Server
