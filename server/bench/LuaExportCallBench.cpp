// Calls between two resources beside what a script author would do instead: a plain Lua call in
// one state, and a triggerEvent that one handler of the other resource receives. Each iteration
// is one Lua loop of kCallsPerLoop calls in the calling resource, so the figures are per call
// (items per second). The call's cost is the copies of its values both ways, the lookup of the
// exported name and the callee's protected call under its own watchdog; the table benchmarks
// show how the copies grow with the size of the table.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <fstream>
#include <memory>
#include <string>

#include "resources/EventRouter.h"
#include "scripting/runtime/ScriptRuntime.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"
#include "support/TempDir.h"

using namespace QELMP::Server;

namespace {

constexpr int kCallsPerLoop = 1000;

// The resource manager's share of a call and of an event, over the two runtimes.
class LinkHost : public Testing::RecordingScriptHost {
public:
    std::uint32_t get_event_client() override { return 0; }
    bool trigger_event(const std::string& resource, const std::string& event,
                       const ScriptValueList& arguments) override {
        return router->trigger_event(resource, event, arguments);
    }
    bool call_export(const std::string&, const std::string&, const std::string& function,
                     const ScriptValueList& arguments, ScriptValueList& results, std::string& error) override {
        return callee->call_export(function, arguments, results, error);
    }
    EventRouter* router = nullptr;
    ScriptRuntime* callee = nullptr;
};

constexpr const char* kCalleeScript = R"(
function add(a, b) return a + b end
function echo(t) return t end
received = 0
addEventHandler("onBenchAdd", root, function(a, b) received = received + a + b end)
)";

constexpr const char* kCallerScript = R"(
local function add(a, b) return a + b end
function plainLoop(n) local s = 0 for i = 1, n do s = s + add(i, 2) end return s end
function callLoop(n) local s = 0 for i = 1, n do s = s + call("callee", "add", i, 2) end return s end
function exportsLoop(n) local s = 0 for i = 1, n do s = s + exports.callee.add(i, 2) end return s end
function triggerLoop(n) for i = 1, n do triggerEvent("onBenchAdd", root, i, 2) end end
function tableLoop(n, size)
    local t = {}
    for i = 1, size do t[i] = i end
    local last
    for i = 1, n do last = call("callee", "echo", t) end
    return #last
end
)";

ResourceManifest manifest_for(const QELMP::Test::TempDir& folder, const std::string& name, const std::string& script) {
    std::ofstream(folder.file(name + ".lua")) << script;
    ResourceManifest manifest;
    manifest.name = name;
    manifest.folder = folder.path().string();
    manifest.scripts.push_back(ResourceScript{name + ".lua", ScriptKind::server, true});
    return manifest;
}

struct TwoResources {
    TwoResources() : router(runtimes, EventRouterHooks{}) {
        host.router = &router;
        ResourceManifest callee = manifest_for(folder, "callee", kCalleeScript);
        callee.exports = {"add", "echo"};
        runtimes.push_back(
            std::make_unique<ScriptRuntime>(callee, host, nullptr, nullptr, nullptr, ScriptRuntimeLimits{}));
        host.callee = runtimes.back().get();
        caller = std::make_unique<ScriptRuntime::Impl>(manifest_for(folder, "caller", kCallerScript), host, nullptr,
                                                       nullptr, nullptr, ScriptRuntimeLimits{}, nullptr);
        running = runtimes.back()->start() && caller->start();
        if (running) lua_sethook(caller->lua, nullptr, 0, 0);  // the loop itself runs unwatched
    }

    // One loop of the caller's function; false when it failed.
    bool run(const char* function, int size = 0) {
        lua_State* L = caller->lua;
        lua_getglobal(L, function);
        lua_pushinteger(L, kCallsPerLoop);
        lua_pushinteger(L, size);
        if (lua_pcall(L, 2, 0, 0) == 0) return true;
        lua_pop(L, 1);
        return false;
    }

    QELMP::Test::TempDir folder;
    LinkHost host;
    EventRouter::RuntimeList runtimes;  // the callee; the router delivers the events to it
    EventRouter router;
    std::unique_ptr<ScriptRuntime::Impl> caller;
    bool running = false;
};

void run_loops(benchmark::State& state, const char* function, int size = 0) {
    TwoResources resources;
    if (!resources.running || !resources.run(function, size)) {
        state.SkipWithError("the loop did not run");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(resources.run(function, size));
    state.SetItemsProcessed(state.iterations() * kCallsPerLoop);
}

void BM_ExportPlainLuaCall(benchmark::State& state) { run_loops(state, "plainLoop"); }
BENCHMARK(BM_ExportPlainLuaCall);

void BM_ExportTriggerEventToOneHandler(benchmark::State& state) { run_loops(state, "triggerLoop"); }
BENCHMARK(BM_ExportTriggerEventToOneHandler);

void BM_ExportCallTwoNumbersOneResult(benchmark::State& state) { run_loops(state, "callLoop"); }
BENCHMARK(BM_ExportCallTwoNumbersOneResult);

void BM_ExportCallThroughExportsTable(benchmark::State& state) { run_loops(state, "exportsLoop"); }
BENCHMARK(BM_ExportCallThroughExportsTable);

// A table of `size` numbers to the callee and the same back.
void BM_ExportCallTableEachWay(benchmark::State& state) {
    run_loops(state, "tableLoop", static_cast<int>(state.range(0)));
    state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ExportCallTableEachWay)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
