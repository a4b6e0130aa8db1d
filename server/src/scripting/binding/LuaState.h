#pragma once
// The server's view over one lua_State: registry references that the view
// releases before the state closes, and a guard for Lua API calls made from
// host code outside any Lua call.
#include "scripting/binding/LuaValues.h"

#include <lua.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace QELMP::Server {

class LuaRef;

// A Lua error (out of memory, a failing lua_call) caught in host code by
// run_lua_guarded. what() is the error value's text, or "non-string Lua error".
class LuaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs work(context). A Lua error raised by a Lua API call inside it is caught
// and LuaError is thrown instead; host code uses this where no protected call
// surrounds it, since an unprotected Lua error would end the process through
// the panic function. C++ exceptions from work pass through. On any failure
// the stack is first put back to its height on entry.
void run_lua_guarded(lua_State* L, void (*work)(void*), void* context);

// Inside a catch (...) handler: whether the exception being handled is a Lua
// error (LuaJIT raises them as foreign exceptions) rather than a C++ one.
bool is_lua_error_in_flight();

template <class Work>
void lua_guarded(lua_State* L, Work&& work) {
    using W = std::remove_reference_t<Work>;
    run_lua_guarded(
        L, [](void* context) { (*static_cast<W*>(context))(); }, const_cast<void*>(static_cast<const void*>(&work)));
}

// View over a lua_State made by the caller. While the view exists, LuaRef
// values can be made in the state; destroying the view releases every
// reference still alive (they become empty), so the state can then be closed
// with nothing of the server left in its registry. One view per state;
// make it right after the state and destroy it right before lua_close.
class LuaState {
public:
    explicit LuaState(lua_State* L);
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* get() const { return L_; }

    // The view attached to L (any thread of the state), or null.
    static LuaState* of(lua_State* L);

    // References the value at index of L (this state or one of its threads): from_stack
    // without looking the view up. LuaError when the registry cannot grow.
    LuaRef reference(lua_State* L, int index);

    // Registry references currently held through this view.
    std::size_t live_references() const { return live_count_; }

    // Globals, read and written raw: host code never runs a script's
    // metamethods on the global table. A LuaRef value sets the value it
    // holds (nil when empty); LuaNil{} clears the global.
    LuaRef global(std::string_view name) const;
    template <class V>
    void set_global(std::string_view name, const V& value) const {
        lua_guarded(L_, [&] {
            push_lua(L_, value);
            store_global(name);
        });
    }

private:
    friend class LuaRef;
    // Pops the top value into the global name.
    void store_global(std::string_view name) const;
    void link(LuaRef* ref);
    void unlink(LuaRef* ref);

    lua_State* L_;
    LuaRef* head_ = nullptr;
    std::size_t live_count_ = 0;
};

// RAII registry reference to one Lua value (nil included). Copies hold their
// own reference. An empty LuaRef (default-made, moved from, released, or whose
// view is gone) holds nothing and pushes nil.
class LuaRef {
public:
    LuaRef() = default;
    // References the value at index. Throws std::logic_error when the state
    // has no LuaState view, LuaError when the registry cannot grow.
    static LuaRef from_stack(lua_State* L, int index);

    LuaRef(const LuaRef& other);
    LuaRef(LuaRef&& other) noexcept;
    LuaRef& operator=(const LuaRef& other);
    LuaRef& operator=(LuaRef&& other) noexcept;
    ~LuaRef();

    bool empty() const { return view_ == nullptr; }
    explicit operator bool() const { return view_ != nullptr; }
    void reset();

    // Pushes the value (nil when empty) onto L, a thread of the state the
    // reference was made in.
    void push(lua_State* L) const;
    // Lua type of the value; LUA_TNIL when empty.
    int type() const;
    // The value's identity as lua_topointer gives it (null for non-objects).
    const void* pointer() const;
    // The main thread of the state, or null when empty.
    lua_State* state() const;

private:
    friend class LuaState;
    void take_over(LuaRef& other) noexcept;
    void reset_link_only() noexcept;

    LuaState* view_ = nullptr;
    LuaRef* prev_ = nullptr;
    LuaRef* next_ = nullptr;
    int ref_ = LUA_NOREF;
};

}  // namespace QELMP::Server
