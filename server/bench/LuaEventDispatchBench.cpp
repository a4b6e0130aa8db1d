// One server event dispatched to a resource's one Lua handler (the runtime's whole path: the
// handler lookup, the arguments and event globals, the budget hook and the protected call) beside
// a raw lua_pcall of the same handler function in the same state. The ratio is what the event
// machinery costs on top of the call itself.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <fstream>

#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"
#include "support/TempDir.h"

using namespace QELMP::Server;

namespace {

constexpr const char* kHandlerScript = R"(
calls = 0
function onBenchTick(amount) calls = calls + amount end
addEventHandler("onBenchTick", root, onBenchTick)
)";

struct RunningResource {
    RunningResource() {
        std::ofstream(folder.file("bench.lua")) << kHandlerScript;
        ResourceManifest manifest;
        manifest.name = "bench";
        manifest.folder = folder.path().string();
        manifest.scripts.push_back(ResourceScript{"bench.lua", ScriptKind::server, true});
        runtime = std::make_unique<ScriptRuntime::Impl>(std::move(manifest), host, nullptr, nullptr, nullptr,
                                                        ScriptRuntimeLimits{}, nullptr);
        running = runtime->start();
    }

    QELMP::Test::TempDir folder;
    Testing::RecordingScriptHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
    bool running = false;
};

void BM_LuaEventDispatch(benchmark::State& state) {
    RunningResource resource;
    if (!resource.running) {
        state.SkipWithError("the resource did not start");
        return;
    }
    const ScriptValueList arguments{ScriptValue::from_integer(1)};
    const std::string event = "onBenchTick";
    const std::string source = "server";
    for (auto _ : state) benchmark::DoNotOptimize(resource.runtime->dispatch_event(event, arguments, source));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaEventDispatch);

void BM_LuaRawPcallOfTheSameHandler(benchmark::State& state) {
    RunningResource resource;
    if (!resource.running) {
        state.SkipWithError("the resource did not start");
        return;
    }
    lua_State* L = resource.runtime->lua;
    for (auto _ : state) {
        lua_getglobal(L, "onBenchTick");
        lua_pushinteger(L, 1);
        if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaRawPcallOfTheSameHandler);

}  // namespace
