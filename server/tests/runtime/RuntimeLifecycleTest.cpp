// A runtime's start, stop and release: running the scripts from their files, the refusals of
// the loader, the undo actions for players, and the service registrations.
#include "RuntimeTestSupport.h"

#include "services/database/DatabaseService.h"
#include "services/passwords/PasswordService.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server::Testing {
namespace {

// Tests here make their own runtime instead of taking a ready one from the fixture, because start,
// stop and release are themselves under test. A test writes scripts into the scratch folder,
// builds a manifest pointing at it, runs the lifecycle step and then reads what the recording host
// logged or was asked to do. Folder and host are fixture members, so they outlive the runtimes,
// which are locals of the test bodies.
class RuntimeLifecycleTest : public ::testing::Test {
protected:
    // The name "lifecycle" comes back as the resource of logged errors. Scripts run in the order
    // given here, and their paths are relative to the scratch folder.
    ResourceManifest manifest_with(std::vector<ResourceScript> scripts) {
        ResourceManifest manifest = test_manifest("lifecycle", folder.folder());
        manifest.scripts = std::move(scripts);
        return manifest;
    }
    static ResourceScript server(const std::string& src) { return ResourceScript{src, ScriptKind::server, true}; }

    // Precompiled bytecode of a small chunk, as LuaJIT writes it.
    static std::string bytecode() {
        // A plain state apart from any runtime; the bytes are copied out before it is closed, so
        // the result doesn't depend on it.
        lua_State* L = luaL_newstate();
        luaL_loadstring(L, "ran_binary = true");
        std::string out;
        lua_dump(
            L,
            [](lua_State*, const void* p, std::size_t n, void* ud) {
                // lua_dump may hand over the chunk in several pieces, so each is appended. The
                // explicit length matters because bytecode can contain zero bytes. Returning 0
                // lets the dump go on.
                static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
                return 0;
            },
            &out);
        lua_close(L);
        return out;
    }

    ScratchFolder folder;
    RecordingScriptHost host;
};

TEST_F(RuntimeLifecycleTest, RunsServerAndSharedScriptsInManifestOrder) {
    folder.write("a.lua", "order = 'a'");
    // Loading this would be a syntax error, so a successful start with an empty log shows that
    // client scripts are skipped.
    folder.write("client.lua", "this is not Lua at all");
    folder.write("sub/b.lua", "order = order .. 'b'");
    // Both the byte-order mark and the # line have to be skipped before the text is compiled.
    // Concatenating to a nil `order` raises an error, so the start fails if this script or
    // sub/b.lua runs before a.lua. The 4096-byte string gives the memory check below its lower
    // bound.
    folder.write("c.lua", "\xEF\xBB\xBF#!/usr/bin/env lua\norder = order .. 'c' memory_probe = string.rep('y', 4096)");
    ScriptRuntime runtime(manifest_with({server("a.lua"), ResourceScript{"client.lua", ScriptKind::client, true},
                                         ResourceScript{"sub/b.lua", ScriptKind::shared, true}, server("c.lua")}),
                          host, nullptr, nullptr, nullptr, test_limits());
    EXPECT_FALSE(runtime.is_running());
    EXPECT_EQ(runtime.memory_in_use(), 0u);
    ASSERT_TRUE(runtime.start()) << (host.log.empty() ? "" : host.log.back().message);
    EXPECT_TRUE(runtime.is_running());
    EXPECT_EQ(runtime.resource_name(), "lifecycle");
    // The client script stays listed in the manifest although it is not run.
    EXPECT_EQ(runtime.manifest().scripts.size(), 4u);
    EXPECT_GT(runtime.memory_in_use(), 4096u);
    EXPECT_TRUE(host.log.empty());
    // A second start changes nothing.
    EXPECT_TRUE(runtime.start());

    runtime.stop();
    EXPECT_FALSE(runtime.is_running());
    EXPECT_EQ(runtime.memory_in_use(), 0u);
    runtime.stop();  // a second stop does nothing
    EXPECT_TRUE(host.log.empty());
}

// ui.lua is never written to the folder: the start succeeds because a client script's file is not
// needed. The Lua state is made all the same, hence the memory in use.
TEST_F(RuntimeLifecycleTest, ManifestOfClientScriptsStartsAnEmptyState) {
    ScriptRuntime runtime(manifest_with({ResourceScript{"ui.lua", ScriptKind::client, true}}), host, nullptr, nullptr,
                          nullptr, test_limits());
    EXPECT_TRUE(runtime.start());
    EXPECT_GT(runtime.memory_in_use(), 0u);
    EXPECT_TRUE(host.log.empty());
}

TEST_F(RuntimeLifecycleTest, ScriptsThatCannotBeLoadedStopTheStart) {
    const std::string binary = bytecode();
    // Escape is the first byte of a precompiled chunk's signature. Without it the refusal cases
    // below would be testing ordinary text.
    ASSERT_EQ(binary[0], '\x1b');
    struct LoadCase {
        const char* what;
        std::string bytes;    // written as bad.lua; empty: no file at all
        std::string message;  // the logged message, or its start when `prefix_only`
        bool prefix_only;
    };
    // The same refusal is expected in four cases. Looking only at the file's first byte would miss
    // three of them, where a byte-order mark or # line comes before the signature.
    const std::string refusal = "bad.lua: attempt to load a binary chunk (mode is 't')";
    const LoadCase cases[] = {
        {"missing file", "", "bad.lua: cannot open " + folder.folder() + "/bad.lua", true},
        {"precompiled chunk", binary, refusal, false},
        {"precompiled chunk after a byte-order mark", "\xEF\xBB\xBF" + binary, refusal, false},
        {"precompiled chunk after a # line", "#!/bin/lua\n" + binary, refusal, false},
        {"precompiled chunk after a # line ending in CR LF", "# x\r\n" + binary, refusal, false},
        {"syntax error", "x = = 1", "bad.lua: " + folder.folder() + "/bad.lua:1: unexpected symbol near '='", false},
        {"error in top-level code", "local t = nil\nt.x = 1",
         "bad.lua: " + folder.folder() + "/bad.lua:2: attempt to index local 't' (a nil value)", false},
    };
    for (const LoadCase& c : cases) {
        // The folder is shared by all cases, so the previous bad.lua must go, or the missing-file
        // case would find one. Removing a file that isn't there is no error.
        std::filesystem::remove(folder.folder() + "/bad.lua");
        if (!c.bytes.empty()) folder.write("bad.lua", c.bytes);
        folder.write("first.lua", "first_ran = true");
        // If this ran, it would add a second log entry and break the count of one below.
        folder.write("after.lua", "error('must not run')");
        host.log.clear();
        ScriptRuntime runtime(manifest_with({server("first.lua"), server("bad.lua"), server("after.lua")}), host,
                              nullptr, nullptr, nullptr, test_limits());
        EXPECT_FALSE(runtime.start()) << c.what;
        EXPECT_FALSE(runtime.is_running()) << c.what;
        EXPECT_EQ(runtime.memory_in_use(), 0u) << c.what;
        ASSERT_EQ(host.log.size(), 1u) << c.what;  // the scripts after it were not loaded
        EXPECT_EQ(host.log[0].level, "error");
        EXPECT_EQ(host.log[0].resource, "lifecycle");
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with the expected text; whatever follows the path is left open.
        if (c.prefix_only) EXPECT_EQ(host.log[0].message.rfind(c.message, 0), 0u) << host.log[0].message;
        else EXPECT_EQ(host.log[0].message, c.message) << c.what;
    }
}

// Top-level code runs under the same instruction limit as later calls, 200000 here, with the
// script's name standing where a call name would.
TEST_F(RuntimeLifecycleTest, RunawayTopLevelCodeFailsTheStart) {
    folder.write("loop.lua", "while true do end");
    ScriptRuntime runtime(manifest_with({server("loop.lua")}), host, nullptr, nullptr, nullptr, test_limits());
    EXPECT_FALSE(runtime.start());
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0].message, "loop.lua: script instruction limit exceeded");
}

TEST_F(RuntimeLifecycleTest, ReleaseTakesBackWhatPlayersWereShownAndDropsEverything) {
    // The Impl is made directly so that its containers can be filled by hand; start() isn't
    // called, so no script files are needed.
    ScriptRuntime::Impl runtime(test_manifest("shows"), host, nullptr, nullptr, nullptr, test_limits(), nullptr);
    ASSERT_TRUE(runtime.create_lua_state());
    // Player 2 is in two of the sets and must get an undo for each: two areas, one chapter and one
    // camera make the four actions expected below.
    runtime.area_players = {5, 2};
    runtime.chapter_players = {3};
    runtime.camera_players = {2};
    host.throw_from_player_action = true;  // every undo fails; the next player is still served

    lua_newtable(runtime.lua);
    // The reference keeps the table alive after the pop. The same table then goes into handlers,
    // timers and pending callbacks, so release has to let go of it everywhere.
    LuaRef table = LuaRef::from_stack(runtime.lua, -1);
    lua_pop(runtime.lua, 1);
    runtime.event_handlers["onThing"].push_back(EventHandler{table, table.pointer()});
    runtime.command_handlers["greet"] = table;
    runtime.timers.add(ScriptTimer{1, 0, 10, 0, true, table, {table}});
    runtime.pending_database_callbacks.insert(4, PendingDatabaseCallback{table, {table}});
    runtime.pending_password_callbacks[5] = PendingPasswordCallback{1, table};
    runtime.pending_remote_callbacks[6] = PendingRemoteRequestCallback{table, {}};
    runtime.exec_queries.insert(7);
    runtime.declared_events.insert("onThing");
    runtime.client_events.insert("onThing");

    runtime.release();
    ASSERT_EQ(host.actions.size(), 4u);
    // Areas come first, then chapters, then cameras; within the areas player 2 precedes 5,
    // although they were listed as 5, 2.
    const std::pair<std::uint32_t, const char*> expected[] = {
        {2, "area_hide"}, {5, "area_hide"}, {3, "chapter_hide"}, {2, "camera_reset"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(host.actions[i].player, expected[i].first) << i;
        EXPECT_EQ(host.actions[i].action, expected[i].second) << i;
        EXPECT_EQ(host.actions[i].resource, "shows");
        EXPECT_EQ(host.actions[i].argument_count, 0u);
    }
    EXPECT_TRUE(runtime.area_players.empty() && runtime.chapter_players.empty() && runtime.camera_players.empty());
    EXPECT_TRUE(runtime.event_handlers.empty() && runtime.command_handlers.empty() && runtime.timers.empty());
    EXPECT_TRUE(runtime.pending_database_callbacks.empty() && runtime.pending_password_callbacks.empty() &&
                runtime.pending_remote_callbacks.empty() && runtime.exec_queries.empty());
    EXPECT_TRUE(runtime.declared_events.empty() && runtime.client_events.empty());
    // This local handle is still in scope, yet release must empty it too, since its Lua state is
    // closed by then.
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(runtime.lua, nullptr);
    // The count returns to zero only when every allocation charged to the runtime has been freed.
    EXPECT_EQ(runtime.memory.in_use, 0u);

    // Released again: nothing left to do.
    runtime.release();
    EXPECT_EQ(host.actions.size(), 4u);
}

TEST_F(RuntimeLifecycleTest, OwnerIdsAreTakenAtStartAndGivenBackAtRelease) {
    // The services are declared before the runtimes and so destroyed after them, which lets a
    // runtime still give back its ids when it goes away.
    DatabaseService database{DatabaseServiceConfig{}};
    PasswordService passwords{SecurityConfig{}};  // not running: refuses owners
    TtsServiceConfig tts_config;
    tts_config.enabled = true;
    TtsService tts{tts_config};
    folder.write("main.lua", "ok = true");
    folder.write("broken.lua", "error('broken')");

    ScriptRuntime::Impl runtime(manifest_with({server("main.lua")}), host, &database, &passwords, nullptr,
                                test_limits(), &tts);
    ASSERT_TRUE(runtime.start());
    EXPECT_NE(runtime.database_owner, 0u);
    // An id of 0 means no owner. The password service refuses one, while the remote request id
    // stays 0 because a null service was passed.
    EXPECT_EQ(runtime.password_owner, 0u);  // refused; the start goes on
    EXPECT_EQ(runtime.remote_request_owner, 0u);
    EXPECT_NE(runtime.tts_owner, 0u);
    runtime.stop();
    EXPECT_EQ(runtime.database_owner, 0u);
    EXPECT_EQ(runtime.tts_owner, 0u);

    // A failed start gives back what it registered.
    ScriptRuntime::Impl failing(manifest_with({server("broken.lua")}), host, &database, &passwords, nullptr,
                                test_limits(), &tts);
    EXPECT_FALSE(failing.start());
    EXPECT_EQ(failing.database_owner, 0u);
    EXPECT_EQ(failing.tts_owner, 0u);
    // The failed start has already released everything, without a call to stop().
    EXPECT_EQ(failing.lua, nullptr);

    // Disabled database support refuses owners too.
    DatabaseServiceConfig off;
    off.enabled = false;
    DatabaseService disabled{off};
    EXPECT_EQ(disabled.register_owner("lifecycle"), 0u);
}

TEST(ScriptRuntimeLimitsTest, ComeFromTheLuaSection) {
    LuaConfig lua;
    // The four values all differ, so a limit copied from the wrong field would show.
    lua.memoryLimitBytes = 4ull * 1048576;
    lua.instructionLimit = 123456;
    lua.timeoutMs = 250;
    lua.hookInstructionInterval = 500;
    const ScriptRuntimeLimits limits = script_runtime_limits(lua);
    EXPECT_EQ(limits.memory_limit_bytes, 4ull * 1048576);
    EXPECT_EQ(limits.instruction_limit, 123456u);
    EXPECT_EQ(limits.timeout_ms, 250u);
    EXPECT_EQ(limits.hook_interval, 500u);
    // The defaults agree with the configuration's.
    const ScriptRuntimeLimits defaults = script_runtime_limits(LuaConfig{});
    // The defaults are written down in both structures; changing one without the other fails here.
    EXPECT_EQ(defaults.memory_limit_bytes, ScriptRuntimeLimits{}.memory_limit_bytes);
    EXPECT_EQ(defaults.instruction_limit, ScriptRuntimeLimits{}.instruction_limit);
    EXPECT_EQ(defaults.timeout_ms, ScriptRuntimeLimits{}.timeout_ms);
    EXPECT_EQ(defaults.hook_interval, ScriptRuntimeLimits{}.hook_interval);
}

}  // namespace
}  // namespace QELMP::Server::Testing
