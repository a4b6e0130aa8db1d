#pragma once
// A runtime's private state made directly, with small limits, so tests can call into its Lua
// state through the protected call; and a scratch resource folder for start tests.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/ResourceManifest.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"

namespace QELMP::Server::Testing {

inline bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Small enough that a runaway loop is stopped in milliseconds.
inline ScriptRuntimeLimits test_limits() {
    ScriptRuntimeLimits limits;
    limits.memory_limit_bytes = 16ull * 1024 * 1024;
    limits.instruction_limit = 200000;
    limits.timeout_ms = 2000;
    limits.hook_interval = 1000;
    return limits;
}

inline ResourceManifest test_manifest(const std::string& name = "testres", const std::string& folder = "/nonexistent") {
    ResourceManifest manifest;
    manifest.name = name;
    manifest.folder = folder;
    return manifest;
}

// Compiles `code` and runs it through the runtime's protected call; false when either failed (a
// compile error is a test failure, a runtime error goes to the runtime's log).
inline bool run_lua(ScriptRuntime::Impl& runtime, const std::string& code, const char* label = "test") {
    if (luaL_loadbuffer(runtime.lua, code.data(), code.size(), "=test") != 0) {
        ADD_FAILURE() << "compile error: " << lua_tostring(runtime.lua, -1);
        lua_pop(runtime.lua, 1);
        return false;
    }
    LuaRef chunk = LuaRef::from_stack(runtime.lua, -1);
    lua_pop(runtime.lua, 1);
    return runtime.protected_call(chunk, {}, label);
}

// The global as text: strings and numbers in Lua's form, booleans, "nil", or the type name of
// anything else.
inline std::string lua_global_text(lua_State* L, const char* name) {
    lua_getglobal(L, name);
    std::string out;
    switch (lua_type(L, -1)) {
        case LUA_TNIL: out = "nil"; break;
        case LUA_TBOOLEAN: out = lua_toboolean(L, -1) ? "true" : "false"; break;
        case LUA_TNUMBER:
        case LUA_TSTRING: out = lua_tostring(L, -1); break;
        default: out = luaL_typename(L, -1);
    }
    lua_pop(L, 1);
    return out;
}

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelmp-runtime-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string folder() const { return path_.string(); }
    void write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories((path_ / name).parent_path());
        std::ofstream out(path_ / name, std::ios::binary);
        out << bytes;
    }

private:
    std::filesystem::path path_;
};

// A runtime state with its Lua state made, and helpers to run code in it.
class RuntimeStateTest : public ::testing::Test {
protected:
    void SetUp() override { make_runtime(test_limits()); }

    void make_runtime(ScriptRuntimeLimits limits) {
        runtime.reset();
        runtime =
            std::make_unique<ScriptRuntime::Impl>(test_manifest(), host, nullptr, nullptr, nullptr, limits, nullptr);
        ASSERT_TRUE(runtime->create_lua_state());
    }

    lua_State* L() const { return runtime->lua; }

    // The chunk compiled in the runtime's state (outside the sandbox's loaders).
    LuaRef compile(const std::string& code, const char* name = "=test") {
        if (luaL_loadbuffer(L(), code.data(), code.size(), name) != 0) {
            std::string error = lua_tostring(L(), -1);
            lua_pop(L(), 1);
            ADD_FAILURE() << "compile error: " << error;
            return {};
        }
        LuaRef chunk = LuaRef::from_stack(L(), -1);
        lua_pop(L(), 1);
        return chunk;
    }

    bool call(const std::string& code, const std::string& call_name = "event test") {
        return runtime->protected_call(compile(code), {}, call_name);
    }

    // A global's value rendered as text ("nil" for nil, the type name for objects).
    std::string global(const char* name) {
        lua_getglobal(L(), name);
        std::string out;
        switch (lua_type(L(), -1)) {
            case LUA_TNIL: out = "nil"; break;
            case LUA_TBOOLEAN: out = lua_toboolean(L(), -1) ? "true" : "false"; break;
            case LUA_TNUMBER:
            case LUA_TSTRING: out = lua_tostring(L(), -1); break;
            default: out = luaL_typename(L(), -1);
        }
        lua_pop(L(), 1);
        return out;
    }

    std::string last_error() const {
        const auto errors = host.messages("error");
        return errors.empty() ? std::string() : errors.back();
    }

    RecordingScriptHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

}  // namespace QELMP::Server::Testing
