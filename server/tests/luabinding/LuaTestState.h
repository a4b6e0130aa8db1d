/*
 * Gives each binding test its own Lua state whose memory is counted to the byte, so that a block
 * which outlives lua_close fails the test. The fixture opens the state first, puts the view over
 * it, and takes them down in reverse order. Scripts go through a protected call and come back as
 * one line of text, which tests compare whole. The allocator's counters and limit are open to the
 * tests, which can lower the limit to make Lua run out of memory at a chosen point.
 */
#pragma once
// A bare LuaJIT state (base, table, string and math libraries) made with a
// counting allocator, with the binding view attached, for the binding tests.
#include "scripting/binding/LuaBinding.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

namespace QELMP::Server::Testing {

// Lua keeps the address of this object as its allocator's user pointer, so it must stay in place
// and outlive the state.
struct CountingAllocator {
    std::size_t in_use = 0;
    std::size_t blocks = 0;
    std::size_t limit = std::numeric_limits<std::size_t>::max();

    // Serves Lua's single entry point for allocating, growing, shrinking and freeing: a zero
    // new_size frees, a null block allocates.
    static void* allocate(void* user, void* block, std::size_t old_size, std::size_t new_size) {
        auto* self = static_cast<CountingAllocator*>(user);
        if (new_size == 0) {
            if (block != nullptr) {
                self->in_use -= old_size;
                --self->blocks;
                std::free(block);
            }
            return nullptr;
        }
        // For a new block LuaJIT may pass an old_size that is no byte count, so it is counted as
        // zero.
        const std::size_t old = block != nullptr ? old_size : 0;
        // The first test keeps limit - new_size from wrapping below zero. With limit 100, in_use
        // 90 and a block growing from 20 to 30, 70 > 70 is false, so it is granted and in_use ends
        // at exactly 100.
        if (new_size > self->limit || self->in_use - old > self->limit - new_size) return nullptr;
        void* result = std::realloc(block, new_size);
        if (result == nullptr) return nullptr;
        if (block == nullptr) ++self->blocks;
        self->in_use = self->in_use - old + new_size;
        return result;
    }
};

inline lua_State* new_bare_state(CountingAllocator& memory) {
    lua_State* L = lua_newstate(&CountingAllocator::allocate, &memory);
    if (L == nullptr) return nullptr;
    for (lua_CFunction open : {luaopen_base, luaopen_table, luaopen_string, luaopen_math}) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
    return L;
}

// Renders the values on the stack from index first to the top, "|"-joined.
inline std::string describe_stack(lua_State* L, int first) {
    std::string out;
    for (int i = first; i <= lua_gettop(L); ++i) {
        if (i > first) out += "|";
        switch (lua_type(L, i)) {
            case LUA_TNIL: out += "nil"; break;
            case LUA_TBOOLEAN: out += lua_toboolean(L, i) ? "true" : "false"; break;
            case LUA_TNUMBER:
            case LUA_TSTRING: {
                std::size_t n = 0;
                // lua_tolstring turns a number into a string in place, so it works on a copy and
                // the caller's value keeps its type.
                lua_pushvalue(L, i);
                const char* s = lua_tolstring(L, -1, &n);
                out.append(s, n);
                lua_pop(L, 1);
                break;
            }
            default: out += luaL_typename(L, i);
        }
    }
    return out;
}

class LuaTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = new_bare_state(memory);
        ASSERT_NE(L, nullptr);
        view = std::make_unique<LuaState>(L);
    }
    void TearDown() override {
        // The view goes while the state is still open; the counters are read only after lua_close
        // has freed its blocks.
        view.reset();
        lua_close(L);
        EXPECT_EQ(memory.in_use, 0u);
        EXPECT_EQ(memory.blocks, 0u);
    }

    // Runs a chunk in protected mode: its results rendered by describe_stack,
    // or "error: " and the error value.
    std::string run(const std::string& chunk) {
        const int base = lua_gettop(L);
        int status = luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test");
        if (status == 0) status = lua_pcall(L, 0, LUA_MULTRET, 0);
        // A failed load or call leaves one error value on top, so only that slot is rendered.
        std::string out = status == 0 ? describe_stack(L, base + 1) : "error: " + describe_stack(L, lua_gettop(L));
        lua_settop(L, base);
        return out;
    }

    void full_gc() { lua_gc(L, LUA_GCCOLLECT, 0); }

    CountingAllocator memory;
    lua_State* L = nullptr;
    std::unique_ptr<LuaState> view;
};

}  // namespace QELMP::Server::Testing
