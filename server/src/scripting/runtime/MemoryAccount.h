#pragma once
// The memory account of one resource: the blocks of its Lua state, and what the host keeps on
// the scripts' behalf (event names and handlers, command handlers, timers), both held to the
// one limit "lua.memorylimitmb" sets.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

struct lua_State;

namespace QELMP::Server {

// The allocator's user data.
struct MemoryAccount {
    std::uint64_t in_use = 0;  // bytes of the Lua state's blocks handed out and not yet freed
    std::uint64_t limit = 0;
    std::uint64_t host_held = 0;  // bytes the host keeps for the scripts
    // Set when a request was refused; the watchdog collects the state's garbage at its next
    // safe point (a collection inside the allocator could free objects LuaJIT is still building).
    bool refused = false;
};

// The allocation function of every runtime's Lua state (a lua_Alloc); `account` is the
// runtime's MemoryAccount. Refuses any request that would take the bytes in use and the bytes
// the host holds past the limit, leaving the block and the account unchanged.
void* sandbox_allocate(void* account, void* block, std::size_t old_size, std::size_t new_size);

// The host's share, roughly, per entry it keeps: a hash or tree node with its bucket, plus the
// name's bytes for named entries.
inline constexpr std::size_t kHostNameEntryBytes = 64;
inline constexpr std::size_t kHostHandlerBytes = 64;
inline constexpr std::size_t kHostTimerBytes = 192;
inline constexpr std::size_t host_name_bytes(std::size_t name_length) { return kHostNameEntryBytes + name_length; }

// The refusal of a host entry that does not fit; bound functions raise it as the Lua error
// "not enough memory", the same text as a refused allocation.
class HostMemoryRefused : public std::runtime_error {
public:
    HostMemoryRefused() : std::runtime_error("not enough memory") {}
};

// Counts bytes the host is about to keep against the account. When they do not fit, the
// state's garbage is collected fully once (L is inside a bound function, a safe point) and the
// count is tried again; then HostMemoryRefused is thrown.
void hold_host_memory(MemoryAccount& account, lua_State* L, std::size_t bytes);
// Gives back what an entry held.
void release_host_memory(MemoryAccount& account, std::size_t bytes);

// The account's room for a request, with the host's share taken off the limit.
inline std::uint64_t usable_limit(const MemoryAccount& account) {
    return account.host_held > account.limit ? 0 : account.limit - account.host_held;
}

}  // namespace QELMP::Server
