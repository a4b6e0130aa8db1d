// print and outputDebugString, run as a resource's script through a started ScriptRuntime: each
// call becomes one script log line with its level and text; and the installation of the core
// names in every state.
#include "CoreApiTestSupport.h"

#include <string>
#include <vector>

namespace QELMP::Server::Testing {
namespace {

// One script statement with the single log line it must produce; the message is a std::string so
// that it can hold a zero byte.
struct LogCase {
    const char* call;
    const char* level;
    std::string message;
};

const std::vector<LogCase>& log_cases() {
    // Built once and returned by reference, so the script and the checks see the same cases in the
    // same order. The case with a zero byte gives its length, 6, because a plain literal would end
    // after "a". Each statement must log exactly one line, or the later ones no longer match their
    // index.
    static const std::vector<LogCase> cases = {
        {R"(print("a", 1, true, nil, {}))", "info", "a\t1\ttrue\tnil\t<table>"},
        {"print()", "info", ""},
        {"print(nil)", "info", "nil"},
        {"print(0.1 + 0.2)", "info", "0.3"},
        // Whole numbers up to 2^53 in size print in all their digits (an NPC id, a tick count).
        {"print(2^53, -2^53, 2^53 * 4, 1e300)", "info", "9007199254740992\t-9007199254740992\t3.60288e+16\t1e+300"},
        {"print(2147483648, 4294967295, -1, -1/math.huge)", "info", "2147483648\t4294967295\t-1\t-0"},
        {"print(42, 1/3, 1234567, 0.00001)", "info", "42\t0.333333\t1234567\t1e-05"},
        {"print(100000, 123456.7, -2.5, 1e-4)", "info", "100000\t123457\t-2.5\t0.0001"},
        {"print(1/0, -1/0)", "info", "inf\t-inf"},
        {"print(print, false)", "info", "<function>\tfalse"},
        {R"(print("a\0b", "", "c"))", "info", std::string("a\0b\t\tc", 6)},
        {R"(outputDebugString("two", 2))", "warning", "two"},
        {R"(outputDebugString("plain"))", "info", "plain"},
        {R"(outputDebugString("three", 3))", "info", "three"},
        {R"(outputDebugString("big", 1000))", "info", "big"},
        {R"(outputDebugString("half", 2.5))", "info", "half"},
        {R"(outputDebugString("text level", "2"))", "info", "text level"},
        {R"(outputDebugString("one", 1))", "error", "one"},
        {R"(outputDebugString("zero", 0))", "error", "zero"},
        {R"(outputDebugString("negative", -7))", "error", "negative"},
        {"outputDebugString(nil)", "info", ""},
        {"outputDebugString(12.5, 2)", "warning", "12.5"},
        {"outputDebugString(2147483648)", "info", "2147483648"},
        {"outputDebugString({}, 2)", "warning", ""},
        // Levels compare whole: no wrap through the low 32 bits (2^32 + 2 is not 2, and
        // -2^32 + 2 is below 1), and non-finite levels count as absent.
        {R"(outputDebugString("wrap", 4294967298))", "info", "wrap"},
        {R"(outputDebugString("negative wrap", -4294967294))", "error", "negative wrap"},
        {R"(outputDebugString("huge negative", -1e300))", "error", "huge negative"},
        {R"(outputDebugString("nan", 0/0))", "info", "nan"},
        {R"(outputDebugString("inf", -1/0))", "info", "inf"},
        {R"(assert(outputDebugString("result", 0) == true))", "error", "result"},
    };
    return cases;
}

TEST(LogFunctionTest, EachCallIsOneScriptLogLine) {
    // The folder and the host are declared before the runtime, so they are destroyed after it.
    ScratchFolder folder;
    std::string script;
    // Every case becomes one line of a single script, which makes case i the i-th log entry.
    for (const LogCase& entry : log_cases()) script += std::string(entry.call) + "\n";
    folder.write("main.lua", script);
    ResourceManifest manifest = test_manifest("logres", folder.folder());
    manifest.scripts = {ResourceScript{"main.lua", ScriptKind::server, true}};
    RecordingScriptHost host;
    ScriptRuntime runtime(std::move(manifest), host, nullptr, nullptr, nullptr, test_limits());
    // A script error would stop the remaining cases, so the last log line is shown to name the
    // statement that failed.
    ASSERT_TRUE(runtime.start()) << (host.log.empty() ? "" : host.log.back().message);

    // Must be an assertion: the loop indexes the log by case number, and a shorter log would be
    // read past its end.
    ASSERT_EQ(host.log.size(), log_cases().size());
    for (std::size_t i = 0; i < log_cases().size(); ++i) {
        SCOPED_TRACE(log_cases()[i].call);
        EXPECT_EQ(host.log[i].resource, "logres");
        EXPECT_EQ(host.log[i].level, log_cases()[i].level);
        EXPECT_EQ(host.log[i].message, log_cases()[i].message);
    }
}

class PrintTest : public CoreApiTest {};

TEST_F(PrintTest, NotANumberKeepsItsSign) {
    // The sign that 0/0 yields depends on the platform, so either order passes. What matters is
    // that the two values print with opposite signs.
    ASSERT_TRUE(run("local nan = 0/0 print(nan, -nan)"));
    const std::string text = last_log().message;
    EXPECT_TRUE(text == "nan\t-nan" || text == "-nan\tnan") << text;
}

// Counts the results, so a print that returned an explicit nil would fail here with 1.
TEST_F(PrintTest, PrintReturnsNothing) { EXPECT_EQ(eval("select('#', print('x'))"), "0"); }

// Two states share one host, which shows that the functions are installed per state while their
// log lines meet in one place.
TEST(CoreApiInstallTest, EveryCoreNameIsAFunctionOfItsOwnState) {
    RecordingScriptHost host;
    ScriptRuntime::Impl first(test_manifest("first"), host, nullptr, nullptr, nullptr, test_limits(), nullptr);
    ScriptRuntime::Impl second(test_manifest("second"), host, nullptr, nullptr, nullptr, test_limits(), nullptr);
    ASSERT_TRUE(first.create_lua_state());
    ASSERT_TRUE(second.create_lua_state());
    for (const char* name :
         {"outputDebugString", "print", "getResourceName", "getThisResource", "getEventClient", "getTickCount",
          "readResourceData", "writeResourceData", "writeResourceText", "toJSON", "fromJSON", "passwordHash",
          "passwordVerify", "outputChatBox", "createPlayerMount", "destroyPlayerMount"}) {
        // Each name is looked up as a global and popped again, so the loop leaves the stack at its
        // former height.
        lua_getglobal(first.lua, name);
        EXPECT_EQ(lua_type(first.lua, -1), LUA_TFUNCTION) << name;
        lua_pop(first.lua, 1);
    }

    // The server's print, not the base library's: it writes to the script log.
    auto run = [](ScriptRuntime::Impl& runtime, const char* code) {
        EXPECT_EQ(luaL_loadstring(runtime.lua, code), 0);
        LuaRef chunk = LuaRef::from_stack(runtime.lua, -1);
        lua_pop(runtime.lua, 1);
        return runtime.protected_call(chunk, {}, "event test");
    };
    // A resource that drops its print loses it alone.
    EXPECT_FALSE(run(first, "print = nil print('lost')"));
    EXPECT_TRUE(run(second, "print('kept')"));
    // One line comes from each chunk, the error and then 'kept', in the order the chunks ran.
    ASSERT_EQ(host.log.size(), 2u);
    EXPECT_EQ(host.log[0].resource, "first");
    EXPECT_EQ(host.log[0].level, "error");
    EXPECT_EQ(host.log[1].resource, "second");
    EXPECT_EQ(host.log[1].message, "kept");
}

}  // namespace
}  // namespace QELMP::Server::Testing
