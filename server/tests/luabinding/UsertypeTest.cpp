// The "DatabaseConnection" and "DatabaseQuery" usertypes.
#include "LuaTestState.h"

#include "scripting/binding/LuaDatabaseTypes.h"

#include <string>

namespace QELMP::Server::Testing {
namespace {

// Adds script functions that make handles and read them back, so that tests can state each case as
// a Lua expression.
class UsertypeTest : public LuaTest {
protected:
    void SetUp() override {
        // The base step creates L, which the registrations below need.
        LuaTest::SetUp();
        register_database_usertypes(L);
        register_database_usertypes(L);  // a second registration changes nothing
        // The first argument is the owner id and the second the connection id: connection(1, 7) is
        // connection 7 of owner 1. Ids given this way pass through a Lua number, so they are exact
        // only up to 2^53.
        bind_lua_function(L, "connection", [](LuaCall& c) {
            push_database_connection(c.state(), {static_cast<std::uint64_t>(c.number(1)),
                                                 static_cast<std::uint64_t>(c.number(2))});
            return 1;
        });
        bind_lua_function(L, "query", [](LuaCall& c) {
            push_database_query(c.state(),
                                {static_cast<std::uint64_t>(c.number(1)), static_cast<std::uint64_t>(c.number(2))});
            return 1;
        });
        // Answers "owner/id", or "none" when the argument is not a connection handle, so that a
        // refusal can be seen from the script.
        bind_lua_function(L, "readConnection", [](LuaCall& c) {
            const auto handle = read_database_connection(c.state(), 1);
            if (!handle) return c.results("none");
            return c.results(std::to_string(handle->owner_id) + "/" + std::to_string(handle->connection_id));
        });
        bind_lua_function(L, "readQuery", [](LuaCall& c) {
            const auto handle = read_database_query(c.state(), 1);
            if (!handle) return c.results("none");
            return c.results(std::to_string(handle->owner_id) + "/" + std::to_string(handle->query_id));
        });
    }
};

TEST_F(UsertypeTest, TextFormAndEquality) {
    // The text form shows the second id only, while equality takes both ids and the type into
    // account.
    EXPECT_EQ(run("return tostring(connection(1, 7)), tostring(query(1, 12)), type(connection(1, 7))"),
              "DatabaseConnection(7)|DatabaseQuery(12)|userdata");
    // Each call makes a separate userdata, so the second comparison can be true only through the
    // type's __eq. The last two differ in one id each, owner first.
    EXPECT_EQ(run("local c = connection(1, 7)"
                  " return c == c, c == connection(1, 7), c == connection(2, 7), c == connection(1, 8)"),
              "true|true|false|false");
    // Lua compares values of different basic types as unequal without calling a metamethod, which
    // covers 7 and {}. The connection is a userdata too, with the same ids, and is still unequal.
    EXPECT_EQ(run("local q = query(1, 7)"
                  " return q == query(1, 7), q == query(2, 7), q == connection(1, 7), q == 7, q == {}"),
              "true|false|false|false|false");
    // Handles keep their full 64-bit ids.
    bind_lua_function(L, "bigConnection", [](LuaCall& c) {
        // Ids this large must come from C++, because a Lua number would round them. Two different
        // values also show that the ids are not swapped.
        push_database_connection(c.state(), {UINT64_MAX, UINT64_MAX - 1});
        return 1;
    });
    EXPECT_EQ(run("local c = bigConnection() return tostring(c), readConnection(c)"),
              "DatabaseConnection(18446744073709551614)|18446744073709551615/18446744073709551614");
}

TEST_F(UsertypeTest, ScriptsCannotReachTheMetatable) {
    // The script gets the type's name as a string in place of the metatable, so it has no table to
    // alter.
    EXPECT_EQ(run("return getmetatable(connection(1, 7)), getmetatable(query(1, 7))"),
              "DatabaseConnection|DatabaseQuery");
    // These three attempts must raise an error, not return nil or be ignored; pcall turns each
    // into false.
    EXPECT_EQ(run("local ok = pcall(setmetatable, connection(1, 7), {}) return ok"), "false");
    EXPECT_EQ(run("local ok = pcall(function() return connection(1, 7).owner end) return ok"), "false");
    EXPECT_EQ(run("local ok = pcall(function() connection(1, 7).owner = 2 end) return ok"), "false");
    // Changing what getmetatable returned changes nothing.
    EXPECT_EQ(run("local m = getmetatable(connection(1, 7)) return type(m), tostring(connection(1, 7))"),
              "string|DatabaseConnection(7)");
}

TEST_F(UsertypeTest, ReadsCheckTheType) {
    EXPECT_EQ(run("return readConnection(connection(3, 9)), readQuery(query(3, 10))"), "3/9|3/10");
    // Both handles carry the ids 3 and 9, so only their type can be the reason for the refusal.
    EXPECT_EQ(run("return readConnection(query(3, 9)), readQuery(connection(3, 9))"), "none|none");
    EXPECT_EQ(run("return readConnection(newproxy(true)), readConnection({}), readConnection(9),"
                  " readConnection(nil), readConnection(), readConnection(print)"),
              "none|none|none|none|none|none");
    // A script's own userdata whose metatable holds a handle, or looks like a handle's, is
    // refused too.
    EXPECT_EQ(
        run("local p = newproxy(true) local m = getmetatable(p)"
            " m[1], m.__metatable, m.__eq = connection(3, 9), 'DatabaseConnection', getmetatable(connection(3, 9))"
            " return readConnection(p), readQuery(p)"),
        "none|none");
    // Relative positions read the same value as absolute ones.
    bind_lua_function(L, "readLastQuery", [](LuaCall& c) {
        // Position -1 is the last argument. With a query in front and 1 at the end, the answer is
        // "none", which shows that the first argument is not read instead.
        const auto handle = read_database_query(c.state(), -1);
        return c.results(handle ? std::to_string(handle->query_id) : std::string("none"));
    });
    EXPECT_EQ(run("return readLastQuery(1, query(3, 10)), readLastQuery(query(3, 10), 1)"), "10|none");
}

// Uses a second state that has a view but no registered types, since the fixture has already
// registered them in its own.
TEST_F(UsertypeTest, PushingAnUnregisteredTypeIsAnError) {
    CountingAllocator other_memory;
    lua_State* other = new_bare_state(other_memory);
    ASSERT_NE(other, nullptr);
    {
        LuaState other_view(other);
        // The failed push must leave nothing behind on the stack. Reading is gentler: from an
        // empty stack it gives no handle and does not throw.
        EXPECT_THROW(push_database_query(other, {1, 2}), std::logic_error);
        EXPECT_EQ(lua_gettop(other), 0);
        EXPECT_FALSE(read_database_query(other, 1));
    }
    // The inner scope has ended the view, so the state is closed with none attached.
    lua_close(other);
    EXPECT_EQ(other_memory.in_use, 0u);
}

}  // namespace
}  // namespace QELMP::Server::Testing
