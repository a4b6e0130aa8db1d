/*
 * Loads the manifest, then reads each script not marked client and compiles it in one throwaway
 * Lua state, stopping at the first failure. `error` is written only when the result is false.
 */
#include "scripting/runtime/ScriptCompileCheck.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <lua.hpp>

#include "scripting/runtime/ResourceManifest.h"

namespace QELMP::Server {

bool check_resource_compiles(const std::string& name, const std::string& folder, std::string& error) {
    ResourceManifest manifest;
    try {
        manifest = load_resource_manifest(name, folder);
    } catch (const std::exception& refusal) {
        error = std::string("scripts.xml: ") + refusal.what();
        return false;
    }
    // Owns the state, so every return below closes it.
    const std::unique_ptr<lua_State, void (*)(lua_State*)> scratch(luaL_newstate(), lua_close);
    if (!scratch) {
        error = "not enough memory to compile";
        return false;
    }
    lua_State* L = scratch.get();
    for (const ResourceScript& script : manifest.scripts) {
        if (script.kind == ScriptKind::client) continue;
        std::ifstream in(std::filesystem::path(manifest.folder) / script.src, std::ios::binary);
        if (!in) {
            error = script.src + ": cannot be read";
            return false;
        }
        const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string chunk = "@" + script.src;
        // Mode "t" accepts source text only and refuses precompiled chunks.
        if (luaL_loadbufferx(L, code.data(), code.size(), chunk.c_str(), "t") != 0) {
            const char* text = lua_tostring(L, -1);
            error = text != nullptr ? text : "not enough memory to compile";
            return false;
        }
        // Drops the compiled function uncalled, so the stack stays level however many scripts
        // there are.
        lua_pop(L, 1);
    }
    return true;
}

}  // namespace QELMP::Server
