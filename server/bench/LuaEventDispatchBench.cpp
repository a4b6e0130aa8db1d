// Server events dispatched into resources' Lua handlers beside raw lua_pcall calls of the same
// handler functions in the same states. The dispatch is the runtime's whole path (the handler
// lookup, the arguments, the event globals, the budget hook and the protected call), measured
// once on one runtime and once the way the server raises its events: through the event router
// over every running resource. The ratio of a dispatch to its raw calls is what the event
// machinery costs on top of the calls themselves.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "resources/EventRouter.h"
#include "scripting/runtime/ScriptRuntime.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"
#include "support/TempDir.h"

using namespace QELMP::Server;

namespace {

// The recording host, without the record of every event client lookup (which would grow
// without end over millions of events); the client comes from the router as in the server.
class BenchHost : public Testing::RecordingScriptHost {
public:
    std::uint32_t get_event_client() override { return router != nullptr ? router->get_event_client() : 0; }
    EventRouter* router = nullptr;
};

constexpr const char* kTickScript = R"(
calls = 0
function onBenchTick(amount) calls = calls + amount end
addEventHandler("onBenchTick", root, onBenchTick)
)";

// `handlers` handlers of one movement-like event, each its own function, also listed in the
// global `moveHandlers` for the raw calls.
std::string movement_script(int handlers) {
    return "moves = 0\nmoveHandlers = {}\nfor i = 1, " + std::to_string(handlers) +
           " do\n"
           "  local handler = function(player, x, y, z) moves = moves + x end\n"
           "  moveHandlers[i] = handler\n"
           "  addEventHandler(\"onBenchMove\", root, handler)\n"
           "end\n"
           "addEvent(\"onBenchClientMove\", true)\n"
           "for i = 1, #moveHandlers do addEventHandler(\"onBenchClientMove\", root, moveHandlers[i]) end\n";
}

ResourceManifest manifest_for(const QELMP::Test::TempDir& folder, const std::string& name, const std::string& script) {
    std::ofstream(folder.file(name + ".lua")) << script;
    ResourceManifest manifest;
    manifest.name = name;
    manifest.folder = folder.path().string();
    manifest.scripts.push_back(ResourceScript{name + ".lua", ScriptKind::server, true});
    return manifest;
}

struct RunningResource {
    explicit RunningResource(const std::string& script = kTickScript) {
        runtime = std::make_unique<ScriptRuntime::Impl>(manifest_for(folder, "bench", script), host, nullptr, nullptr,
                                                        nullptr, ScriptRuntimeLimits{}, nullptr);
        running = runtime->start();
    }

    QELMP::Test::TempDir folder;
    BenchHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
    bool running = false;
};

// Resources started in order behind one router, as the resource manager keeps them.
struct RunningServer {
    RunningServer(int resources, int handlers) : router(runtimes, EventRouterHooks{}) {
        host.router = &router;
        for (int i = 0; i < resources; ++i) {
            const std::string name = "bench" + std::to_string(i);
            runtimes.push_back(std::make_unique<ScriptRuntime>(manifest_for(folder, name, movement_script(handlers)),
                                                               host, nullptr, nullptr, nullptr, ScriptRuntimeLimits{}));
            if (!runtimes.back()->start()) running = false;
        }
    }

    QELMP::Test::TempDir folder;
    BenchHost host;
    EventRouter::RuntimeList runtimes;
    EventRouter router;
    bool running = true;
};

const ScriptValueList kMove{ScriptValue::from_integer(7), ScriptValue::from_double(1.5),
                            ScriptValue::from_double(-2.25), ScriptValue::from_double(30.0)};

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
    // The watchdog stays armed on a state between calls; the raw call runs without it.
    lua_sethook(L, nullptr, 0, 0);
    for (auto _ : state) {
        lua_getglobal(L, "onBenchTick");
        lua_pushinteger(L, 1);
        if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaRawPcallOfTheSameHandler);

// The raw call with the budget hook armed as a dispatch arms it: every VM instruction then
// passes the hook's count, which no dispatch can avoid while the budget holds.
void BM_LuaRawPcallUnderTheBudgetHook(benchmark::State& state) {
    RunningResource resource;
    if (!resource.running) {
        state.SkipWithError("the resource did not start");
        return;
    }
    lua_State* L = resource.runtime->lua;
    lua_sethook(
        L, [](lua_State*, lua_Debug*) {}, LUA_MASKCOUNT, static_cast<int>(ScriptRuntimeLimits{}.hook_interval));
    for (auto _ : state) {
        lua_getglobal(L, "onBenchTick");
        lua_pushinteger(L, 1);
        if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);
    }
    lua_sethook(L, nullptr, 0, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaRawPcallUnderTheBudgetHook);

// A movement-like server event raised through the router: args {resources, handlers each}.
void BM_LuaServerEventThroughRouter(benchmark::State& state) {
    RunningServer server(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (!server.running) {
        state.SkipWithError("a resource did not start");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(server.router.trigger_server_event("onBenchMove", kMove));
    state.SetItemsProcessed(state.iterations());
    state.counters["handlers"] = static_cast<double>(state.range(0) * state.range(1));
}
BENCHMARK(BM_LuaServerEventThroughRouter)->Args({1, 1})->Args({1, 4})->Args({4, 1});

// A client event of one player through the router: its handlers see the player as source.
void BM_LuaClientEventThroughRouter(benchmark::State& state) {
    RunningServer server(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (!server.running) {
        state.SkipWithError("a resource did not start");
        return;
    }
    const ScriptValueList arguments(kMove.begin() + 1, kMove.end());
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.router.dispatch_client_event(7, "bench0", "onBenchClientMove", arguments));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaClientEventThroughRouter)->Args({1, 1});

// The raw calls of the same handlers with the same arguments, in states made from the same
// script, one per resource.
void BM_LuaRawPcallsOfTheSameHandlers(benchmark::State& state) {
    struct Handler {
        lua_State* L;
        int ref;
    };
    std::vector<Handler> handlers;
    std::vector<std::unique_ptr<RunningResource>> resources;
    for (int r = 0; r < state.range(0); ++r) {
        resources.push_back(std::make_unique<RunningResource>(movement_script(static_cast<int>(state.range(1)))));
        if (!resources.back()->running) {
            state.SkipWithError("a resource did not start");
            return;
        }
        lua_State* L = resources.back()->runtime->lua;
        lua_sethook(L, nullptr, 0, 0);
        lua_getglobal(L, "moveHandlers");
        for (int h = 1; h <= state.range(1); ++h) {
            lua_rawgeti(L, -1, h);
            handlers.push_back(Handler{L, luaL_ref(L, LUA_REGISTRYINDEX)});
        }
        lua_pop(L, 1);
    }
    for (auto _ : state) {
        for (const Handler& handler : handlers) {
            lua_rawgeti(handler.L, LUA_REGISTRYINDEX, handler.ref);
            lua_pushnumber(handler.L, 7);
            lua_pushnumber(handler.L, 1.5);
            lua_pushnumber(handler.L, -2.25);
            lua_pushnumber(handler.L, 30.0);
            if (lua_pcall(handler.L, 4, 0, 0) != 0) lua_pop(handler.L, 1);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["handlers"] = static_cast<double>(handlers.size());
}
BENCHMARK(BM_LuaRawPcallsOfTheSameHandlers)->Args({1, 1})->Args({1, 4})->Args({4, 1});

}  // namespace
