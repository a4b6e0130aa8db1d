// The editor definitions shipped for script authors (docs/scripting/editor, copied into the
// example game mode) against the reference and the runtime: they are what the generator makes
// from the pages now, luajit loads every file and they define every function the runtime binds,
// and the luacheck standard passes the shipped resources and the reference's examples while it
// flags a misspelt function.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "docs/LuaExamples.h"
#include "scripting/runtime/ResourceManifest.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "servercore/ServerTestFiles.h"
#include "support/RecordingScriptHost.h"

namespace QELMP::Server::Testing {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = (fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "..").lexically_normal();
const fs::path kEditor = kRoot / "docs" / "scripting" / "editor";
const fs::path kExampleMode = kRoot / "server" / "resources" / "example_gamemode";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Command {
    int status = -1;
    std::string output;
};

Command run(const std::string& line) {
    Command result;
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, read);
    result.status = ::pclose(pipe);
    return result;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The generated files, relative to their folder.
std::set<std::string> definition_files(const fs::path& folder) {
    std::set<std::string> files{".luarc.json", ".luacheckrc"};
    for (const auto& file : fs::directory_iterator(folder / "library"))
        files.insert((fs::path("library") / file.path().filename()).string());
    return files;
}

TEST(EditorDefinitions, TheShippedFilesAreWhatTheReferenceMakesNow) {
    TestSupport::ServerFolder scratch;
    const Command made =
        run("python3 " + quoted(kRoot / "scripts" / "make-lua-definitions.py") + " " + quoted(scratch.dir() / "made"));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::set<std::string> expected = definition_files(scratch.dir() / "made");
    for (const fs::path& shipped : {kEditor, kExampleMode}) {
        EXPECT_EQ(definition_files(shipped), expected) << shipped;
        for (const std::string& file : expected) {
            EXPECT_EQ(read_text(shipped / file), read_text(scratch.dir() / "made" / file))
                << shipped / file << " is stale: run scripts/make-lua-definitions.py";
        }
    }
}

// Every function a resource's state binds, beyond the four standard libraries.
std::set<std::string> bound_functions() {
    RecordingScriptHost host;
    ResourceManifest manifest;
    manifest.name = "reference";
    manifest.folder = "/nonexistent";
    ScriptRuntime::Impl runtime(manifest, host, nullptr, nullptr, nullptr, ScriptRuntimeLimits{}, nullptr);
    std::set<std::string> names;
    if (!runtime.create_lua_state()) return names;
    lua_pushnil(runtime.lua);
    while (lua_next(runtime.lua, LUA_GLOBALSINDEX) != 0) {
        if (lua_type(runtime.lua, -2) == LUA_TSTRING && lua_isfunction(runtime.lua, -1))
            names.insert(lua_tostring(runtime.lua, -2));
        lua_pop(runtime.lua, 1);
    }
    return names;
}

TEST(EditorDefinitions, LuajitLoadsThemAndTheyDefineEveryBoundFunction) {
    std::unique_ptr<lua_State, decltype(&lua_close)> L(luaL_newstate(), &lua_close);
    luaL_openlibs(L.get());
    for (const auto& file : fs::directory_iterator(kEditor / "library")) {
        ASSERT_EQ(luaL_dofile(L.get(), file.path().c_str()), 0) << lua_tostring(L.get(), -1);
    }
    const std::set<std::string> bound = bound_functions();
    ASSERT_GT(bound.size(), 300u);
    for (const std::string& name : bound) {
        lua_getglobal(L.get(), name.c_str());
        EXPECT_TRUE(lua_isfunction(L.get(), -1)) << name << " has no definition";
        lua_pop(L.get(), 1);
    }
    // The sandbox's removed functions are not offered to the editor either.
    const std::string sandbox = read_text(kEditor / "library" / "sandbox.lua");
    for (const char* removed : {"function load(", "function loadstring(", "function dofile(", "io ="})
        EXPECT_THAT(sandbox, ::testing::Not(::testing::HasSubstr(removed)));
    const std::string luarc = read_text(kEditor / ".luarc.json");
    for (const char* library : {"\"io\": \"disable\"", "\"debug\": \"disable\"", "\"library\""})
        EXPECT_THAT(luarc, ::testing::HasSubstr(library));
}

std::string luacheck(const std::string& arguments) {
    return "luacheck --no-color --formatter plain --config " + quoted(kEditor / ".luacheckrc") + " " + arguments;
}

TEST(EditorDefinitions, LuacheckPassesTheShippedCodeAndFlagsAMisspeltFunction) {
    ASSERT_EQ(run("luacheck --version").status, 0) << "luacheck is missing: run scripts/setup.sh";
    // Run inside the folder, as an author would: the standard leaves out library/ by a relative path.
    // A resource's tests/ folder holds play-test scripts, run by their own harness, not in the sandbox.
    const Command shipped =
        run("cd " + quoted(kRoot / "server" / "resources") + " && " + luacheck("--exclude-files '*/tests/*' -- ."));
    EXPECT_EQ(shipped.status, 0) << shipped.output;

    TestSupport::ServerFolder scratch;
    // The reference's examples, as the behaviour test runs them; their placeholders are the names
    // the examples act on (the behaviour test's prelude gives most of them a value).
    std::size_t count = 0;
    for (const auto& page : fs::directory_iterator(kRoot / "docs" / "scripting")) {
        if (page.path().extension() != ".md") continue;
        for (const LuaExample& example : lua_examples(page.path())) {
            // A resource's play tests run in their own harness, not in the sandbox.
            if (example.section == "Testing your resource") continue;
            TestSupport::write_file(scratch.dir() / "examples" / (std::to_string(++count) + ".lua"), example.code);
        }
    }
    ASSERT_GT(count, 400u);
    const Command examples = run(luacheck("--no-unused --globals player wolf guard npc wall sign label text id db "
                                          "given stored target spy mage archer job playback item a b serial secret "
                                          "other name killer greet motd -- " +
                                          quoted(scratch.dir() / "examples")));
    EXPECT_EQ(examples.status, 0) << examples.output;

    TestSupport::write_file(scratch.dir() / "bad.lua", "addEventHandler(\"onPlayerJoin\", root, function(player)\n"
                                                       "    outputChatbox(\"hi\", player)\n"
                                                       "    local f = io.open(\"x\")\nend)\n");
    const Command bad = run(luacheck(quoted(scratch.dir() / "bad.lua")));
    EXPECT_NE(bad.status, 0);
    EXPECT_THAT(bad.output, ::testing::HasSubstr("bad.lua:2:5: accessing undefined variable 'outputChatbox'"));
    EXPECT_THAT(bad.output, ::testing::HasSubstr("bad.lua:3:15: accessing undefined variable 'io'"));
}

}  // namespace
}  // namespace QELMP::Server::Testing
