#include "core/foundation/MainLoopWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace QELMP::Server {

namespace {

std::atomic<int> mainLoopWakeFd{-1};
// Set by the first wake after the loop took the last ones: later wakes need no write, as the
// descriptor already reads ready.
std::atomic<bool> mainLoopWakePending{false};
std::once_flag mainLoopWakeFdMade;

}  // namespace

void wake_main_loop() noexcept {
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
    const int fd = mainLoopWakeFd.load(std::memory_order_acquire);
    if (fd < 0 || mainLoopWakePending.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

int main_loop_wake_fd() {
    std::call_once(mainLoopWakeFdMade,
                   [] { mainLoopWakeFd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release); });
    return mainLoopWakeFd.load(std::memory_order_acquire);
}

void take_main_loop_wakes() noexcept {
    const int fd = mainLoopWakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    // Cleared first: a wake that comes after the read below writes again.
    mainLoopWakePending.store(false);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = ::read(fd, &count, sizeof count);
}

}  // namespace QELMP::Server
