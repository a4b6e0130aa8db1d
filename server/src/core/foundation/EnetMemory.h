#pragma once
// ENet allocates one small block per queued send (its outgoing command) and frees it once the
// datagram is out: a crowd's relay pass makes tens of thousands of them. glibc's thread cache
// holds only a few blocks per size, and any larger allocation in between folds the freed small
// blocks back together, so every pass paid the slow path of malloc for each send (a fifth of the
// server's time). ENet's memory here goes through per-thread free lists of small blocks instead.
#include <cstddef>

namespace QELMP::Server {

// enet_initialize with the pooled allocator (plain enet_initialize in AddressSanitizer builds);
// 0 on success, as enet_initialize. Call it once, before any other ENet function.
int initialize_enet_with_pooled_memory();

// The blocks of a size class and above go straight to malloc.
inline constexpr std::size_t kEnetPooledBlockLimit = 512;
// A thread keeps at most this much freed memory for reuse; more goes back to malloc.
inline constexpr std::size_t kEnetPoolBytesPerThread = std::size_t{32} << 20;

// A burst (a crowd streaming in) fills the free lists up to that bound; what a list did not need
// for a whole give-back interval goes back to malloc a share at a time, so the cache falls to what
// the traffic uses.
// The share of a size class's idle blocks (those that stayed on its list the whole interval) that
// one give-back hands back: a half, so the cache falls geometrically and a returning burst still
// finds some.
inline constexpr std::size_t kEnetPoolIdleShareDivisor = 2;
// After handing back at least this much at once, the heap is trimmed too, so that the process's
// resident memory falls with it (glibc keeps freed memory otherwise).
inline constexpr std::size_t kEnetPoolTrimAfterBytes = std::size_t{1} << 20;

// Hands back to malloc a share of the blocks this thread's lists held all through the interval
// since the last call, and trims the heap after a large give-back; the bytes given back. Called
// on the thread whose ENet host frees the blocks, about once a second.
std::size_t enet_pool_give_back_idle();

// For tests: the allocator's own entry points and how many bytes this thread holds for reuse.
void* enet_pooled_malloc(std::size_t size);
void enet_pooled_free(void* block);
std::size_t enet_pool_cached_bytes();
// Whether initialize_enet_with_pooled_memory installed the pool.
bool enet_memory_pooled();

}  // namespace QELMP::Server
