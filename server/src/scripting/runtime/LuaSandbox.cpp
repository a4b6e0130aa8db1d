// The sandboxed Lua state of a runtime: counted memory, interpreter only, four standard
// libraries (their pattern functions metered, their callbacks into Lua bounded), no way to load code, reach files,
// processes, coroutines, the collector, the JIT or the debug interface, and an `os` that only tells the time.
#include "scripting/runtime/ScriptRuntimeImpl.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <lua.hpp>

#include "scripting/binding/LuaFunction.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/SandboxLibraries.h"

namespace QELMP::Server {

namespace {

// Removed in this order once the libraries are open.
constexpr const char* kRemovedGlobals[] = {
    "dofile", "load", "loadfile", "loadstring", "getfenv", "setfenv", "collectgarbage", "newproxy", "coroutine",
    "io",     "os",   "package",  "debug",      "jit",     "ffi",
};

constexpr const char* kOsTimeArgumentsError = "os.time() accepts no arguments in the multiplayer sandbox";

int sandbox_os_time(LuaCall& call) {
    if (call.count() > 0) throw std::runtime_error(kOsTimeArgumentsError);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return call.results(static_cast<double>(seconds));
}

void open_libraries(lua_State* L) {
    for (lua_CFunction open : {luaopen_base, luaopen_table, luaopen_string, luaopen_math}) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
}

void set_raw_field(lua_State* L, const char* key, const char* value) {
    lua_pushstring(L, key);
    lua_pushstring(L, value);
    lua_rawset(L, -3);
}

void set_raw_field(lua_State* L, const char* key, const std::string& value) {
    lua_pushstring(L, key);
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, -3);
}

// Pops the top value into the global name.
void store_global(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

void remove_unsafe_globals(lua_State* L) {
    for (const char* name : kRemovedGlobals) {
        lua_pushnil(L);
        store_global(L, name);
    }
    lua_pushstring(L, "string");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_istable(L, -1)) {
        lua_pushstring(L, "dump");
        lua_pushnil(L);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}

void install_sandbox_os(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushstring(L, "time");
    push_lua_function(L, sandbox_os_time);
    lua_rawset(L, -3);
    store_global(L, "os");
}

void set_resource_globals(lua_State* L, const std::string& resource_name) {
    lua_createtable(L, 0, 2);
    set_raw_field(L, "type", "root");
    lua_pushstring(L, "id");
    lua_pushnumber(L, 0);
    lua_rawset(L, -3);
    store_global(L, "root");

    lua_createtable(L, 0, 2);
    set_raw_field(L, "type", "resource");
    set_raw_field(L, "name", resource_name);
    lua_pushvalue(L, -1);
    store_global(L, "resource");
    store_global(L, "sourceResource");

    lua_createtable(L, 0, 2);
    set_raw_field(L, "type", "resource-root");
    set_raw_field(L, "name", resource_name);
    lua_pushvalue(L, -1);
    store_global(L, "resourceRoot");
    store_global(L, "source");

    for (const char* name : {"client", "eventOrigin"}) {
        lua_pushnil(L);
        store_global(L, name);
    }
}

// The small-block rule of the state's allocator: a block of a small size (SmallBlockCache)
// always has its class's bytes, so any kept block of the class can serve it; every block,
// small or not, comes from the C library and may go back to it.
void* allocate_block(SmallBlockCache& cache, std::size_t size) {
    if (!SmallBlockCache::is_small(size)) return std::malloc(size);
    const std::size_t block_class = SmallBlockCache::class_of(size);
    void* block = cache.take(block_class);
    return block != nullptr ? block : std::malloc(SmallBlockCache::class_bytes(block_class));
}

void free_block(SmallBlockCache& cache, void* block, std::size_t size) {
    if (SmallBlockCache::is_small(size) && size > 0) cache.give(block, SmallBlockCache::class_of(size));
    else std::free(block);
}

void* resize_block(SmallBlockCache& cache, void* block, std::size_t old_size, std::size_t new_size) {
    if (block == nullptr || old_size == 0) return allocate_block(cache, new_size);
    const bool old_small = SmallBlockCache::is_small(old_size);
    const bool new_small = SmallBlockCache::is_small(new_size);
    if (!old_small && !new_small) return std::realloc(block, new_size);
    if (old_small && new_small && SmallBlockCache::class_of(old_size) == SmallBlockCache::class_of(new_size)) {
        return block;
    }
    if (!old_small) {
        // Shrinking to a small size: the block keeps at least the class's bytes either way.
        void* shrunk = std::realloc(block, SmallBlockCache::class_bytes(SmallBlockCache::class_of(new_size)));
        return shrunk != nullptr ? shrunk : block;
    }
    void* moved = allocate_block(cache, new_size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
    free_block(cache, block, old_size);
    return moved;
}

}  // namespace

void* sandbox_allocate(void* account_data, void* block, std::size_t old_size, std::size_t new_size) {
    auto* account = static_cast<MemoryAccount*>(account_data);
    if (new_size == 0) {
        if (block != nullptr) {
            account->in_use = old_size > account->in_use ? 0 : account->in_use - old_size;
            free_block(account->small_blocks, block, old_size);
        }
        return nullptr;
    }
    // A size the account cannot have handed out means the block is treated as new.
    const std::uint64_t old = block != nullptr && old_size <= account->in_use ? old_size : 0;
    const std::uint64_t base = account->in_use - old;
    const std::uint64_t limit = usable_limit(*account);
    if (new_size > limit || base > limit - new_size) {
        account->refused = true;
        ++account->refusals;
        return nullptr;
    }
    void* resized = resize_block(account->small_blocks, block, old_size, new_size);
    if (resized == nullptr) return nullptr;
    account->in_use = base + new_size;
    return resized;
}

void hold_host_memory(MemoryAccount& account, lua_State* L, std::size_t bytes) {
    const auto fits = [&] { return bytes <= usable_limit(account) && account.in_use <= usable_limit(account) - bytes; };
    if (fits()) {
        account.host_held += bytes;
        return;
    }
    if (L != nullptr) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        account.refused = false;
    }
    if (!fits()) throw HostMemoryRefused();
    account.host_held += bytes;
}

void release_host_memory(MemoryAccount& account, std::size_t bytes) {
    account.host_held = bytes > account.host_held ? 0 : account.host_held - bytes;
}

void SmallBlockCache::give(void* block, std::size_t block_class) {
    if (kept_bytes_ + class_bytes(block_class) > kSmallBlockCacheBytes) {
        std::free(block);
        return;
    }
    auto* kept = static_cast<FreeBlock*>(block);
    kept->next = heads_[block_class];
    heads_[block_class] = kept;
    kept_bytes_ += class_bytes(block_class);
}

void SmallBlockCache::release() {
    for (FreeBlock*& head : heads_) {
        while (head != nullptr) {
            FreeBlock* next = head->next;
            std::free(head);
            head = next;
        }
    }
    kept_bytes_ = 0;
}

bool ScriptRuntime::Impl::create_lua_state() {
    static constexpr const char* kNoStateMessage = "cannot create Lua state within memory limit";
    // LuaJIT crashes when an allocation is refused halfway through making a state, so the
    // bare state (about 12 KiB) is made without the limit and held to it right after.
    const std::uint64_t limit = memory.limit;
    memory.limit = UINT64_MAX;
    lua = lua_newstate(&sandbox_allocate, &memory);
    memory.limit = limit;
    if (lua != nullptr && memory.in_use > limit) {
        lua_close(lua);
        lua = nullptr;
    }
    if (lua == nullptr) {
        host.log_script_message(manifest.name, "error", kNoStateMessage);
        return false;
    }
    try {
        state = std::make_unique<LuaState>(lua);
        // The watchdog's count hook never fires in compiled traces.
        luaJIT_setmode(lua, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
        lua_guarded(lua, [&] {
            open_libraries(lua);
            remove_unsafe_globals(lua);
            // Pattern matching and library callbacks held to the watchdog and the C stack.
            install_metered_string_functions(lua);
            install_guarded_callbacks(lua);
            install_sandbox_os(lua);
            set_resource_globals(lua, manifest.name);
        });
        // The core API brings in the player, presentation, world and service families.
        install_core_api();
        install_tts_api();
        prepare_event_dispatch();
    } catch (const std::exception&) {
        // The libraries, globals and functions did not fit in the memory limit.
        host.log_script_message(manifest.name, "error", kNoStateMessage);
        return false;
    }
    return true;
}

}  // namespace QELMP::Server
