/*
 * Keeps Lua values alive for C++ code and turns Lua errors in host code into C++ exceptions. A
 * LuaState puts its own address in the registry, where LuaRef::from_stack finds it from any thread
 * of the state. Each non-empty LuaRef owns a luaL_ref result and sits in a doubly linked list
 * headed by the view. Destroying the view walks that list and empties the references, so a LuaRef
 * may outlive its view but then only pushes nil. API calls that may allocate go through
 * run_lua_guarded.
 */
#include "scripting/binding/LuaState.h"

#include <exception>

namespace QELMP::Server {

namespace {

// Its address is the registry key under which a state's view is found.
const char kViewKey = 0;

}  // namespace

// Meaningful only inside a catch handler: elsewhere current_exception is null too, and the answer
// would be true.
bool is_lua_error_in_flight() {
    // LuaJIT raises its errors as foreign exceptions that unwind C++ frames,
    // and a foreign exception has no exception_ptr: every C++ throw has one.
    return !std::current_exception();
}

void run_lua_guarded(lua_State* L, void (*work)(void*), void* context) {
    const int top = lua_gettop(L);
    try {
        work(context);
        return;
    } catch (...) {
        if (!is_lua_error_in_flight()) {
            lua_settop(L, top);
            throw;
        }
        // The Lua error's value is on top of the stack.
    }
    // The text is copied before the stack is cut back, because Lua may free the string once it is
    // off the stack. Numbers also pass lua_isstring and are given as text.
    std::string message = lua_isstring(L, -1) ? std::string(lua_tostring(L, -1)) : std::string("non-string Lua error");
    lua_settop(L, top);
    throw LuaError(message);
}

LuaState::LuaState(lua_State* L) : L_(L) {
    // A second view would overwrite the registry entry of the first, and destroying either one
    // would clear it for both.
    if (of(L) != nullptr) throw std::logic_error("Lua state already has a binding view");
    lua_guarded(L, [&] {
        lua_pushlightuserdata(L, const_cast<char*>(&kViewKey));
        lua_pushlightuserdata(L, this);
        lua_rawset(L, LUA_REGISTRYINDEX);
    });
}

LuaState::~LuaState() {
    while (head_ != nullptr) head_->reset();
    // Assigning nil to an existing key never allocates.
    lua_pushlightuserdata(L_, const_cast<char*>(&kViewKey));
    // From here on LuaState::of returns null for this state, so LuaRef::from_stack throws instead
    // of reaching a dead view.
    lua_pushnil(L_);
    lua_rawset(L_, LUA_REGISTRYINDEX);
}

LuaState* LuaState::of(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kViewKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    // With no view attached the registry gives nil, for which lua_touserdata returns null.
    auto* view = static_cast<LuaState*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return view;
}

LuaRef LuaState::global(std::string_view name) const {
    LuaRef result;
    lua_guarded(L_, [&] {
        lua_pushlstring(L_, name.data(), name.size());
        lua_rawget(L_, LUA_GLOBALSINDEX);
        result = LuaRef::from_stack(L_, -1);
        lua_pop(L_, 1);
    });
    return result;
}

void LuaState::store_global(std::string_view name) const {
    lua_pushlstring(L_, name.data(), name.size());
    // The value was pushed before the name, but lua_rawset wants the key below the value. The
    // caller supplies the guard, since pushing the name can run out of memory.
    lua_insert(L_, -2);
    lua_rawset(L_, LUA_GLOBALSINDEX);
}

// The list holds the addresses of LuaRef objects, so a reference that moves must be unlinked at
// its old address and linked at the new one.
void LuaState::link(LuaRef* ref) {
    ref->prev_ = nullptr;
    ref->next_ = head_;
    if (head_ != nullptr) head_->prev_ = ref;
    head_ = ref;
    ++live_count_;
}

void LuaState::unlink(LuaRef* ref) {
    if (ref->prev_ != nullptr) ref->prev_->next_ = ref->next_;
    else head_ = ref->next_;
    if (ref->next_ != nullptr) ref->next_->prev_ = ref->prev_;
    ref->prev_ = ref->next_ = nullptr;
    --live_count_;
}

LuaRef LuaRef::from_stack(lua_State* L, int index) {
    LuaState* view = LuaState::of(L);
    if (view == nullptr) throw std::logic_error("Lua state has no binding view");
    return view->reference(L, index);
}

LuaRef LuaState::reference(lua_State* L, int index) {
    LuaRef result;
    lua_guarded(L, [&] {
        // luaL_ref pops what it references, so it is given a copy and the caller's stack stays as
        // it was.
        lua_pushvalue(L, index);
        // luaL_ref pops the value; nil gives LUA_REFNIL without a registry slot.
        result.ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
    });
    // Set only after luaL_ref has succeeded. If the guard throws, result is still empty and its
    // destructor frees nothing.
    result.view_ = this;
    link(&result);
    return result;
}

LuaRef::LuaRef(const LuaRef& other) {
    if (other.view_ == nullptr) return;
    lua_State* L = other.view_->get();
    other.push(L);
    lua_guarded(L, [&] { ref_ = luaL_ref(L, LUA_REGISTRYINDEX); });
    view_ = other.view_;
    view_->link(this);
}

LuaRef::LuaRef(LuaRef&& other) noexcept { take_over(other); }

LuaRef& LuaRef::operator=(const LuaRef& other) {
    if (this != &other) {
        // The copy is made first: if the registry cannot grow, this object still holds its old
        // value.
        LuaRef copy(other);
        reset();
        take_over(copy);
    }
    return *this;
}

LuaRef& LuaRef::operator=(LuaRef&& other) noexcept {
    if (this != &other) {
        reset();
        take_over(other);
    }
    return *this;
}

LuaRef::~LuaRef() { reset(); }

// The target must be empty, as it is in the move constructor and after reset(); otherwise its own
// slot would be lost. The registry is not touched: only the slot number changes owner, so no Lua
// error can arise.
void LuaRef::take_over(LuaRef& other) noexcept {
    if (other.view_ == nullptr) return;
    LuaState* view = other.view_;
    const int ref = other.ref_;
    other.reset_link_only();
    view_ = view;
    ref_ = ref;
    view_->link(this);
}

void LuaRef::reset_link_only() noexcept {
    view_->unlink(this);
    view_ = nullptr;
    ref_ = LUA_NOREF;
}

void LuaRef::reset() {
    if (view_ == nullptr) return;
    // Freeing a registry slot only writes into slots that exist: it cannot fail.
    luaL_unref(view_->get(), LUA_REGISTRYINDEX, ref_);
    // luaL_unref ignores negative numbers, so a reference to nil (LUA_REFNIL) takes the same path.
    reset_link_only();
}

void LuaRef::push(lua_State* L) const {
    if (view_ == nullptr) lua_pushnil(L);
    else lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
}

int LuaRef::type() const {
    if (view_ == nullptr) return LUA_TNIL;
    lua_State* L = view_->get();
    push(L);
    const int t = lua_type(L, -1);
    lua_pop(L, 1);
    return t;
}

const void* LuaRef::pointer() const {
    if (view_ == nullptr) return nullptr;
    lua_State* L = view_->get();
    push(L);
    const void* p = lua_topointer(L, -1);
    lua_pop(L, 1);
    return p;
}

lua_State* LuaRef::state() const { return view_ == nullptr ? nullptr : view_->get(); }

}  // namespace QELMP::Server
