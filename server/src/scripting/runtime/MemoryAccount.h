#pragma once
// The memory account of one resource: the blocks of its Lua state, and what the host keeps on
// the scripts' behalf (event names and handlers, command handlers, timers), both held to the
// one limit "lua.memorylimitmb" sets.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

struct lua_State;

namespace QELMP::Server {

// Most bytes of freed small blocks one account keeps for reuse.
inline constexpr std::size_t kSmallBlockCacheBytes = 256 * 1024;

// Small blocks the state freed, kept by size class for its next allocations. Lua makes and
// drops small objects (tables, strings, closures) at a high rate and the collector frees them
// in bursts, more than the C library's per-thread cache holds; reusing them here is a list
// push and pop. What the cache keeps is not in use: the account does not count it, and its
// size is bounded (kSmallBlockCacheBytes).
class SmallBlockCache {
public:
    static constexpr std::size_t kGranule = 16;
    static constexpr std::size_t kLargestBlock = 256;
    static constexpr std::size_t kClasses = kLargestBlock / kGranule;

    SmallBlockCache() = default;
    ~SmallBlockCache() { release(); }
    SmallBlockCache(const SmallBlockCache&) = delete;
    SmallBlockCache& operator=(const SmallBlockCache&) = delete;

    static bool is_small(std::size_t size) { return size <= kLargestBlock; }
    // The class of a small size (1 to kLargestBlock) and the bytes every block of it has.
    static std::size_t class_of(std::size_t size) { return (size - 1) / kGranule; }
    static std::size_t class_bytes(std::size_t block_class) { return (block_class + 1) * kGranule; }

    // A kept block of the class, or null when there is none.
    void* take(std::size_t block_class) {
        FreeBlock* block = heads_[block_class];
        if (block == nullptr) return nullptr;
        heads_[block_class] = block->next;
        kept_bytes_ -= class_bytes(block_class);
        return block;
    }
    // Keeps a block of at least the class's bytes, or frees it when the cache is full.
    void give(void* block, std::size_t block_class);
    // Frees every kept block.
    void release();
    std::size_t kept_bytes() const { return kept_bytes_; }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    FreeBlock* heads_[kClasses] = {};
    std::size_t kept_bytes_ = 0;
};

// The allocator's user data.
struct MemoryAccount {
    std::uint64_t in_use = 0;  // bytes of the Lua state's blocks handed out and not yet freed
    std::uint64_t limit = 0;
    std::uint64_t host_held = 0;  // bytes the host keeps for the scripts
    // Set when a request was refused; the watchdog collects the state's garbage at its next
    // safe point (a collection inside the allocator could free objects LuaJIT is still building).
    bool refused = false;
    std::uint64_t refusals = 0;  // requests refused at the limit, ever
    SmallBlockCache small_blocks;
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
