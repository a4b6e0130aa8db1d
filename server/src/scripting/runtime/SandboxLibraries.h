#pragma once
// The sandbox's own versions of the standard library functions that would otherwise escape the
// watchdog or the C stack: the pattern functions of `string`, metered step by step, and the
// functions that call back into Lua from C, bounded in how deeply they nest.
struct lua_State;

namespace QELMP::Server {

// Replaces string.find, string.match, string.gmatch and string.gsub; needs the string
// library open.
void install_metered_string_functions(lua_State* L);
// Replaces xpcall (its handler runs after the failed call has unwound, under the watchdog) and
// puts the nesting bound around table.sort and string.format; needs the base, table and
// string libraries open.
void install_guarded_callbacks(lua_State* L);

}  // namespace QELMP::Server
