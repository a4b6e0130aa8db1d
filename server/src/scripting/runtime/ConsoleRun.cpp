// A line an operator sends to a running resource: the host, never a script, compiles it (the
// scripts have no `load`), in the resource's own state with its own globals, so the line sees
// and changes what the scripts see. It runs through the same protected call and watchdog as any
// handler, so a line that loops is stopped as a handler would be.
#include <string>

#include <lua.hpp>

#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/PrintText.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"

namespace QELMP::Server {

namespace {

constexpr const char* kChunkName = "=run";
// The most bytes of an answer; a longer one is cut with its full size named.
constexpr std::size_t kRunOutputMaxBytes = 64 * 1024;

// Compiles `return <code>` (an expression), and when that is no expression the code itself (a
// statement); the chunk on the stack, or false with the statement's compile error.
bool compile_line(lua_State* L, const std::string& code, std::string& error) {
    const std::string expression = "return " + code;
    if (luaL_loadbufferx(L, expression.data(), expression.size(), kChunkName, "t") == 0) return true;
    lua_pop(L, 1);
    if (luaL_loadbufferx(L, code.data(), code.size(), kChunkName, "t") == 0) return true;
    std::size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    error = text != nullptr ? std::string(text, length) : std::string("not enough memory");
    lua_pop(L, 1);
    return false;
}

}  // namespace

bool ScriptRuntime::Impl::run_console_line(const std::string& code, std::string& output) {
    if (!running || lua == nullptr || stopping) {
        output = "resource is not running";
        return false;
    }
    const CallName call_name("run", "");
    std::string error;
    const bool done = guarded(call_name, [&] {
        lua_State* L = lua;
        const int top = lua_gettop(L);
        if (!compile_line(L, code, error)) return false;
        const int count = call_on_stack_with_results(0, call_name, error);
        if (count < 0) return false;
        output.clear();
        for (int at = top + 1; at <= top + count; ++at) {
            if (at > top + 1) output += '\t';
            append_print_value_expanded(output, L, at);
        }
        if (count == 0) output = "(no value)";
        if (output.empty()) output = "(empty text)";
        if (output.size() > kRunOutputMaxBytes) {
            const std::size_t size = output.size();
            output.resize(kRunOutputMaxBytes);
            output += "... (" + std::to_string(size) + " bytes)";
        }
        lua_settop(L, top);
        return true;
    });
    if (!done) output = error.empty() ? std::string("the line failed in the resource") : error;
    return done;
}

}  // namespace QELMP::Server
