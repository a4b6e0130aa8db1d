// Registry references, the host-side guard and tables.
#include "LuaTestState.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace QELMP::Server::Testing {
namespace {

// Observes collection from inside Lua: finalizers add to a global, which run reads back as text.
class ReferenceTest : public LuaTest {
protected:
    // Pushes a userdata whose finalizer counts into the global `collected`.
    void push_counted_proxy() {
        // newproxy(true) gives a userdata with a metatable of its own. A userdata is needed
        // because Lua 5.1 semantics run no __gc for tables.
        ASSERT_EQ(luaL_loadstring(L, "local p = newproxy(true)"
                                     " getmetatable(p).__gc = function() collected = collected + 1 end"
                                     " return p"),
                  0);
        lua_call(L, 0, 1);
    }
    std::string collected() { return run("return collected"); }
};

TEST_F(ReferenceTest, ReferencesKeepValuesAliveUntilReleased) {
    // The global must exist before the first finalizer runs, since adding to nil would raise an
    // error inside it.
    run("collected = 0");
    std::vector<LuaRef> refs;
    for (int i = 0; i < 100; ++i) {
        push_counted_proxy();
        refs.push_back(LuaRef::from_stack(L, -1));
        // With the stack copy gone, the reference is the only thing that keeps the proxy from
        // being collected.
        lua_pop(L, 1);
    }
    EXPECT_EQ(view->live_references(), 100u);
    full_gc();
    EXPECT_EQ(collected(), "0");

    // Copies hold their own reference; moves hand theirs over.
    LuaRef copy = refs[0];
    // The copy raised the count from 100 to 101; the move leaves it there, because the registry
    // slot only changes its owner.
    LuaRef moved = std::move(refs[1]);
    EXPECT_TRUE(refs[1].empty());
    EXPECT_EQ(view->live_references(), 101u);
    EXPECT_EQ(copy.pointer(), refs[0].pointer());

    // The vector holds 99 live references and one emptied by the move. The first proxy is still
    // held by copy and the second by moved, so 98 of the 100 are collected.
    refs.clear();
    full_gc();
    EXPECT_EQ(collected(), "98");
    EXPECT_EQ(view->live_references(), 2u);
    copy.reset();
    // Assigning an empty reference releases the one held before, just as reset does.
    moved = LuaRef();
    full_gc();
    EXPECT_EQ(collected(), "100");
    EXPECT_EQ(view->live_references(), 0u);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ReferenceTest, NilIsAValueAndEmptyPushesNil) {
    lua_pushnil(L);
    // A reference to nil differs from an empty one: it counts as holding a value, though both push
    // nil.
    LuaRef nil = LuaRef::from_stack(L, -1);
    lua_pop(L, 1);
    EXPECT_FALSE(nil.empty());
    EXPECT_EQ(nil.type(), LUA_TNIL);
    LuaRef none;
    none.push(L);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);

    // Saving and restoring a global through a reference, as scoped globals do.
    run("client = 7");
    // The reference keeps the number 7 itself, not the name, so overwriting the global afterwards
    // does not change what is restored.
    LuaRef saved = view->global("client");
    run("client = 'other'");
    view->set_global("client", saved);
    EXPECT_EQ(run("return client"), "7");
    view->set_global("client", LuaNil{});
    EXPECT_EQ(run("return client"), "nil");
}

// Builds its state by hand instead of using the fixture, because the view has to end before the
// references and before lua_close.
TEST(ReferenceLifetimeTest, ReferencesLeftAliveAreReleasedBeforeTheStateCloses) {
    CountingAllocator memory;
    lua_State* L = new_bare_state(memory);
    ASSERT_NE(L, nullptr);
    std::vector<LuaRef> survivors;
    {
        LuaState view(L);
        // A state takes one view at a time; the second constructor throws and the first view goes
        // on working.
        EXPECT_THROW(LuaState second(L), std::logic_error);
        for (int i = 0; i < 50; ++i) {
            lua_createtable(L, 0, 0);
            survivors.push_back(LuaRef::from_stack(L, -1));
            lua_pop(L, 1);
        }
        // The temporary table object dies here, but the reference copied from it lives on, which
        // makes 50 + 1 = 51.
        survivors.push_back(LuaTable::create(L).ref());
        EXPECT_EQ(view.live_references(), 51u);
    }
    // The view is gone: every reference it handed out is empty now.
    for (const LuaRef& ref : survivors) EXPECT_TRUE(ref.empty());
    EXPECT_EQ(LuaState::of(L), nullptr);
    // Without a view on the state there is nothing to track a new reference, so making one throws.
    EXPECT_THROW(LuaRef::from_stack(L, LUA_GLOBALSINDEX), std::logic_error);
    lua_close(L);
    EXPECT_EQ(memory.in_use, 0u);
    EXPECT_EQ(memory.blocks, 0u);
    survivors.clear();  // touches nothing of the closed state
}

// Lua errors raised by host code with no protected call around it must arrive as LuaError, with
// the stack at its former height.
TEST_F(ReferenceTest, GuardTurnsHostSideLuaErrorsIntoExceptions) {
    std::vector<LuaRef> refs;
    // Collecting first means the limit is measured from live memory, not from garbage that could
    // be freed later to make room.
    full_gc();
    memory.limit = memory.in_use + 16 * 1024;
    lua_pushinteger(L, 5);  // a value of the caller below the guarded work
    EXPECT_THROW(
        {
            for (;;) refs.push_back(LuaTable::create(L).ref());
        },
        LuaError);
    try {
        lua_guarded(L, [&] {
            lua_pushstring(L, "left behind");
            // One string of 1 MiB is 64 times the headroom, so this push fails whatever the
            // collector frees. The earlier push has succeeded by then and has to be undone.
            lua_pushlstring(L, std::string(1 << 20, 'x').c_str(), 1 << 20);
        });
        ADD_FAILURE() << "no error";
    } catch (const LuaError& error) {
        EXPECT_STREQ(error.what(), "not enough memory");
    }
    // Only the integer pushed before the guarded work is left; the guard removed what was pushed
    // inside it and nothing below.
    EXPECT_EQ(lua_gettop(L), 1);
    lua_pop(L, 1);
    memory.limit = std::numeric_limits<std::size_t>::max();
    refs.clear();
    EXPECT_EQ(view->live_references(), 0u);
    // The state must still run scripts after its allocations have failed.
    EXPECT_EQ(run("return ('x'):rep(3)"), "xxx");

    // C++ exceptions pass through, with the stack put back as well.
    EXPECT_THROW(lua_guarded(L,
                             [&] {
                                 lua_pushnil(L);
                                 throw std::invalid_argument("bad");
                             }),
                 std::invalid_argument);
    EXPECT_EQ(lua_gettop(L), 0);
}

// Checks that host-side access to tables is raw, first on a plain table and then on one whose
// metamethods would count each use.
TEST_F(ReferenceTest, TablesAreBuiltAndReadRaw) {
    run("writes, reads = 0, 0");
    LuaTable table = LuaTable::create(L);
    table.set("type", "player");
    table.set("id", 3);
    table.set(1, true);
    table.set(2, std::string("two"));
    // A table can be stored in itself; the script's comparison shows that the same table is
    // stored, not a copy.
    table.set("self", table);
    view->set_global("built", table.ref());
    EXPECT_EQ(run("return built.type, built.id, built[1], built[2], #built, built.self == built"),
              "player|3|true|two|2|true");

    // A script's metamethods never run while the server reads or writes.
    run("watched = setmetatable({}, {__index = function() reads = reads + 1 return 'meta' end,"
        " __newindex = function() writes = writes + 1 end})");
    auto watched = LuaTable::from_ref(view->global("watched"));
    ASSERT_TRUE(watched);
    // The key is absent, so an ordinary assignment would call __newindex and store nothing. The
    // raw write puts 1.5 in the table and leaves both counters at 0.
    watched->set("a", 1.5);
    EXPECT_EQ(watched->field_type("missing"), LUA_TNIL);
    EXPECT_EQ(watched->read("a", read_lua_optional_number), 1.5);
    EXPECT_EQ(watched->get("missing").type(), LUA_TNIL);
    EXPECT_EQ(run("return reads, writes, rawget(watched, 'a')"), "0|0|1.5");

    // The global holds a number, so from_ref gives an empty result instead of a table.
    EXPECT_FALSE(LuaTable::from_ref(view->global("reads")));
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ReferenceTest, ArgumentTablesAreWalkedInTraversalOrder) {
    bind_lua_function(L, "sum", [](LuaCall& c) {
        auto list = c.table(1);
        if (!list) return c.results(false);
        double total = 0;
        list->for_each([&](lua_State* S, int, int value) {
            if (auto n = read_lua_optional_number(S, value)) total += *n;
            // Returning false ends the walk. For {60, 50, 40} the total is 110 after two values,
            // so 40 is not added, while length still reports 3.
            return total < 100;
        });
        return c.results(total, list->length(), list->read(1, read_lua_text));
    });
    EXPECT_EQ(run("return sum({1, 2, 3, x = 'skip'})"), "6|3|1");
    EXPECT_EQ(run("return sum({60, 50, 40})"), "110|3|60");
    EXPECT_EQ(run("return sum('1, 2')"), "false");
    EXPECT_EQ(run("return sum()"), "false");
}

}  // namespace
}  // namespace QELMP::Server::Testing
