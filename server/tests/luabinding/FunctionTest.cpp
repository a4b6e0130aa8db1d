// Bound functions: exceptions become Lua errors, Lua errors pass through
// bodies, captured data, aliases and replacement, variadic arguments and
// multiple results.
#include "LuaTestState.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace QELMP::Server::Testing {
namespace {

struct NotAnException {};

struct Tracker {
    int* destroyed;
    ~Tracker() { ++*destroyed; }
};

class FunctionTest : public LuaTest {};

TEST_F(FunctionTest, ExceptionsReachLuaAsErrorsWithTheirText) {
    int destroyed = 0;
    bind_lua_function(L, "throwStd", [&](LuaCall&) -> int {
        Tracker live{&destroyed};
        throw std::runtime_error("database connection belongs to another resource");
    });
    bind_lua_function(L, "throwOther", [](LuaCall&) -> int { throw NotAnException{}; });
    bind_lua_function(L, "throwInt", [](LuaCall&) -> int { throw 42; });
    bind_lua_function(L, "throwLong", [](LuaCall&) -> int { throw std::runtime_error(std::string(5000, 'x')); });
    bind_lua_function(L, "miscount", [](LuaCall&) { return 3; });

    EXPECT_EQ(run("return pcall(throwStd)"), "false|database connection belongs to another resource");
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(run("return pcall(throwOther)"), "false|unknown native exception");
    EXPECT_EQ(run("return pcall(throwInt)"), "false|unknown native exception");
    EXPECT_EQ(run("local ok, e = pcall(throwLong) return ok, #e"), "false|1024");
    EXPECT_EQ(run("return pcall(miscount)"), "false|bound function miscounted its results");
    // Without pcall the error ends the chunk like any Lua error.
    EXPECT_EQ(run("throwStd() return 'not reached'"), "error: database connection belongs to another resource");

    // Called straight from C, with no Lua frame in between.
    lua_getglobal(L, "throwStd");
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "database connection belongs to another resource");
    lua_pop(L, 1);

    // The state goes on working.
    EXPECT_EQ(run("return 1 + 1"), "2");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(FunctionTest, LuaErrorsInsideABodyKeepTheirValue) {
    int destroyed = 0;
    bool resumed = false;
    // The body calls back into Lua unprotected; the error unwinds the body.
    bind_lua_function(L, "callThrough", [&](LuaCall& c) {
        Tracker live{&destroyed};
        lua_pushvalue(c.state(), 1);
        lua_call(c.state(), 0, 0);
        resumed = true;
        return 0;
    });
    EXPECT_EQ(run("local t = {} local ok, e = pcall(callThrough, function() error(t) end) return ok, e == t"),
              "false|true");
    EXPECT_EQ(run("return pcall(callThrough, function() error('inner', 0) end)"), "false|inner");
    EXPECT_FALSE(resumed);
    EXPECT_EQ(destroyed, 2);

    // A body that catches everything tells Lua errors apart and rethrows them.
    // (A C++ exception of another bound function reaches it as a Lua error.)
    bind_lua_function(L, "catchAll", [](LuaCall& c) {
        try {
            if (c.type(1) != LUA_TFUNCTION) throw std::invalid_argument("not a function");
            lua_pushvalue(c.state(), 1);
            lua_call(c.state(), 0, 0);
            return c.results(true);
        } catch (...) {
            if (is_lua_error_in_flight()) throw;
            return c.results(false);
        }
    });
    bind_lua_function(L, "throwStd", [](LuaCall&) -> int { throw std::runtime_error("refused"); });
    EXPECT_EQ(run("return pcall(catchAll, function() error('passes', 0) end)"), "false|passes");
    EXPECT_EQ(run("return pcall(catchAll, throwStd)"), "false|refused");
    EXPECT_EQ(run("return catchAll(5)"), "false");
}

TEST_F(FunctionTest, OutOfMemoryInsideABodyIsALuaErrorAndTheStateStaysUsable) {
    bind_lua_function(L, "grow", [](LuaCall& c) {
        std::string big(1 << 20, 'x');
        lua_pushlstring(c.state(), big.data(), big.size());
        return 1;
    });
    full_gc();
    memory.limit = memory.in_use + 64 * 1024;
    EXPECT_EQ(run("return pcall(grow)"), "false|not enough memory");
    memory.limit = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(run("return #grow()"), "1048576");
}

TEST_F(FunctionTest, CapturedDataAliasesAndReplacement) {
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> first_watch = first;
    bind_lua_function(L, "f", [first](LuaCall& c) { return c.results(*first); });
    first.reset();
    EXPECT_EQ(run("return f()"), "1");
    // A later binding replaces the earlier one, whose capture goes with its closure.
    bind_lua_function(L, "f", [](LuaCall& c) { return c.results(2); });
    EXPECT_EQ(run("return f()"), "2");
    full_gc();
    EXPECT_TRUE(first_watch.expired());

    // One closure under several names shares its capture.
    auto calls = std::make_shared<int>(0);
    bind_lua_function(L, {"countA", "countB"}, [calls](LuaCall& c) { return c.results(++*calls); });
    EXPECT_EQ(run("return rawequal(countA, countB), countA(), countB()"), "true|1|2");

    // Binding the same body per name copies the capture: different functions.
    LuaFunctionBody counter = [n = 0](LuaCall& c) mutable { return c.results(++n); };
    bind_lua_function(L, "copyA", counter);
    bind_lua_function(L, "copyB", counter);
    EXPECT_EQ(run("return rawequal(copyA, copyB), copyA(), copyA(), copyB()"), "false|1|2|1");

    // An alias holds the function value itself: changing one name leaves the other.
    alias_lua_global(L, "copyA", "CopyA");
    EXPECT_EQ(run("local same = rawequal(copyA, CopyA) copyA = nil return same, CopyA()"), "true|3");
}

TEST_F(FunctionTest, VariadicArgumentsAndMultipleResults) {
    bind_lua_function(L, "shape", [](LuaCall& c) {
        std::string types;
        for (int i = 1; i <= c.count(); ++i) types += std::string(lua_typename(c.state(), c.type(i))) + ",";
        return c.results(c.count(), types, c.missing(c.count() + 1));
    });
    EXPECT_EQ(run("return shape(1, nil, 'x', nil)"), "4|number,nil,string,nil,|true");
    EXPECT_EQ(run("return shape()"), "0||true");

    // The values after the first two, kept by reference and handed back.
    bind_lua_function(L, "rest", [](LuaCall& c) {
        std::vector<LuaRef> values = c.values_from(3);
        for (const LuaRef& value : values) value.push(c.state());
        return static_cast<int>(values.size());
    });
    EXPECT_EQ(run("local t = {} local a, b, c = rest(1, 2, t, nil, 'z') return select('#', rest(1, 2, t, nil, 'z')),"
                  " a == t, b, c"),
              "3|true|nil|z");
    EXPECT_EQ(run("return select('#', rest(1))"), "0");

    bind_lua_function(L, "pair", [](LuaCall& c) {
        return c.truth(1) ? c.results(true, "") : c.results(false, "player-not-connected");
    });
    EXPECT_EQ(run("return pair(true)"), "true|");
    EXPECT_EQ(run("return pair(false)"), "false|player-not-connected");
}

TEST_F(FunctionTest, IdentityOfArguments) {
    bind_lua_function(L, "same",
                      [](LuaCall& c) { return c.results(c.identity(1) != nullptr && c.identity(1) == c.identity(2)); });
    EXPECT_EQ(run("local f = function() end return same(f, f), same(f, function() end), same(1, 1)"),
              "true|false|false");
}

}  // namespace
}  // namespace QELMP::Server::Testing
