#include "core/foundation/EnetMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <enet/enet.h>

namespace QELMP::Server {

namespace {

// Every block carries a header naming its size class, so a free needs no size; the header keeps
// the caller's memory aligned as malloc's is.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::uint32_t size_class = 0;
};
constexpr std::size_t kHeaderBytes = sizeof(BlockHeader);
constexpr std::size_t kClassStep = 32;
constexpr std::size_t kClassCount = kEnetPooledBlockLimit / kClassStep;
constexpr std::uint32_t kUnpooled = kClassCount;

// The freed blocks of one size class, last freed on top. A stack of pointers rather than a list
// threaded through the blocks: a relay pass pops thousands of blocks that the last flush freed
// long ago, and a list would make each pop wait for the block's memory to read the next link.
struct FreeStack {
    void** blocks;
    std::uint32_t count;
    std::uint32_t capacity;
    std::uint32_t low_water;  // the fewest blocks on the stack since the last give-back
};

// Plain data, so that a free that comes after the thread's drain (ENet hosts torn down by a later
// destructor) still finds valid storage and sees `drained`.
struct ThreadPool {
    FreeStack stacks[kClassCount];
    std::size_t cached_bytes;
    bool drained;
};
thread_local constinit ThreadPool pool{};
bool pooled = false;

std::size_t class_bytes(std::uint32_t size_class) { return (static_cast<std::size_t>(size_class) + 1) * kClassStep; }

void release_all(ThreadPool& p) {
    for (FreeStack& stack : p.stacks) {
        for (std::uint32_t i = 0; i < stack.count; ++i) {
            std::free(static_cast<unsigned char*>(stack.blocks[i]) - kHeaderBytes);
        }
        std::free(stack.blocks);
        stack = FreeStack{};
    }
    p.cached_bytes = 0;
}

// The smallest stack capacity kept, and a stack whose count falls below one in this many of its slots halves them.
constexpr std::uint32_t kMinCapacity = 256;
constexpr std::uint32_t kShrinkBelowOneIn = 4;

// Room for one more block on the stack; false when none could be had.
bool make_room(FreeStack& stack) {
    if (stack.count < stack.capacity) return true;
    const std::uint32_t capacity = stack.capacity == 0 ? kMinCapacity : stack.capacity * 2;
    void* grown = std::realloc(stack.blocks, sizeof(void*) * capacity);
    if (grown == nullptr) return false;
    stack.blocks = static_cast<void**>(grown);
    stack.capacity = capacity;
    return true;
}

// Hands the thread's cached blocks back to malloc when the thread ends.
struct PoolDrain {
    ~PoolDrain() {
        release_all(pool);
        pool.drained = true;
    }
};
thread_local PoolDrain drain;

// Hands back the `share` oldest blocks (the bottom of the stack, unused the longest) and shrinks
// the pointers once the stack is mostly empty; the bytes given back.
std::size_t give_back(FreeStack& stack, std::uint32_t share, std::uint32_t size_class) {
    for (std::uint32_t i = 0; i < share; ++i) {
        std::free(static_cast<unsigned char*>(stack.blocks[i]) - kHeaderBytes);
    }
    stack.count -= share;
    std::memmove(stack.blocks, stack.blocks + share, sizeof(void*) * stack.count);
    if (stack.capacity > kMinCapacity && stack.count < stack.capacity / kShrinkBelowOneIn) {
        const std::uint32_t capacity = stack.capacity / 2;
        if (void* shrunk = std::realloc(stack.blocks, sizeof(void*) * capacity)) {
            stack.blocks = static_cast<void**>(shrunk);
            stack.capacity = capacity;
        }
    }
    return static_cast<std::size_t>(share) * class_bytes(size_class);
}

void trim_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void* allocate_block(std::size_t payload_bytes, std::uint32_t size_class) {
    void* raw = std::malloc(kHeaderBytes + payload_bytes);
    if (raw == nullptr) return nullptr;
    static_cast<BlockHeader*>(raw)->size_class = size_class;
    return static_cast<unsigned char*>(raw) + kHeaderBytes;
}

}  // namespace

void* enet_pooled_malloc(std::size_t size) {
    if (size == 0) size = 1;
    if (size > kEnetPooledBlockLimit) return allocate_block(size, kUnpooled);
    const auto size_class = static_cast<std::uint32_t>((size - 1) / kClassStep);
    FreeStack& stack = pool.stacks[size_class];
    if (stack.count == 0) return allocate_block(class_bytes(size_class), size_class);
    pool.cached_bytes -= class_bytes(size_class);
    if (--stack.count < stack.low_water) stack.low_water = stack.count;
    return stack.blocks[stack.count];
}

void enet_pooled_free(void* block) {
    if (block == nullptr) return;
    unsigned char* raw = static_cast<unsigned char*>(block) - kHeaderBytes;
    const std::uint32_t size_class = reinterpret_cast<BlockHeader*>(raw)->size_class;
    if (size_class == kUnpooled || pool.drained ||
        pool.cached_bytes + class_bytes(size_class) > kEnetPoolBytesPerThread) {
        std::free(raw);
        return;
    }
    // Using the drain makes sure it exists, so this thread's cached blocks are handed back when it
    // ends (a thread may only ever free).
    (void)&drain;
    FreeStack& stack = pool.stacks[size_class];
    if (!make_room(stack)) {
        std::free(raw);
        return;
    }
    stack.blocks[stack.count++] = block;
    pool.cached_bytes += class_bytes(size_class);
}

std::size_t enet_pool_give_back_idle() {
    std::size_t given = 0;
    for (std::uint32_t size_class = 0; size_class < kClassCount; ++size_class) {
        FreeStack& stack = pool.stacks[size_class];
        // Rounded up, so that a last idle block goes too.
        const std::uint32_t share =
            (stack.low_water + kEnetPoolIdleShareDivisor - 1) / static_cast<std::uint32_t>(kEnetPoolIdleShareDivisor);
        if (share > 0) given += give_back(stack, share, size_class);
        stack.low_water = stack.count;
    }
    pool.cached_bytes -= given;
    if (given >= kEnetPoolTrimAfterBytes) trim_heap();
    return given;
}

std::size_t enet_pool_cached_bytes() { return pool.cached_bytes; }

bool enet_memory_pooled() { return pooled; }

#if defined(__SANITIZE_ADDRESS__)
#define QELMP_ENET_KEEPS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELMP_ENET_KEEPS_MALLOC 1
#endif
#endif

int initialize_enet_with_pooled_memory() {
#ifdef QELMP_ENET_KEEPS_MALLOC
    // Under AddressSanitizer ENet keeps malloc, so that every block it frees is still checked.
    return enet_initialize();
#else
    ENetCallbacks callbacks{};
    callbacks.malloc = enet_pooled_malloc;
    callbacks.free = enet_pooled_free;
    callbacks.no_memory = nullptr;  // ENet's own: abort, as its callers do not all check
    const int result = enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
    pooled = result == 0;
    return result;
#endif
}

}  // namespace QELMP::Server
