// The sandbox's metered pattern functions against the standard library's, on everyday work:
// a key=value scan with gmatch and a gsub over a 64 KiB text. Both run in a plain LuaJIT state
// (interpreter only, as in the sandbox); only the four pattern functions differ.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "scripting/runtime/SandboxLibraries.h"

namespace {

constexpr const char* kWork = R"lua(
local text = string.rep("alpha=1 beta=22 gamma=333 ", 2500)
return function()
  local n = 0
  for k, v in text:gmatch("(%a+)=(%d+)") do n = n + #v end
  local out, count = text:gsub("%d+", "#")
  return n + count + #out
end
)lua";

void run(benchmark::State& state, bool metered) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    if (metered) QELMP::Server::install_metered_string_functions(L);
    luaL_loadstring(L, kWork);
    lua_call(L, 0, 1);
    for (auto _ : state) {
        lua_pushvalue(L, -1);
        lua_call(L, 0, 1);
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    lua_close(L);
}

void BM_PatternsStock(benchmark::State& state) { run(state, false); }
void BM_PatternsMetered(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_PatternsStock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternsMetered)->Unit(benchmark::kMillisecond);
