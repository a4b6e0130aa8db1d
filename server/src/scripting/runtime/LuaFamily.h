#pragma once
// What a family of Lua functions sees of the resource's runtime, and the one way it binds its
// functions: a table of rows, each a global's name and its body, bound in row order. A body
// gets its family's view (the family's part of the script host, the resource's manifest and
// Lua state, the runtime's permission check) and the call. The runtime's own state stays
// private to the runtime (ScriptRuntimeImpl.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scripting/binding/LuaFunction.h"
#include "scripting/binding/LuaState.h"
#include "scripting/runtime/ResourceManifest.h"

struct lua_State;

namespace QELMP::Server {

class ScriptHost;

// The family's part of the host. Defined for every family part in ScriptHostFamilies.cpp, the
// one file that sees them all.
template <class FamilyHost>
FamilyHost& family_host(ScriptHost& host);

// The runtime as the families see it; the runtime's private state derives from it.
class LuaFamilyRuntime {
public:
    LuaFamilyRuntime(ResourceManifest manifest_, ScriptHost& host)
        : manifest(std::move(manifest_)), script_host(host) {}
    virtual ~LuaFamilyRuntime() = default;
    LuaFamilyRuntime(const LuaFamilyRuntime&) = delete;
    LuaFamilyRuntime& operator=(const LuaFamilyRuntime&) = delete;

    // Whether this resource holds "function.<function>"; a refusal writes one log line per
    // function for the resource's whole run.
    virtual bool permits(std::string_view function) = 0;
    // The events the resource declared and the handlers it attached, which the runtime keeps
    // and delivers. declare_event is true when the name is new; for_clients also opens it to
    // clients. A handler is removed by identity; true when one was.
    virtual bool declare_event(const std::string& name, bool for_clients) = 0;
    virtual void add_event_handler(const std::string& name, LuaRef handler) = 0;
    virtual bool remove_event_handler(const std::string& name, const LuaRef& handler) = 0;

    ResourceManifest manifest;
    ScriptHost& script_host;
    lua_State* lua = nullptr;
    // The players this resource left a camera, a chapter screen or an area notification on:
    // undone for them when it stops.
    std::set<std::uint32_t> camera_players;
    std::set<std::uint32_t> chapter_players;
    std::set<std::uint32_t> area_players;
    // The views the bound functions hold; kept until the Lua state is closed.
    std::vector<std::shared_ptr<const void>> family_views;
};

// What one family's functions work with.
template <class FamilyHost>
struct LuaFamily {
    FamilyHost& host;
    const ResourceManifest& manifest;
    lua_State* lua;
    LuaFamilyRuntime& runtime;

    bool permits(std::string_view function) const { return runtime.permits(function); }
    // Another family's part of the host, for a function that needs it too.
    template <class OtherHost>
    OtherHost& host_of() const {
        return family_host<OtherHost>(runtime.script_host);
    }
};

// A body: a function of the family, or a lambda that carries what one global of several
// sharing a body tells apart (its operation, its key).
template <class FamilyHost>
using LuaFamilyBody = std::function<int(LuaFamily<FamilyHost>& family, LuaCall& call)>;

// One global of a family: its name, its body and, when it has one, the alias that holds the same
// function value.
template <class FamilyHost>
struct LuaFamilyFunction {
    std::string_view name;
    LuaFamilyBody<FamilyHost> body;
    std::string_view alias{};
};

// The family's view and its bodies, kept by the runtime while the Lua state lives.
template <class FamilyHost>
struct BoundLuaFamily {
    LuaFamily<FamilyHost> family;
    std::vector<LuaFamilyBody<FamilyHost>> bodies;
};

// Binds the rows as globals of the runtime's Lua state, in row order; a later row of a name
// replaces the earlier one. Throws LuaError when the state's memory limit refuses them.
template <class FamilyHost>
void bind_family_functions(LuaFamilyRuntime& runtime, std::span<const LuaFamilyFunction<FamilyHost>> rows) {
    auto bound = std::make_shared<BoundLuaFamily<FamilyHost>>(BoundLuaFamily<FamilyHost>{
        {family_host<FamilyHost>(runtime.script_host), runtime.manifest, runtime.lua, runtime}, {}});
    bound->bodies.reserve(rows.size());
    for (const LuaFamilyFunction<FamilyHost>& row : rows) bound->bodies.push_back(row.body);
    runtime.family_views.push_back(bound);
    LuaFamily<FamilyHost>* family = &bound->family;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto closure = [family, body = &bound->bodies[i]](LuaCall& call) { return (*body)(*family, call); };
        if (!rows[i].alias.empty()) {
            bind_lua_function(runtime.lua, {rows[i].name, rows[i].alias}, closure);
        } else {
            bind_lua_function(runtime.lua, rows[i].name, closure);
        }
    }
}
template <class FamilyHost, std::size_t Count>
void bind_family_functions(LuaFamilyRuntime& runtime, const LuaFamilyFunction<FamilyHost> (&rows)[Count]) {
    bind_family_functions(runtime, std::span<const LuaFamilyFunction<FamilyHost>>(rows));
}
template <class FamilyHost>
void bind_family_functions(LuaFamilyRuntime& runtime, const std::vector<LuaFamilyFunction<FamilyHost>>& rows) {
    bind_family_functions(runtime, std::span<const LuaFamilyFunction<FamilyHost>>(rows));
}

}  // namespace QELMP::Server
