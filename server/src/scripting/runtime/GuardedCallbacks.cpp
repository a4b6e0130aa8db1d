// The library functions that call back into Lua from C. Each nested call of one of them holds
// a NativeCallbackScope, so a script that recurses through them gets "stack overflow" long
// before the C stack ends. xpcall is the sandbox's own: the standard one runs its message
// handler from inside the error, where a watchdog error raised in the hook leaves hooks off,
// so a handler that loops would run unmetered for ever.
#include <lua.hpp>

#include "scripting/runtime/SandboxLibraries.h"
#include "scripting/runtime/ScriptBudget.h"

namespace QELMP::Server {

namespace {

// The standard C functions being guarded, called directly in the guard's own frame, so their
// errors name the function and the caller's position exactly as before.
lua_CFunction stock_sort = nullptr;
lua_CFunction stock_format = nullptr;

int guarded_sort(lua_State* L) {
    NativeCallbackScope depth(L);
    return stock_sort(L);
}

int guarded_format(lua_State* L) {
    NativeCallbackScope depth(L);
    return stock_format(L);
}

int pushed_failure(lua_State* L) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
}

// xpcall(f, handler, ...): f(...) in protected mode; on an error, handler(error) once the
// error has unwound, so the handler is metered like any other code (no script can look at the
// unwound frames: the debug library is gone). Results as the standard xpcall gives them: true
// and f's results, or false and the handler's first result.
int metered_xpcall(lua_State* L) {
    luaL_checkany(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    NativeCallbackScope depth(L);
    const int count = lua_gettop(L);
    luaL_checkstack(L, count, "too many arguments");
    lua_pushvalue(L, 1);
    for (int position = 3; position <= count; ++position) lua_pushvalue(L, position);
    const int status = lua_pcall(L, count - 2, LUA_MULTRET, 0);
    if (status == 0) {
        lua_pushboolean(L, 1);
        lua_insert(L, count + 1);
        return lua_gettop(L) - count;
    }
    // Running out of memory skips the handler, as in the standard xpcall.
    if (status == LUA_ERRMEM) return pushed_failure(L);
    lua_pushvalue(L, 2);
    lua_insert(L, -2);
    const int handled = lua_pcall(L, 1, 1, 0);
    if (handled == 0 || handled == LUA_ERRMEM) return pushed_failure(L);
    // A handler stopped by the watchdog passes the stop on: the call is over.
    if (watchdog_stop_text() != nullptr) return lua_error(L);
    lua_pop(L, 1);
    lua_pushliteral(L, "error in error handling");
    return pushed_failure(L);
}

// Replaces table[name] by guard and returns the C function it held (null when it held none).
lua_CFunction replace_field(lua_State* L, const char* table, const char* name, lua_CFunction guard) {
    lua_getglobal(L, table);
    lua_CFunction previous = nullptr;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, name);
        previous = lua_tocfunction(L, -1);
        lua_pop(L, 1);
        if (previous != nullptr) {
            lua_pushcfunction(L, guard);
            lua_setfield(L, -2, name);
        }
    }
    lua_pop(L, 1);
    return previous;
}

}  // namespace

void install_guarded_callbacks(lua_State* L) {
    lua_pushcfunction(L, metered_xpcall);
    lua_setglobal(L, "xpcall");
    // The library's functions are the same in every state.
    if (lua_CFunction sort = replace_field(L, "table", "sort", guarded_sort)) stock_sort = sort;
    if (lua_CFunction format = replace_field(L, "string", "format", guarded_format)) stock_format = format;
}

}  // namespace QELMP::Server
