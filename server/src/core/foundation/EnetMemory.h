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

// For tests: the allocator's own entry points and how many bytes this thread holds for reuse.
void* enet_pooled_malloc(std::size_t size);
void enet_pooled_free(void* block);
std::size_t enet_pool_cached_bytes();
// Whether initialize_enet_with_pooled_memory installed the pool.
bool enet_memory_pooled();

}  // namespace QELMP::Server
