#pragma once
// What the sandbox's own native library functions need of the watchdog and of the C stack:
// native work charged to the running call's budget, and a bound on how deeply library
// functions that call back into Lua may nest.
#include <cstdint>

struct lua_State;

namespace QELMP::Server {

// Adds `steps` of native work (pattern matching, say) to the running call's instruction count
// and looks at its deadline. Returns the watchdog's error text once the call has spent its
// budget or time; from then on every further Lua instruction of the call raises it again, as
// when the hook stops a loop. Null while the call may go on, and always outside a call into a
// runtime (nothing is counted there).
const char* charge_native_work(std::uint64_t steps);

// The watchdog's error text when the running call has already been stopped, else null.
const char* watchdog_stop_text();

// Most library calls that call back into Lua (gsub with a function or table, sort with a
// comparator, xpcall's handler, format's __tostring) nested on this thread at once.
inline constexpr int kMaxNativeCallbackDepth = 200;

// Held by a library function for the time it calls back into Lua. Constructing one past the
// depth limit raises the Lua error "stack overflow" in L instead, long before the C stack ends.
class NativeCallbackScope {
public:
    explicit NativeCallbackScope(lua_State* L);
    ~NativeCallbackScope();
    NativeCallbackScope(const NativeCallbackScope&) = delete;
    NativeCallbackScope& operator=(const NativeCallbackScope&) = delete;
};

}  // namespace QELMP::Server
